/*
 * Encodes and decodes the table at the front of a pack. Writing stores lengths and
 * segment-relative times but no offsets; parsing rebuilds each offset as a running sum that begins
 * right after the table, so entry order is byte order. A reader can call pack_count on the head
 * first to learn how much table to fetch, then pass those bytes to pack_parse, which leaves out
 * empty whenever it refuses.
 */
#include "frame_pack.h"

namespace orvex_rec {

namespace {

constexpr uint8_t k_version = 1;

void put_le(uint8_t *p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le(const uint8_t *p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

} // namespace

void pack_table_write(uint8_t *out, const std::vector<pack_entry> &entries, uint64_t seg_start) {
    // Nothing is checked here: the caller keeps to pack_frames_max entries, lengths below 2^31
    // (bit 31 is the key mark) and starts at or after seg_start.
    put_le(out, uint32_t(entries.size()), 2);
    out[2] = k_version;
    out[3] = 0;
    uint8_t *e = out + pack_head_size;
    for (const pack_entry &f : entries) {
        put_le(e, f.len | (f.key ? pack_key_bit : 0), 4);
        put_le(e + 4, uint32_t(f.start - seg_start), 4);
        put_le(e + 8, uint32_t(f.end - f.start), 4);
        e += pack_entry_size;
    }
}

uint32_t pack_count(const uint8_t *p, size_t avail) {
    if (avail < pack_head_size || p[2] != k_version || p[3] != 0) return 0;
    return get_le(p, 2);
}

bool pack_parse(const uint8_t *p, size_t avail, uint32_t data_len, uint64_t seg_start, uint64_t seg_end,
                std::vector<pack_entry> &out, std::string &why) {
    out.clear();
    if (avail < pack_head_size || data_len < pack_head_size) {
        why = "its frame table is cut short";
        return false;
    }
    if (p[2] != k_version || p[3] != 0) {
        why = "its frame table is of an unknown version " + std::to_string(p[2]);
        return false;
    }
    const uint32_t count = pack_count(p, avail);
    if (count == 0 || count > pack_frames_max) {
        why = "its frame table claims " + std::to_string(count) + " frames";
        return false;
    }
    // The bound on count keeps this small: at most 4 + 12 * 4096 = 49156 bytes.
    const uint64_t table = pack_table_size(count);
    if (table > data_len) {
        why = "its frame table of " + std::to_string(count) + " frames does not fit its " +
              std::to_string(data_len) + " bytes";
        return false;
    }
    if (table > avail) {
        why = "its frame table is cut short";
        return false;
    }
    // A segment ending before it starts gets span 0, so only frames with zero start and duration
    // pass.
    const uint64_t span = seg_end >= seg_start ? seg_end - seg_start : 0;
    uint64_t at = table;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = p + pack_head_size + uint64_t(pack_entry_size) * i;
        const uint32_t word = get_le(e, 4);
        const uint64_t len = word & ~pack_key_bit, start = get_le(e + 4, 4), dur = get_le(e + 8, 4);
        // The sum is 64-bit and cannot wrap; passing it also means the offset fits the 32-bit
        // field below.
        if (len == 0 || at + len > data_len) {
            why = "its frame table puts frame " + std::to_string(i) + " (" + std::to_string(len) +
                  " bytes) outside its payload";
            out.clear();
            return false;
        }
        if (start + dur > span) {
            why = "its frame table puts frame " + std::to_string(i) + " outside the segment's times";
            out.clear();
            return false;
        }
        out.push_back({uint32_t(at), uint32_t(len), seg_start + start, seg_start + start + dur,
                       (word & pack_key_bit) != 0});
        at += len;
    }
    // With data_len 100 and two frames of 40 and 32 bytes, the table takes 28, the offsets are 28
    // and 68, and at ends on 100.
    if (at != data_len) {
        why = "its frame table covers " + std::to_string(at) + " of its " + std::to_string(data_len) + " bytes";
        out.clear();
        return false;
    }
    return true;
}

} // namespace orvex_rec
