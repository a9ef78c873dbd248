// CRC-32: the folding kernel where the processor has it, else zlib's;
// both continue a computation from its seed.
#include "basekit.h"
#include "mcrc_fold.h"

#include <zlib.h>

extern "C" uint32_t mcrc_32(uint32_t seed, const void *data, uint32_t length) {
    if (!data || length == 0) return seed;
    const auto *p = static_cast<const uint8_t *>(data);
    if (mcrc__fold_available()) return mcrc__fold(seed, p, length);
    return static_cast<uint32_t>(crc32(seed, p, length));
}
