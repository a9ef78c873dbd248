// Folding 64 bytes at a time with carry-less multiplies by x^n mod P, then
// the last 16-byte remainder and the tail through zlib.
#include "mcrc_fold.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

#define FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

// x^(512+32) and x^(512-32) mod P, bit-reflected (fold by 4 blocks), and
// x^(128+32), x^(128-32) (fold by one block).
FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

FOLD_TARGET inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

} // namespace

bool mcrc__fold_available() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return ok;
}

FOLD_TARGET uint32_t mcrc__fold(uint32_t seed, const uint8_t *p, size_t len) {
    if (len < 64) return uint32_t(crc32_z(seed, p, len));
    const __m128i k4 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k1 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    // The register state enters as the first four data bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~seed)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
    }
    __m128i x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
    for (; len >= 16; p += 16, len -= 16) x = fold(x, k1, load(p));
    // x stands for every byte so far with a zero register state.
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
    const uint32_t c = uint32_t(crc32_z(0xFFFFFFFFu, rest, 16));
    return uint32_t(crc32_z(c, p, len));
}

#else

bool mcrc__fold_available() { return false; }
uint32_t mcrc__fold(uint32_t seed, const uint8_t *p, size_t len) { return uint32_t(crc32_z(seed, p, len)); }

#endif
