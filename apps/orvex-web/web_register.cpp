// The list of files that serve routes: one line each.
#include "web_routes.h"

namespace orvex_web {

void route_table::add(route r) {
    for (const route &o : routes_)
        if (o.method == r.method && o.path == r.path) throw std::logic_error("route registered twice: " + r.path);
    routes_.push_back(std::move(r));
}

void register_routes(route_table &t) {
    login_routes(t);
    status_routes(t);
    recordings_routes(t);
    clip_routes(t);
    metrics_routes(t);
    protect_routes(t);
    hls_routes(t);
    page_routes(t);
}

} // namespace orvex_web
