// The HLS media segments of a camera's recording: cut from the store's
// segment index (times and key flags; payloads only for the parameter sets
// of a run's first key frame), never from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segvault.h"

namespace orvex_web {

// Segments start at the first key frame of each slot of k_hls_slot_ms on
// the store's clock, so the same cut comes out of every playlist that
// holds the recording, a live one included, and a segment's slot names it.
constexpr uint64_t k_hls_slot_ms = 2000;
// A stretch without video frames longer than this ends a run: the next
// segment follows a discontinuity.
constexpr uint64_t k_hls_gap_ms = 1000;
// A range playlist spans at most this much.
constexpr uint64_t k_hls_max_range_ms = 24ull * 3600 * 1000;

struct hls_segment {
    uint64_t from = 0, to = 0; // store ms: its key frame, and where the next segment starts (or the run ends)
    uint64_t slot = 0;         // from / k_hls_slot_ms
    bool discontinuity = false; // a gap, clock step or new session before it
    bool new_map = false;       // its run's parameters differ from the run before: a new init segment
    uint64_t map_from = 0, map_to = 0; // the range the init segment of its run is made from
    bool audio = false;         // its run carries the audio channel
    bool complete = true;       // the next key frame is stored: the segment will not grow
    uint32_t session = 0;       // of the capture run that sent its frames
};

struct hls_plan {
    std::string video, audio; // channels; audio empty when there is none
    std::vector<hls_segment> segments;
    uint64_t newest = 0;      // end of the channel's newest stored frame
    bool open = false;        // the range reaches past the newest frame: the recording may go on
    uint64_t start = 0;       // a range's from: where a player starts
};

struct hls_query {
    std::string video;        // empty: the store's only video channel
    std::string audio;        // empty: the store's only audio channel, if any; "-": none
    uint64_t from = 0, to = UINT64_MAX;
};

// The channels a query names (or the store's only ones), checked for
// their kind. 0, or an HTTP status with err.
int hls_channels(smss_dev *dev, const hls_query &q, std::string &video, std::string &audio, std::string &err);

// The segments whose key frame lies in [from, to), the first widened back
// to the key frame at or before from; incomplete segments (no key frame
// after them yet) are kept, flagged. 0, or an HTTP status (400 a bad
// query, 404 nothing recorded there) with err.
int hls_plan_range(smss_dev *dev, const hls_query &q, hls_plan &plan, std::string &err);

// The newest complete segments of the channel, at most count of them,
// within the last k_hls_live_window_ms.
constexpr uint64_t k_hls_live_window_ms = 60000;
int hls_plan_live(smss_dev *dev, const hls_query &q, uint32_t count, hls_plan &plan, std::string &err);

} // namespace orvex_web
