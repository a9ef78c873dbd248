// POST /api/protect and /api/unprotect ?channel=C&from=T&to=T: the
// recorder locks (unlocks) every cluster holding part of the range, so
// loop recording never takes it. Protection is by whole clusters: the
// answer tells the span they cover.
#include "web_context.h"
#include "web_json.h"
#include "web_query.h"
#include "web_time.h"

namespace orvex_web {

namespace {

constexpr uint32_t k_protect_ms = 5000;

void protect(web_context &cx, const httplib::Request &rq, httplib::Response &rs, bool undo) {
    time_range r;
    std::string why;
    if (!parse_range(rq.params, false, 0, r, why)) return send_error(rs, 400, why);
    protect_result res;
    std::string err;
    if (!cx.bus.protect(r.channel, r.from, r.to, undo, res, k_protect_ms, err))
        return send_error(rs, 503, "the recorder did not answer: " + err);
    if (res.result != 0) return send_error(rs, 409, res.message.empty() ? "the recorder refused" : res.message);
    json body{{"protected", !undo},
              {"channel", r.channel.empty() ? json(nullptr) : json(r.channel)},
              {"clusters", res.clusters},
              {"changed", res.changed},
              {"bytes", res.bytes}};
    if (res.clusters) {
        body["first"] = res.first;
        body["last"] = res.last;
        body["first_utc"] = utc_text(res.first);
        body["last_utc"] = utc_text(res.last);
    }
    send_json(rs, body);
}

} // namespace

void protect_routes(route_table &t) {
    t.post("/api/protect", [](web_context &cx, const httplib::Request &rq, httplib::Response &rs) { protect(cx, rq, rs, false); });
    t.post("/api/unprotect", [](web_context &cx, const httplib::Request &rq, httplib::Response &rs) { protect(cx, rq, rs, true); });
}

} // namespace orvex_web
