// Folding 64 bytes at a time with carry-less multiplies by x^n mod P, then
// 16 at a time, the last partial block shifted in with a byte shuffle, and
// a Barrett reduction of the 128-bit remainder to the 32-bit CRC.
#include "mcrc_fold.h"

#include <array>
#include <cstring>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

#define FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

// Constants of the reflected polynomial 0xEDB88320, each x^n mod P
// bit-reflected and shifted left by one: fold by four blocks x^(512+32) and
// x^(512-32); fold by one block x^(128+32) and x^(128-32); 64 to 32 bits
// x^64; Barrett: P itself and floor(x^64 / P).
constexpr long long kFold4Lo = 0x154442bd4LL, kFold4Hi = 0x1c6e41596LL;
constexpr long long kFold1Lo = 0x1751997d0LL, kFold1Hi = 0x0ccaa009eLL;
constexpr long long kFold64 = 0x163cd6124LL;
constexpr long long kPoly = 0x1db710641LL, kMu = 0x1f7011641LL;

// x^n mod P bit-reflected and shifted left by one, as the constants above.
constexpr long long xpow(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32) r ^= 0x104c11db7ull;
    }
    uint64_t v = 0;
    for (unsigned b = 0; b < 32; ++b)
        if (r >> b & 1) v |= uint64_t{1} << (31 - b);
    return (long long)(v << 1);
}
static_assert(xpow(128 + 32) == kFold1Lo && xpow(128 - 32) == kFold1Hi && xpow(512 + 32) == kFold4Lo &&
              xpow(512 - 32) == kFold4Hi && xpow(64) == kFold64);

// Folding a block across d blocks at once, d = 1..15: the short path's
// blocks all fold side by side instead of one after the other.
constexpr unsigned kTreeBlocks = 16;
struct alignas(16) fold_pair {
    long long lo, hi;
};
constexpr auto kAcross = [] {
    std::array<fold_pair, kTreeBlocks> a{};
    for (unsigned d = 1; d < kTreeBlocks; ++d) a[d] = {xpow(128 * d + 32), xpow(128 * d - 32)};
    return a;
}();

// pshufb controls: loaded at +t, a left shift by 16 - t lanes; with the top
// bits flipped, a right shift by t lanes and the blend mask of its
// vacated lanes.
alignas(16) constexpr uint8_t kShift[32] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
};

FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

FOLD_TARGET inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

FOLD_TARGET inline __m128i shift_ctl(size_t t) { return load(kShift + t); }

// The CRC register (zero start) of the 16 message bytes x stands for.
FOLD_TARGET inline uint32_t reduce(__m128i x) {
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 to 64 bits, appending the 32 zero bits of the CRC's definition.
    __m128i t = _mm_clmulepi64_si128(x, _mm_set_epi64x(kFold1Hi, kFold1Lo), 0x10);
    x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
    t = _mm_srli_si128(x, 4);
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), _mm_set_epi64x(0, kFold64), 0x00), t);
    const __m128i pu = _mm_set_epi64x(kMu, kPoly);
    t = x;
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), pu, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), pu, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Under 16 bytes: the register's low bytes go into the message, which is
// then read as a block with leading zeros (they leave a zero register
// zero); the register bytes beyond a message under 4 bytes shift out.
FOLD_TARGET uint32_t short_crc(uint32_t reg, const uint8_t *p, size_t len) {
    if (len >= 8) {
        // Two loads, no staging copy (a store read back wider stalls): the
        // first eight bytes shifted to their place, the last eight already
        // in theirs once moved up a half.
        const __m128i a = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                        _mm_cvtsi32_si128(int(reg)));
        const __m128i b = _mm_slli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + len - 8)), 8);
        return reduce(_mm_blendv_epi8(b, _mm_shuffle_epi8(a, shift_ctl(len)), shift_ctl(len - 8)));
    }
    alignas(16) uint8_t buf[16] = {};
    std::memcpy(buf, p, len);
    const size_t in = len < 4 ? len : 4;
    for (size_t i = 0; i < in; ++i) buf[i] ^= uint8_t(reg >> (8 * i));
    const uint32_t rest = len < 4 ? uint32_t(uint64_t(reg) >> (8 * len)) : 0;
    return reduce(_mm_shuffle_epi8(load(buf), shift_ctl(len))) ^ rest;
}

