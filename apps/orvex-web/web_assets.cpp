/*
 * Turns the labelled byte ranges linked into the program into a fixed table of URL path, content
 * type and body, which callers either walk whole or search by exact path.
 */
#include "web_assets.h"

// The bytes between each pair of labels come from web_assets.S.
extern "C" {
// For app_js this declares orvex_web_app_js and orvex_web_app_js_end; as arrays, their names are
// the addresses themselves, and bytes() takes the length from their distance.
#define ORVEX_WEB_ASSET(name) extern const char orvex_web_##name[], orvex_web_##name##_end[];
ORVEX_WEB_ASSET(index_html)
ORVEX_WEB_ASSET(app_js)
ORVEX_WEB_ASSET(app_css)
ORVEX_WEB_ASSET(hls_js)
#undef ORVEX_WEB_ASSET
}

namespace orvex_web {

namespace {

std::string_view bytes(const char *a, const char *b) { return {a, static_cast<size_t>(b - a)}; }

} // namespace

std::span<const web_asset> web_asset_table() {
    static const web_asset table[] = {
        {"/", "text/html; charset=utf-8", bytes(orvex_web_index_html, orvex_web_index_html_end)},
        {"/index.html", "text/html; charset=utf-8", bytes(orvex_web_index_html, orvex_web_index_html_end)},
        {"/app.js", "text/javascript; charset=utf-8", bytes(orvex_web_app_js, orvex_web_app_js_end)},
        {"/app.css", "text/css; charset=utf-8", bytes(orvex_web_app_css, orvex_web_app_css_end)},
        {"/hls.min.js", "text/javascript; charset=utf-8", bytes(orvex_web_hls_js, orvex_web_hls_js_end)},
    };
    return table;
}

const web_asset *web_asset_find(std::string_view path) {
    for (const web_asset &a : web_asset_table())
        if (a.path == path) return &a;
    return nullptr;
}

} // namespace orvex_web
