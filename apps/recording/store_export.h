// Export of a time range of a store's channels to an MP4 file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boxfile.h"
#include "segvault.h"

namespace orvex_rec {

// A progressive MP4 planned without its media (export_request::plan): the
// bytes in front of the media, and for each sample, in file order, where
// its bytes lie and the segment they are made from, so a server can send
// any byte range of the file from the store, its size known first.
struct mp4_plan_sample {
    uint64_t pos = 0;       // offset in the file
    uint32_t len = 0;       // bytes in the file
    uint32_t crc = 0;       // CRC-32 of those bytes
    uint32_t cid = 0, sid = 0; // the segment
    uint32_t data_len = 0;  // its payload's length
    uint32_t offset = 0, frame_len = 0; // the frame's bytes in that payload (a pack holds several)
    bool video = false;
};

struct mp4_plan {
    std::vector<uint8_t> head;            // the file's bytes [0, first sample)
    uint64_t size = 0;                    // the whole file's
    std::vector<mp4_plan_sample> samples; // contiguous from head.size()
    uint8_t codec = 0;                    // the video's (the segments' data type)
    std::vector<uint8_t> vps, sps, pps;   // the parameter sets the video track carries
};

// The bytes a sample has in the file, made from its segment's whole
// payload as the export made them; false when they differ from those
// planned (the segment is no longer the one planned from).
bool plan_sample_bytes(const mp4_plan &plan, const mp4_plan_sample &s, const uint8_t *payload, uint32_t len,
                       std::vector<uint8_t> &out);

struct export_request {
    uint64_t from = 0; // milliseconds, as stored
    uint64_t to = UINT64_MAX;
    // Channel names; empty picks the store's only channel of that kind,
    // "-" leaves the track out.
    std::string video, audio;
    std::string out;
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Fragmented MP4 (a fragment from each video key frame, or, with
    // fragment_ms, from the first key frame after that much; audio alone
    // every fragment_ms): into out, or, with out empty, into memory, each
    // finished segment handed to on_segment in order, the initialisation
    // segment first, without touching the disk. on_segment returning false
    // stops the export.
    bool fragmented = false;
    uint32_t fragment_ms = 0;
    std::function<bool(const mp4_frag_segment &seg, const uint8_t *data, uint32_t len)> on_segment;
    // Fragments only: decoding times count from this store time (ms) in
    // each track's units instead of from the range's first frame, so that
    // ranges exported one by one with the same value follow each other on
    // one clock (HLS media segments). Must not lie after the range.
    std::optional<uint64_t> frag_epoch_ms;
    // A progressive file planned in memory: out is not used, nothing
    // touches the disk, and nothing is read back (plan_sample_bytes checks
    // each sample as it is made). Not with fragmented.
    mp4_plan *plan = nullptr;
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
    std::vector<uint64_t> clock_steps; // starts of the exported frames marked after a wall-clock step (video first)
    std::vector<std::string> warnings;
};

// Video starts at the key frame at or before from (the range is widened so
// that the file begins with a picture a player can show); samples whose
// start lies in [start, to) are written. A file is read back and compared
// sample by sample before it is reported done. 0, or a negative code with
// err.
int32_t export_range(smss_dev *dev, const export_request &req, export_result &res, std::string &err);

} // namespace orvex_rec
