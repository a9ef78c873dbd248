// A pack: one segment holding a run of frames of one channel, so small
// frames share the store's per-segment records (a meta sector, padding to
// 512 bytes, an index entry) instead of paying them each.
//
// Its data type is the channel's codec with data_packed set (0x81 H.264,
// 0x82 AAC, 0x83 H.265); its payload is a frame table, then the frames'
// bytes one after the other in the table's order. Little-endian:
//   +0  count (16 bits, 1 .. pack_frames_max), version (8 bits, 1), 0
//   +4  count entries of 12 bytes: length (bit 31: a key frame), start
//       (ms after the segment's start), duration (ms)
// Every frame lies inside the segment's times and the lengths add up to
// the payload's: a table that says otherwise is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_rec {

constexpr uint8_t data_packed = 0x80;
constexpr uint32_t pack_frames_max = 4096;
constexpr uint32_t pack_head_size = 4, pack_entry_size = 12;
constexpr uint32_t pack_key_bit = 0x80000000u;

inline bool is_packed(uint8_t data_type) { return (data_type & data_packed) != 0; }
inline uint8_t codec_of(uint8_t data_type) { return data_type & uint8_t(~data_packed); }
inline uint32_t pack_table_size(uint32_t count) { return pack_head_size + pack_entry_size * count; }

// One frame of a pack: where its bytes lie in the payload, its times.
struct pack_entry {
    uint32_t offset = 0, len = 0;
    uint64_t start = 0, end = 0;
    bool key = false;
};

// Writes the table of entries (offsets ignored: the frames follow each
// other) into out, which has room for pack_table_size(entries.size()).
void pack_table_write(uint8_t *out, const std::vector<pack_entry> &entries, uint64_t seg_start);

// Reads the table from the first avail bytes of a pack whose payload has
// data_len bytes and whose segment spans [seg_start, seg_end]. avail may
// be less than data_len (only the table read). false with why when the
// table is cut short or disagrees with the payload or the segment.
bool pack_parse(const uint8_t *p, size_t avail, uint32_t data_len, uint64_t seg_start, uint64_t seg_end,
                std::vector<pack_entry> &out, std::string &why);

// The count the table claims; 0 when its head is cut short or not of a
// known version (a reader needs this many bytes of table first).
uint32_t pack_count(const uint8_t *p, size_t avail);

} // namespace orvex_rec
