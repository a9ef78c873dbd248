// The frame table of a pack from hostile bytes: the first 16 bytes give
// the segment's length and times, the rest is the payload's head. Whatever
// it says, the parser reads only the bytes given and every frame it hands
// out lies inside the payload and the segment's times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    uint32_t data_len = 0, span = 0;
    uint64_t start = 0;
    std::memcpy(&data_len, data, 4);
    std::memcpy(&start, data + 4, 8);
    std::memcpy(&span, data + 12, 4);
    start &= (uint64_t(1) << 48) - 1;
    const uint8_t *p = data + 16;
    const size_t avail = size - 16;
    // A payload shorter than its length is a head read: allowed.
    if (avail > data_len) data_len = uint32_t(avail);
    // Exactly the bytes there are, so a read past them is caught.
    std::vector<uint8_t> copy(p, p + avail);
    std::vector<orvex_rec::pack_entry> out;
    std::string why;
    const bool ok = orvex_rec::pack_parse(copy.data(), copy.size(), data_len, start, start + span, out, why);
    if (!ok && (why.empty() || !out.empty())) std::abort();
    uint64_t at = ok ? orvex_rec::pack_table_size(uint32_t(out.size())) : 0;
    for (const orvex_rec::pack_entry &e : out) {
        if (e.offset != at || e.len == 0 || uint64_t(e.offset) + e.len > data_len) std::abort();
        if (e.start < start || e.end > start + span || e.end < e.start) std::abort();
        at += e.len;
    }
    if (ok && at != data_len) std::abort();
    (void)orvex_rec::pack_count(copy.data(), copy.size());
    return 0;
}
