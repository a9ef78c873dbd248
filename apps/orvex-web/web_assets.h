// The page orvex-web serves: its files are compiled into the program (the
// build runs npm ci for hls.js), looked up in a fixed table by their URL
// path, never read from a path a request names.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orvex_web {

struct web_asset {
    std::string_view path; // "/", "/app.js", ...
    std::string_view type; // Content-Type
    std::string_view body;
};

// The asset of a URL path ("/" is the page), or null.
const web_asset *web_asset_find(std::string_view path);

// Every asset, for the server's route table.
std::span<const web_asset> web_asset_table();

} // namespace orvex_web
