// GET /login: the form; POST /login: the token checked, the session
// cookie set. Both reachable without the token.
#include "web_context.h"
#include "web_json.h"

namespace orvex_web {

namespace {

// The input's name, token, is the field post_login looks up, so the two must change together.
const char k_form[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>orvex: log in</title></head>
<body><form method="post" action="/login">
<label>Access token <input type="password" name="token" autocomplete="current-password" autofocus></label>
<button type="submit">Log in</button></form></body></html>
)";

void get_login(web_context &, const httplib::Request &, httplib::Response &rs) {
    rs.set_header("Cache-Control", "no-store");
    // The length leaves out the literal's closing NUL, which would otherwise be sent as a byte of
    // the page.
    rs.set_content(k_form, sizeof k_form - 1, "text/html; charset=utf-8");
}

void post_login(web_context &cx, const httplib::Request &rq, httplib::Response &rs) {
    // With no token configured there is nothing to check, so the answer is JSON and neither cookie
    // nor redirect is sent.
    if (!cx.auth.enabled()) return send_json(rs, json{{"ok", true}, {"token_needed", false}});
    // A missing field and a repeated one both end here, so check_token sees exactly one value.
    if (rq.get_param_value_count("token") != 1) return send_error(rs, 400, "the form's token field is needed");
    if (!cx.auth.check_token(rq.get_param_value("token"))) return send_error(rs, 401, "wrong token");
    rs.set_header("Set-Cookie", cx.auth.session_cookie());
    rs.set_header("Cache-Control", "no-store");
    // 303 makes the browser fetch / with GET instead of posting the token again.
    rs.set_redirect("/", 303);
}

} // namespace

void login_routes(route_table &t) {
    t.get("/login", get_login, true);
    t.post("/login", post_login, true);
}

} // namespace orvex_web
