// Integer-sequence codec: first value, then differences folded into runs,
// each number in as few bytes as it needs, carried as base-64 text.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "basekit.h"
#include "sdc_internal.h"
#include "segvault.h"

namespace {

// Held as a mutable static because its address goes to both printf_ex_level and printf_ex_init.
int32_t g_sdc_log_level = 6;
const char k_sdc_file[] = "src/frameworks/lib/orvex/segvault/sdc";

// Tests the level twice: the first test keeps a silenced log from registering at all, and the
// second is needed because printf_ex_init has just been handed the level's address. The once_flag
// makes registration happen a single time even when several threads report errors together.
bool sdc__log_on() {
    if (printf_ex_level(&g_sdc_log_level) < 1) return false;
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.segvault.sdc", &g_sdc_log_level); });
    return printf_ex_level(&g_sdc_log_level) >= 1;
}

// fn and reason must be string literals, since they are pasted into the format string. The
// do/while shell makes a use behave as one statement, for instance under an unbraced if.
#define SDC__ERR(fn, reason)                                                             \
    do {                                                                                 \
        if (sdc__log_on())                                                               \
            printf_ex("[%s] err: " fn "( %s ) " reason " %s:%d\r\n", mtime2s(0, 0), "", \
                      k_sdc_file, __LINE__);                                             \
    } while (0)

// Values may be one field of larger records and need not be aligned.
uint64_t sdc__load(const uint8_t *p, int32_t width) {
    // width is a code, not a byte count: 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes. Narrow
    // values are zero-extended. Anything outside 0 to 2 is read as 8 bytes, so callers check the
    // range first.
    switch (width) {
    case 0: return *p;
    case 1: { uint16_t v; std::memcpy(&v, p, sizeof v); return v; }
    case 2: { uint32_t v; std::memcpy(&v, p, sizeof v); return v; }
    default: { uint64_t v; std::memcpy(&v, p, sizeof v); return v; }
    }
}

// Uses the same width codes as sdc__load and keeps just the low bits of v, so decoding into a
// narrower width than was encoded truncates each value.
void sdc__store(uint8_t *p, int32_t width, uint64_t v) {
    switch (width) {
    case 0: *p = static_cast<uint8_t>(v); break;
    case 1: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, sizeof x); break; }
    case 2: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, sizeof x); break; }
    default: std::memcpy(p, &v, sizeof v); break;
    }
}

// Bytes after the head byte: from the low half's size while the high half is
// zero, else 4 plus the high half's byte count (2^32 takes 5, not 4).
uint32_t sdc__num_len(uint64_t v) {
    // The head byte carries 4 bits of the value itself, so n further bytes hold 4 + 8n bits; that
    // is why the limits below are 0xF, 0xFFF, 0xFFFFF and so on.
    uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
    if (hi == 0) {
        if (lo <= 0xF) return 0;
        if (lo <= 0xFFF) return 1;
        if (lo <= 0xFFFFF) return 2;
        if (lo <= 0xFFFFFFF) return 3;
        return 4;
    }
    if (hi <= 0xFF) return 5;
    if (hi <= 0xFFFF) return 6;
    if (hi <= 0xFFFFFF) return 7;
    return 8;
}

