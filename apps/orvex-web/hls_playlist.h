// HLS playlists (version 7, fragmented MP4) of a plan: segment URLs carry
// the channels and store times they are made from, never a file name.
#pragma once

#include <string>

#include "hls_plan.h"

namespace orvex_web {

// A range's playlist: VOD with EXT-X-ENDLIST when the range is closed, an
// EVENT playlist of the complete segments when it reaches into the
// recording in progress. live: the sliding playlist of hls_plan_live.
std::string hls_playlist(const hls_plan &plan, bool live);

// Query-string value: every byte but the unreserved ones percent-encoded.
std::string url_encode(const std::string &v);

// "2026-12-23T04:26:40.000Z" for a store time in ms since 1970 (UTC).
std::string iso_time(uint64_t ms);

} // namespace orvex_web
