// Reading frames out of a store: the one way every reader of the
// recorder's segments takes, for plain segments (one frame each, as every
// build wrote them before packs) and packs (frame_pack.h) alike.
//
//   std::vector<uint8_t> payload;
//   std::vector<stored_frame> frames;
//   switch (read_frames(dev, reader, cid, seg, payload, frames, why)) ...
//   for (const stored_frame &f : frames) use(payload.data() + f.offset, f.len, f.start, f.end, f.key);
//
// A segment is used whole or not at all: a payload that fails its CRC-32
// or a table that disagrees with it gives no frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "segvault.h"
#include "store_rec.h"

namespace orvex_rec {

struct stored_frame {
    uint32_t cid = 0;
    smss_seg_info seg{};           // the segment holding it
    uint32_t index = 0, count = 1; // its place among the segment's frames
    uint32_t offset = 0, len = 0;  // its bytes in the segment's payload
    uint64_t start = 0, end = 0;   // ms, as stored
    bool key = false;
    bool clock_step = false;       // the first after a wall-clock step (its segment's mark is its first frame's)
    // The capture session and the frame's seq in it, when the recorder
    // wrote it (a pack's refer names its first frame).
    bool has_seq = false;
    uint32_t session = 0, seq = 0;
};

enum class frames_state {
    ok,
    unchecked,  // the segment carries no CRC-32 (written before the recorder kept one)
    damaged,    // its payload fails its CRC-32, or its frame table disagrees with it
    unreadable, // the store could not read it
};

// The frames of a segment from its record alone (plain) or with its frame
// table (a pack: the table's bytes read through reader, the payload not
// checked). damaged or unreadable with why, and no frame, otherwise.
frames_state segment_frames(smss_dev *dev, smss_cluster_hdl *reader, uint32_t cid, const smss_seg_info &seg,
                            std::vector<stored_frame> &out, std::string &why);

// The session and seq of the segment's last frame (a pack's first plus its
// count less one; its first when its table cannot be read); false when it
// carries none.
bool segment_last_seq(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg, uint32_t &session,
                      uint32_t &seq);

// The whole segment read (its payload into payload) and checked, its
// frames into frames. ok or unchecked with the frames; else none.
frames_state read_frames(smss_dev *dev, smss_cluster_hdl *reader, uint32_t cid, const smss_seg_info &seg,
                         std::vector<uint8_t> &payload, std::vector<stored_frame> &frames, std::string &why);

// The frames' bytes for a reader that listed frames first (segment_frames)
// and loads them later: each segment's payload is read and checked once
// while its frames are asked for in a row. reader(cid) gives an open
// reader of the cluster, or null.
class frame_loader {
public:
    frame_loader(smss_dev *dev, std::function<smss_cluster_hdl *(uint32_t)> reader)
        : dev_(dev), reader_(std::move(reader)) {}
    // The frame's len bytes (valid until the next load), or null when its
    // segment is not ok or unchecked (state says which, why in words), or
    // no longer holds the frame listed.
    const uint8_t *load(const stored_frame &f, frames_state &state, std::string &why);

private:
    smss_dev *dev_;
    std::function<smss_cluster_hdl *(uint32_t)> reader_;
    bool loaded_ = false;
    uint32_t cid_ = 0, sid_ = 0;
    frames_state state_ = frames_state::ok;
    std::string why_;
    std::vector<uint8_t> payload_;
    std::vector<stored_frame> frames_;
};

} // namespace orvex_rec
