/*
 * Turns a store's segments into stored_frame records, one for a plain segment and one per table
 * entry for a pack. segment_frames lists frames without checking the payload, while read_frames
 * reads all of it and checks the CRC before trusting the table. frame_loader serves callers that
 * list first and fetch later: it keeps one segment's payload and compares the listed frame with
 * what the segment holds now.
 */
#include "frame_read.h"

#include <algorithm>

#include "frame_pack.h"

namespace orvex_rec {

namespace {

// For a plain segment this is the finished frame, with index, count and offset left at their
// defaults. For a pack it is the template whose per-frame fields table_frames replaces.
stored_frame frame_of(uint32_t cid, const smss_seg_info &seg) {
    stored_frame f;
    f.cid = cid;
    f.seg = seg;
    f.len = seg.data_len;
    f.start = seg.start_time;
    f.end = seg.end_time;
    f.key = (seg.flags & seg_flag_key) != 0;
    f.clock_step = (seg.flags & seg_flag_clock_step) != 0;
    f.has_seq = refer_get_seq(seg.refer, f.session, f.seq);
    return f;
}

// The frames a pack's table names, checked against the segment.
bool table_frames(uint32_t cid, const smss_seg_info &seg, const uint8_t *p, size_t avail,
                  std::vector<stored_frame> &out, std::string &why) {
    std::vector<pack_entry> entries;
    // Nothing has been appended yet when this fails, so out keeps what the caller had in it.
    if (!pack_parse(p, avail, seg.data_len, seg.start_time, seg.end_time, entries, why)) return false;
    const stored_frame base = frame_of(cid, seg);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        stored_frame f = base;
        f.index = i;
        f.count = uint32_t(entries.size());
        f.offset = entries[i].offset;
        f.len = entries[i].len;
        f.start = entries[i].start;
        f.end = entries[i].end;
        f.key = entries[i].key;
        f.clock_step = base.clock_step && i == 0;
        // Frames of a pack are numbered in a row: a refer naming seq 500 over three frames gives
        // 500, 501 and 502. The number has meaning only when has_seq is true.
        f.seq = base.seq + i;
        out.push_back(f);
    }
    return true;
}

} // namespace

// Reading a pack's table moves the reader, so a caller stepping through segments must seek back to
// this one before asking for the next.
frames_state segment_frames(smss_dev *dev, smss_cluster_hdl *reader, uint32_t cid, const smss_seg_info &seg,
                            std::vector<stored_frame> &out, std::string &why) {
    out.clear();
    if (!is_packed(seg.data_type)) {
        out.push_back(frame_of(cid, seg));
        return frames_state::ok;
    }
    smss_stor_info si{};
    smss_info_get(dev, &si);
    // The length comes from the segment's record, so it is bounded before it sizes any read.
    if (seg.data_len > si.cluster_size) {
        why = "its length (" + std::to_string(seg.data_len) + " bytes) exceeds the cluster";
        return frames_state::damaged;
    }
    // The head tells the count, the count the table's length.
    std::vector<uint8_t> head;
    uint32_t n = std::min(seg.data_len, pack_head_size);
    int32_t r = read_payload_head(dev, reader, seg, n, head);
    const uint32_t count = r == 0 ? pack_count(head.data(), head.size()) : 0;
    // The second read happens only for a plausible count: 10 frames ask for 124 bytes. Otherwise
    // the short head goes on to table_frames, where pack_parse refuses it and words the reason,
    // for example a count of 5000.
    if (r == 0 && count && count <= pack_frames_max && pack_table_size(count) <= seg.data_len)
        r = read_payload_head(dev, reader, seg, n = pack_table_size(count), head);
    if (r != 0) {
        why = "it cannot be read: " + store_err(r);
        return frames_state::unreadable;
    }
    return table_frames(cid, seg, head.data(), head.size(), out, why) ? frames_state::ok : frames_state::damaged;
}

bool segment_last_seq(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg, uint32_t &session,
                      uint32_t &seq) {
    if (!refer_get_seq(seg.refer, session, seq)) return false;
    std::vector<stored_frame> frames;
    std::string why;
    // The cid is passed as 0 because only seq is taken from the frames. An ok result holds at
    // least one frame, since a table with count 0 is refused, so back() is valid.
    if (is_packed(seg.data_type) && segment_frames(dev, reader, 0, seg, frames, why) == frames_state::ok)
        seq = frames.back().seq;
    return true;
}

frames_state read_frames(smss_dev *dev, smss_cluster_hdl *reader, uint32_t cid, const smss_seg_info &seg,
                         std::vector<uint8_t> &payload, std::vector<stored_frame> &frames, std::string &why) {
    frames.clear();
    const int32_t r = read_payload(dev, reader, seg, payload);
    if (r != 0) {
        why = "it cannot be read: " + store_err(r);
        return frames_state::unreadable;
    }
    // Negative means a mismatch, 0 that the segment carries no CRC, which still yields frames but
    // as unchecked. Checking before the table is parsed lets corrupt bytes be reported as a CRC
    // failure.
    const int crc = refer_check_crc(seg.refer, payload.data(), payload.size());
    if (crc < 0) {
        why = "its payload fails its CRC-32";
        return frames_state::damaged;
    }
    if (!is_packed(seg.data_type)) {
        frames.push_back(frame_of(cid, seg));
    } else if (!table_frames(cid, seg, payload.data(), payload.size(), frames, why)) {
        frames.clear();
        return frames_state::damaged;
    }
    return crc == 0 ? frames_state::unchecked : frames_state::ok;
}

const uint8_t *frame_loader::load(const stored_frame &f, frames_state &state, std::string &why) {
    if (!loaded_ || cid_ != f.cid || sid_ != f.seg.sid) {
        // The key is set before the read, so a failure is remembered too: later frames of the same
        // segment get the same state and reason without another attempt.
        loaded_ = true;
        cid_ = f.cid;
        sid_ = f.seg.sid;
        why_.clear();
        smss_cluster_hdl *r = reader_(f.cid);
        if (!r) {
            state_ = frames_state::unreadable;
            why_ = "its cluster cannot be opened";
        } else {
            state_ = read_frames(dev_, r, f.cid, f.seg, payload_, frames_, why_);
        }
    }
    state = state_;
    why = why_;
    // This must come before frames_ and payload_ are looked at: when no reader could be had, they
    // may still hold the previous segment.
    if (state_ != frames_state::ok && state_ != frames_state::unchecked) return nullptr;
    // The segment read now must still be the one the frame was listed from.
    if (f.index >= frames_.size() || frames_[f.index].offset != f.offset || frames_[f.index].len != f.len ||
        uint64_t(f.offset) + f.len > payload_.size()) {
        // Only the caller's copies change; the cached state stays, so other frames of this segment
        // can still load.
        state = frames_state::unreadable;
        why = "it no longer holds the frame listed";
        return nullptr;
    }
    return payload_.data() + f.offset;
}

} // namespace orvex_rec
