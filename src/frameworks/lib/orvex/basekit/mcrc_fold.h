// CRC-32 (zlib's polynomial and seed convention) by carry-less multiply
// folding, for processors that have it.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this processor runs mcrc__fold (PCLMULQDQ and SSE4.1).
bool mcrc__fold_available();
// crc32(seed, data, len) as zlib computes it; only where available.
uint32_t mcrc__fold(uint32_t seed, const uint8_t *data, size_t len);
// mcrc_32 hands runs of at least this many bytes to ISA-L (crc_bench
// measures where its loop overtakes the folding kernel on this hardware).
constexpr uint32_t kMcrcIsalFrom = 256;
