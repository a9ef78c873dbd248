// CRC-32 on zlib, which already continues a computation from its seed.
#include "basekit.h"

#include <zlib.h>

extern "C" uint32_t mcrc_32(uint32_t seed, const void *data, uint32_t length) {
    if (!data || length == 0) return seed;
    return static_cast<uint32_t>(crc32(seed, static_cast<const Bytef *>(data), length));
}