// The head byte holds the value's low 4 bits on top and n below, then the rest follows lowest byte
// first. 0x123 has n = 1 and becomes 0x31 0x12. n must come from sdc__num_len for the same v, or
// high bits are lost.
void sdc__put_num(uint8_t *p, uint64_t v, uint32_t n) {
    p[0] = static_cast<uint8_t>(((v & 0xF) << 4) | n);
    uint64_t rest = v >> 4;
    for (uint32_t i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(rest >> (8 * i));
}

// Group headers are written highest byte first, so the run flag in bit 31 lands in the first byte.
void sdc__put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t sdc__get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Writes groups into a bounded work area. Once something does not fit the
// packer is "full": nothing more is written and the count covers only what
// was written whole, so decoding the bytes gives exactly that many values.
struct sdc__packer {
    uint8_t *buf;
    uint32_t size;
    // Never passes size, which keeps the subtraction in room() from wrapping.
    uint32_t pos = 0;
    uint32_t group_max;
    bool full = false;
    bool lit_open = false;
    uint32_t lit_hdr = 0;  // place of the open literal group's header
    uint32_t lit_n = 0;    // differences written into it
    // Leaves out the first value, which sits ahead of the groups; the encoder adds 1 for it.
    uint64_t done = 0;     // values in closed groups

    bool room(uint32_t n) const { return !full && size - pos >= n; }

    // Fills in the header that put_diff reserved, as the count is known only now. It also works
    // once the packer is full, so differences already written still count.
    void close_lit() {
        if (!lit_open) return;
        lit_open = false;
        if (lit_n == 0) {
            // Happens when the header fitted but its first difference did not; the 4 reserved
            // bytes are given back.
            pos = lit_hdr;  // an empty group is never written
            return;
        }
        sdc__put_be32(buf + lit_hdr, lit_n);
        done += lit_n;
        lit_n = 0;
    }

    void put_diff(uint64_t d) {
        if (full) return;
        // A literal group at its limit is closed here, and the test below then opens the next one.
        if (lit_open && lit_n == group_max) close_lit();
        if (!lit_open) {
            if (!room(4)) { full = true; return; }
            lit_hdr = pos;
            pos += 4;
            lit_open = true;
            lit_n = 0;
        }
        uint32_t n = sdc__num_len(d);
        if (!room(1 + n)) { full = true; return; }
        sdc__put_num(buf + pos, d, n);
        pos += 1 + n;
        ++lit_n;
    }

    // Writes r copies of d as a flagged count followed by d once. The open literal group has to be
    // closed first, because its numbers must directly follow its header.
    void put_run(uint64_t r, uint64_t d) {
        if (full) return;
        close_lit();
        uint32_t n = sdc__num_len(d);
        while (r > 0) {
            // Long runs are split: with group_max 4, a run of 10 becomes groups of 4, 4 and 2.
            // Each is counted as soon as it is written, so running out of room later keeps the
            // earlier ones.
            uint32_t k = r > group_max ? group_max : static_cast<uint32_t>(r);
            if (!room(5 + n)) { full = true; return; }
            sdc__put_be32(buf + pos, 0x80000000u | k);
            sdc__put_num(buf + pos + 4, d, n);
            pos += 5 + n;
            done += k;
            r -= k;
        }
    }

    // A run written out literally is no longer than a run group: keep it literal.
    void close_run(uint64_t r, uint64_t d) {
        // 64-bit so that the product below cannot overflow for a run of nearly 2^32.
        uint64_t n = sdc__num_len(d);
        // Compares r numbers of n + 1 bytes with a run group of n + 5. For d = 1, n is 0, so five
        // repeats stay literal and six become a run.
        if (r * (n + 1) <= n + 5) {
            for (uint64_t i = 0; i < r && !full; ++i) put_diff(d);
        } else {
            put_run(r, d);
        }
    }
};

} // namespace

