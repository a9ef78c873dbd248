// The state machine only acts where two zero bytes meet, so the search
// jumps from one zero pair to the next 32 bytes at a time and feeds each
// pair to the exact per-byte rules.
#include "h264_scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint32_t mfmt__h264_find_zero_pair(const uint8_t *buf, uint32_t from, uint32_t len) {
    const uint32_t stop = len - 2;
    uint32_t i = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Loads reach i + 33; the candidate must still lie below stop.
    while (i < stop && len - i >= 33) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i + 1));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i + 17));
        const uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a0, b0), zero)));
        const uint32_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a1, b1), zero)));
        const uint32_t m = m0 | (m1 << 16);
        if (m) {
            const uint32_t p = i + static_cast<uint32_t>(__builtin_ctz(m));
            return p < stop ? p : stop;
        }
        i += 32;
    }
#else
    constexpr uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull;
    while (i < stop && len - i >= 9) {
        uint64_t a, b;
        std::memcpy(&a, buf + i, 8);
        std::memcpy(&b, buf + i + 1, 8);
        const uint64_t v = a | b;
        if ((v - lo) & ~v & hi) break; // a pair lies in these 8 positions
        i += 8;
    }
#endif
    for (; i < stop; ++i)
        if (buf[i] == 0 && buf[i + 1] == 0) return i;
    return stop;
}

void mfmt__h264_scan(const uint8_t *buf, uint32_t len, mfmt__h264_hit *hit) {
    const uint32_t stop = len - 2;
    uint32_t start = 0; // 0: no start code met yet
    uint32_t limit = 0; // trailing zeros are never trimmed below this
    uint32_t ep = 0;
    uint32_t i = 0;
    for (;;) {
        i = mfmt__h264_find_zero_pair(buf, i, len);
        if (i >= stop) break;
        const uint8_t c = buf[i + 2];
        if (c == 1) {
            if (start == 0) {
                start = limit = i + 3;
                ep = 0; // 03s before the unit are not part of it
                i += 3;
                continue;
            }
            uint32_t end = i;
            while (end >= limit && buf[end - 1] == 0) --end;
            *hit = {start, static_cast<int64_t>(end - start), ep};
            return;
        }
        if (c == 3) {
            if (uint64_t{i} + 4 <= len) {
                limit = i + 4;
                ++ep;
            }
            // The byte after the 03 may open the next pair (00 00 03 00 00 03)
            // or a start code (a unit ending in 00 00 03, then 00 00 01).
            i += 3;
            continue;
        }
        ++i;
    }
    *hit = {start, -1, ep};
}
