// Export of a time range of a store's channels to an MP4 file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "segvault.h"

namespace orvex_rec {

struct export_request {
    uint64_t from = 0; // milliseconds, as stored
    uint64_t to = UINT64_MAX;
    // Channel names; empty picks the store's only channel of that kind,
    // "-" leaves the track out.
    std::string video, audio;
    std::string out;
    std::function<void(uint64_t done, uint64_t total)> progress;
};

struct export_result {
    std::string video, audio;    // channels used
    uint32_t video_samples = 0, audio_samples = 0;
    uint32_t skipped = 0;        // segments that could not be read or parsed
    uint32_t broken_clusters = 0; // the store's broken clusters, whose segments nobody can read
    uint64_t first = 0, last = 0; // times of the first sample's start and last sample's end
    uint64_t bytes = 0;          // payload read from the store
    uint32_t damaged = 0;        // segments whose payload fails its CRC-32 (left out)
    uint32_t unchecked = 0;      // segments recorded without a payload CRC-32
    std::vector<std::string> warnings;
};

// Video starts at the key frame at or before from (the range is widened so
// that the file begins with a picture a player can show); samples whose
// start lies in [start, to) are written. 0, or a negative code with err.
int32_t export_range(smss_dev *dev, const export_request &req, export_result &res, std::string &err);

} // namespace orvex_rec
