// CRC-32 by whichever kernel is fastest for the length: the folding kernel
// for short runs (records, packets), where its few folds finish before
// ISA-L's wider loop has started; ISA-L's from kMcrcIsalFrom bytes on. Where
// the processor lacks carry-less multiply, ISA-L picks its own fallback.
// All continue a computation from its seed as zlib's crc32 does.
#include "basekit.h"
#include "mcrc_fold.h"

#include <isa-l/crc.h>

extern "C" uint32_t mcrc_32(uint32_t seed, const void *data, uint32_t length) {
    if (!data || length == 0) return seed;
    const auto *p = static_cast<const uint8_t *>(data);
    if (length < kMcrcIsalFrom && mcrc__fold_available()) return mcrc__fold(seed, p, length);
    return crc32_gzip_refl(seed, p, length);
}