// 16 to 256 bytes: the message read as blocks with leading zeros to a
// whole number of them, each folded straight to the last, one reduction.
FOLD_TARGET uint32_t tree_crc(uint32_t reg, const uint8_t *p, size_t len) {
    const size_t t = len % 16, m = (len + 15) / 16;
    const __m128i r = _mm_cvtsi32_si128(int(reg));
    __m128i first = _mm_xor_si128(load(p), r);
    const uint8_t *q = p + 16; // the second block
    __m128i spill = _mm_setzero_si128();
    if (t != 0) {
        // The first block takes t bytes; register bytes beyond them join
        // the second.
        const __m128i ctl = shift_ctl(t);
        first = _mm_shuffle_epi8(first, ctl);
        spill = _mm_shuffle_epi8(r, _mm_xor_si128(ctl, _mm_set1_epi8(char(0x80))));
        q = p + t;
    }
    auto across = [](__m128i x, size_t d) FOLD_TARGET {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(&kAcross[d]));
        return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
    };
    if (m == 1) return reduce(first);
    __m128i acc = across(first, m - 1);
    __m128i b = _mm_xor_si128(load(q), spill);
    for (size_t j = 1; j + 1 < m; ++j, q += 16) {
        acc = _mm_xor_si128(acc, across(b, m - 1 - j));
        b = load(q + 16);
    }
    return reduce(_mm_xor_si128(acc, b));
}

} // namespace

bool mcrc__fold_available() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
                           __builtin_cpu_supports("ssse3");
    return ok;
}

FOLD_TARGET uint32_t mcrc__fold(uint32_t seed, const uint8_t *p, size_t len) {
    if (len == 0) return seed;
    const uint32_t reg = ~seed;
    if (len < 16) return ~short_crc(reg, p, len);
    if (len <= 16 * kTreeBlocks) return ~tree_crc(reg, p, len);
    const uint8_t *const end = p + len;
    const __m128i k1 = _mm_set_epi64x(kFold1Hi, kFold1Lo);
    // The register state enters as the first four data bytes.
    __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(reg)));
    p += 16;
    if (end - p >= 48) {
        const __m128i k4 = _mm_set_epi64x(kFold4Hi, kFold4Lo);
        __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
        p += 48;
        for (; end - p >= 64; p += 64) {
            x = fold(x, k4, load(p));
            x1 = fold(x1, k4, load(p + 16));
            x2 = fold(x2, k4, load(p + 32));
            x3 = fold(x3, k4, load(p + 48));
        }
        x = fold(fold(fold(x, k1, x1), k1, x2), k1, x3);
    }
    for (; end - p >= 16; p += 16) x = fold(x, k1, load(p));
    if (const size_t t = size_t(end - p)) {
        // The message so far is x's 16 bytes and then t more: the first t
        // of x fold across a block, the other 16 - t join the last t bytes.
        const __m128i ctl = shift_ctl(t);
        const __m128i flip = _mm_xor_si128(ctl, _mm_set1_epi8(char(0x80)));
        const __m128i head = _mm_shuffle_epi8(x, ctl);
        const __m128i tail = _mm_blendv_epi8(_mm_shuffle_epi8(x, flip), load(end - 16), flip);
        x = fold(head, k1, tail);
    }
    return ~reduce(x);
}

#else

bool mcrc__fold_available() { return false; }
uint32_t mcrc__fold(uint32_t seed, const uint8_t *p, size_t len) { return uint32_t(crc32_z(seed, p, len)); }

#endif