// Packs as many leading values as fit. Running out of room after the first value still returns 0,
// so a caller must compare value_count with count; -2 means not even the first value fitted, and
// -1 a bad argument.
extern "C" int32_t sdc__encode_ex(const void *values, uint32_t count, uint32_t stride,
                                  int32_t width, uint32_t size, uint8_t *work,
                                  uint32_t *packed_len, uint32_t *value_count,
                                  uint32_t group_max) {
    if (!values || !count || !stride || !size || !work || !packed_len || !value_count)
        return -1;
    if (width < 0 || width > 3 || group_max == 0 || group_max > SDC__GROUP_MAX) return -1;
    const auto *src = static_cast<const uint8_t *>(values);

    uint64_t prev = sdc__load(src, width);
    uint32_t n0 = sdc__num_len(prev);
    if (size < 1 + n0) return -2;
    sdc__put_num(work, prev, n0);

    // Initialised by position, so this depends on the field order buf, size, pos, group_max.
    sdc__packer pk{work, size, 1 + n0, group_max};
    enum { none, literal, run } phase = none;
    // A difference is held back until the next one shows whether it starts a run. For 10, 11, 12,
    // 13, 20 the differences are 1, 1, 1, 7: the run of three is short enough to go out literally,
    // then 7 joins the same group, giving A0, 00 00 00 04, 10 10 10 70.
    uint64_t p = 0;  // pending difference
    uint64_t r = 0;  // run length
    for (uint32_t i = 1; i < count && !pk.full; ++i) {
        uint64_t v = sdc__load(src + static_cast<size_t>(i) * stride, width);
        // Unsigned wrap-around is intended: going from 5 to 3 gives 2^64 - 2, which takes 9 bytes,
        // and adding it back while decoding wraps to 3 again.
        uint64_t d = v - prev;
        prev = v;
        if (phase == none) {
            p = d;
            phase = literal;
        } else if (phase == literal) {
            if (d == p) {
                r = 2;
                phase = run;
            } else {
                pk.put_diff(p);
                p = d;
            }
        } else if (d == p) {
            ++r;
        } else {
            pk.close_run(r, p);
            p = d;
            phase = literal;
        }
    }
    // The last difference or run is still pending when the input ends. If the packer is full,
    // these calls write nothing.
    if (phase == literal) pk.put_diff(p);
    else if (phase == run) pk.close_run(r, p);
    // Must come before pos and done are read, since it settles the last header and adds its count.
    pk.close_lit();

    *packed_len = pk.pos;
    *value_count = static_cast<uint32_t>(1 + pk.done);
    return 0;
}

extern "C" int32_t sdc__encode(const void *values, uint32_t count, uint32_t stride,
                               int32_t width, uint32_t size, uint8_t *work,
                               uint32_t *packed_len, uint32_t *value_count) {
    return sdc__encode_ex(values, count, stride, width, size, work, packed_len, value_count,
                          SDC__GROUP_MAX);
}

namespace {

// Reads one packed number at *at; false when its bytes are not all there.
bool sdc__get_num(const uint8_t *b, uint32_t len, uint32_t *at, uint64_t *v) {
    // This test comes first so that the subtraction two lines down cannot wrap. On failure both
    // *at and *v stay as they were.
    if (*at >= len) return false;
    uint8_t head = b[*at];
    uint32_t n = head & 0xF;
    if (len - *at - 1 < n) return false;
    uint64_t x = head >> 4;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t shift = 4 + 8 * i;
        // n can be as high as 15 in arbitrary input, and shifting a 64-bit value by 64 or more is
        // undefined, so bytes beyond the value's range are skipped.
        if (shift < 64) x |= uint64_t{b[*at + 1 + i]} << shift;
    }
    *at += 1 + n;
    *v = x;
    return true;
}

} // namespace

