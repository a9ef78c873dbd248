// The HLS requests of orvex-web as plain records: a path and its query in,
// a status, type and body out, so the server's routes and the tests call
// the same code.
#pragma once

#include <map>
#include <string>

#include "segvault.h"

namespace orvex_web {

struct hls_response {
    int status = 200;
    std::string type; // Content-Type
    std::string body;
};

// name: "range.m3u8" (video, audio, from, to), "live.m3u8" (video,
// audio), "init.mp4" (video, audio, from and to, or session), "media.m4s"
// (video, audio, from, to). Times are ms since 1970 as stored. An error is
// {"error": {"status", "message"}} as application/json: 400 for a bad
// parameter, 404 for an unknown name or nothing recorded there.
hls_response hls_request(smss_dev *dev, const std::string &name, const std::map<std::string, std::string> &query);

// The names hls_request answers, for the server's route table.
bool hls_known(const std::string &name);

// Segments a live playlist lists.
constexpr uint32_t k_hls_live_segments = 5;

} // namespace orvex_web
