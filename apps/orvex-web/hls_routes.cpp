// GET /api/hls/range.m3u8, live.m3u8, init.mp4, media.m4s: HLS of the
// store, each answer made from a view of the image opened for the request
// (so live sees what the recorder's last flush left) by hls_request.
#include <map>

#include "hls_http.h"
#include "web_context.h"
#include "web_json.h"
#include "web_routes.h"
#include "web_store.h"

namespace orvex_web {

namespace {

void answer(const std::string &name, web_context &cx, const httplib::Request &rq, httplib::Response &rs) {
    std::map<std::string, std::string> q;
    for (const auto &[k, v] : rq.params)
        if (!q.emplace(k, v).second) return send_error(rs, 400, "'" + k.substr(0, 64) + "' is given twice");
    std::string err;
    const std::string path = cx.store_path(err);
    if (path.empty()) return send_error(rs, 503, err);
    auto view = store_view::open(path, err);
    if (!view) return send_error(rs, 503, err);
    const hls_response r = hls_request(view->dev(), name, q);
    // Playlists change as the recording goes on; a segment's URL names the
    // frames it holds.
    const bool playlist = name.ends_with(".m3u8");
    rs.set_header("Cache-Control", r.status != 200 || playlist ? "no-cache" : "max-age=300");
    rs.status = r.status;
    rs.set_content(r.body, r.type);
}

} // namespace

void hls_routes(route_table &t) {
    for (const char *name : {"range.m3u8", "live.m3u8", "init.mp4", "media.m4s"})
        t.get(std::string("/api/hls/") + name,
              [n = std::string(name)](web_context &cx, const httplib::Request &rq, httplib::Response &rs) {
                  answer(n, cx, rq, rs);
              });
}

} // namespace orvex_web
