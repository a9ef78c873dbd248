// The page and its player, from the program's fixed table of files: a
// route per file, never a path read from the request.
#include "web_assets.h"
#include "web_routes.h"

namespace orvex_web {

void page_routes(route_table &t) {
    for (const web_asset &a : web_asset_table())
        t.get(std::string(a.path), [&a](web_context &, const httplib::Request &, httplib::Response &rs) {
            // A new build's page is fetched again, not taken from a cache.
            rs.set_header("Cache-Control", "no-cache");
            rs.set_content(a.body.data(), a.body.size(), std::string(a.type).c_str());
        });
}

} // namespace orvex_web