// Rebuilds values by adding each difference to cur. A group that is cut short ends decoding but
// still returns 0 with the values stored so far; -8 means the first number itself is incomplete.
extern "C" int32_t sdc__decode(const uint8_t *packed, uint32_t packed_len, uint32_t capacity,
                               int32_t width, void *out, uint32_t stride,
                               uint32_t *value_count) {
    if (!packed || !packed_len || !out || !stride || !value_count) return -1;
    if (width < 0 || width > 3) return -1;
    *value_count = 0;
    auto *dst = static_cast<uint8_t *>(out);

    uint32_t at = 0;
    uint64_t cur;
    if (!sdc__get_num(packed, packed_len, &at, &cur)) return -8;
    if (capacity == 0) return 0;
    sdc__store(dst, width, cur);
    uint32_t stored = 1;

    // Fewer than 4 bytes left cannot hold a group header and are ignored.
    while (stored < capacity && packed_len - at >= 4) {
        uint32_t word = sdc__get_be32(packed + at);
        uint32_t g = at + 4;
        uint32_t cnt = word & 0x7FFFFFFFu;
        uint32_t room = capacity - stored;
        if (word & 0x80000000u) {
            uint64_t d;
            if (!sdc__get_num(packed, packed_len, &g, &d)) break;
            // Limits the work by the space left in out, whatever count the header claims.
            uint32_t take = cnt < room ? cnt : room;
            for (uint32_t i = 0; i < take; ++i) {
                cur += d;
                sdc__store(dst + static_cast<size_t>(stored++) * stride, width, cur);
            }
        } else {
            // Check the group is whole before storing any of it, so that a
            // cut group leaves the caller's array untouched past the count.
            uint32_t take = cnt < room ? cnt : room;
            uint32_t end = g;
            uint64_t d;
            bool whole = true;
            for (uint32_t i = 0; i < take && whole; ++i)
                whole = sdc__get_num(packed, packed_len, &end, &d);
            if (!whole) break;
            for (uint32_t i = 0; i < take; ++i) {
                sdc__get_num(packed, packed_len, &g, &d);
                cur += d;
                sdc__store(dst + static_cast<size_t>(stored++) * stride, width, cur);
            }
            // g now points at the group's next unread difference, not at a header, so the loop
            // must not go on from it.
            if (take < cnt) break;  // capacity reached inside the group
        }
        at = g;
    }
    *value_count = stored;
    return 0;
}

// Packs into a temporary buffer of size bytes, then turns that into text. Any failure of
// sdc__encode, including its -2, is returned as -1; -2 here means the base-64 step failed. As with
// sdc__encode, success may cover fewer than count values.
extern "C" int32_t sdc_encode(const void *values, uint32_t count, uint32_t stride,
                              int32_t width, uint32_t size, char *text, uint32_t *text_len,
                              uint32_t *value_count) {
    if (size == 0 || !text || !text_len || !value_count) {
        SDC__ERR("sdc_encode", "failed for param");
        return -1;
    }
    auto *work = static_cast<uint8_t *>(std::calloc(size, 1));
    if (!work) {
        SDC__ERR("sdc_encode", "failed when calloc");
        return -1;
    }
    uint32_t packed = 0, n = 0;
    if (sdc__encode(values, count, stride, width, size, work, &packed, &n) != 0) {
        SDC__ERR("sdc_encode", "failed when sdc__encode");
        std::free(work);
        return -1;
    }
    int32_t len = basex_encode(work, packed, text, size, 0, 1);
    std::free(work);
    if (len < 0) {
        SDC__ERR("sdc_encode", "failed when ardent64_encode().");
        return -2;
    }
    // The outs change only on success.
    *text_len = static_cast<uint32_t>(len);
    *value_count = n;
    return 0;
}

// Reverses sdc_encode. -2 means the text could not be turned into bytes, and every other failure
// gives -1. value_count is left alone unless sdc__decode is reached and accepts its arguments,
// which sets it to 0 first.
extern "C" int32_t sdc_decode(const char *text, uint32_t text_len, uint32_t capacity,
                              int32_t width, void *out, uint32_t stride,
                              uint32_t *value_count) {
    if (text_len == 0) {
        SDC__ERR("sdc_decode", "failed for param");
        return -1;
    }
    // Base-64 text decodes to fewer bytes than it has characters, so text_len bytes are enough.
    auto *work = static_cast<uint8_t *>(std::calloc(text_len, 1));
    if (!work) {
        SDC__ERR("sdc_decode", "failed when calloc");
        return -1;
    }
    int32_t packed = basex_decode(text, text_len, work, text_len, 1);
    if (packed < 0) {
        SDC__ERR("sdc_decode", "failed when ardent64_decode().");
        std::free(work);
        return -2;
    }
    int32_t r = sdc__decode(work, static_cast<uint32_t>(packed), capacity, width, out, stride,
                            value_count);
    std::free(work);
    if (r != 0) {
        SDC__ERR("sdc_decode", "failed when sdc__decode");
        return -1;
    }
    return 0;
}
