// Byte readers of the test kit's record decoders: big-endian fields and the
// records' check sum, straight from zlib, independent of the library.
#pragma once

#include <cstdint>
#include <zlib.h>

namespace segvault_test {

inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be48(const uint8_t *p) {
    return uint64_t(p[0]) << 40 | uint64_t(p[1]) << 32 | uint64_t(be32(p + 2));
}
inline uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// zlib CRC over [0, 8) then [12, 12 + tail).
inline uint32_t rec_sum(const uint8_t *p, uint32_t tail) {
    uLong c = crc32(0L, p, 8);
    if (tail) c = crc32(c, p + 12, tail);
    return uint32_t(c);
}

} // namespace segvault_test
