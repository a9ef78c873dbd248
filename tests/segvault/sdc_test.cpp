// Integer-sequence codec: packed layout, round trips, limits, hostile text.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "sdc_internal.h"
#include "segvault.h"

namespace {

using bytes = std::vector<uint8_t>;

// Blanks and dots only separate groups for the reader. The digits must come in whole pairs, since
// each step takes two of them.
bytes hex(const char *s) {
    bytes out;
    for (const char *p = s; *p;) {
        while (*p == ' ' || *p == '.') ++p;
        if (!*p) break;
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Packed bytes of a sequence of 32- or 64-bit values, through the public entry.
template <class T>
bytes packed_of(const std::vector<T> &v) {
    std::vector<char> text(4096);
    uint32_t len = 0, n = 0;
    // The width is a code and not a size: a value has 1 << width bytes, so 2 stands for 32 bits
    // and 3 for 64.
    int32_t width = sizeof(T) == 4 ? 2 : 3;
    EXPECT_EQ(0, sdc_encode(v.data(), uint32_t(v.size()), sizeof(T), width, 4096, text.data(),
                            &len, &n));
    EXPECT_EQ(v.size(), n);
    bytes b(len);
    int32_t got = basex_decode(text.data(), len, b.data(), len, 1);
    EXPECT_GE(got, 0);
    // A negative result becomes an empty vector, so the comparison in the caller fails plainly.
    // Casting the error code to a size would ask for a huge buffer.
    b.resize(got < 0 ? 0 : size_t(got));
    return b;
}

struct golden {
    const char *name;
    std::vector<uint32_t> values;
    const char *packed;
};

TEST(sdc_golden, worked_examples) {
    // A stream is the first value as a number, then groups of differences. A group starts with a
    // four-byte big-endian count whose top bit marks a run, which stores its difference once; a
    // literal group stores every one. So 10 to 19 is a0, then a run of nine with difference 1. The
    // pair 7, 3 stores -4 in 64 bits, even for 32-bit input.
    const golden table[] = {
        {"run_from_start", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, "a0 . 80 00 00 09 10"},
        {"literal_then_short_run", {5, 7, 20, 22, 22, 22}, "50 . 00 00 00 05 20 d0 20 00 00"},
        {"run_then_literal", {0, 1, 2, 3, 4, 5, 6, 7, 100}, "00 . 80 00 00 07 10 . 00 00 00 01 d1 05"},
        {"constant_three", {1, 1, 1}, "10 . 00 00 00 02 00 00"},
        {"falling_pair", {7, 3}, "70 . 00 00 00 01 c8 ff ff ff ff ff ff ff 0f"},
        {"single", {93}, "d1 05"},
        {"constant_six_literal", {4, 4, 4, 4, 4, 4}, "40 . 00 00 00 05 00 00 00 00 00"},
        {"constant_seven_run", {4, 4, 4, 4, 4, 4, 4}, "40 . 80 00 00 06 00"},
    };
    for (const auto &g : table) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(hex(g.packed), packed_of(g.values));
    }
}

TEST(sdc_golden, single_numbers) {
    struct one {
        uint64_t v;
        const char *packed;
    };
    // The low half of the first byte gives the number of extra bytes n, the high half the lowest
    // four bits of the value. The rest follows with the low byte first: 0x1234 is 42 (nibble 4, n
    // = 2), then 0x123 as 23 01. The rows sit on both sides of each change of n.
    const one table[] = {
        {0, "00"},
        {0xF, "f0"},
        {0x10, "01 01"},
        {93, "d1 05"},
        {0xFFF, "f1 ff"},
        {0x1000, "02 00 01"},
        {0x1234, "42 23 01"},
        {0xFFFFF, "f2 ff ff"},
        {0x100000, "03 00 00 01"},
        {0xFFFFFFF, "f3 ff ff ff"},
        {0x10000000, "04 00 00 00 01"},
        {0xFFFFFFFF, "f4 ff ff ff 0f"},
        {0x100000000ull, "05 00 00 00 10 00"},  // 2^32 takes n = 5
        {0xFF00000000ull, "05 00 00 00 f0 0f"},
        {0x10000000000ull, "06 00 00 00 00 10 00"},
        {0x1000000000000ull, "07 00 00 00 00 00 10 00"},
        {0x100000000000000ull, "08 00 00 00 00 00 00 10 00"},
        {~0ull, "f8 ff ff ff ff ff ff ff 0f"},
    };
    for (const auto &o : table) {
        SCOPED_TRACE(o.v);
        EXPECT_EQ(hex(o.packed), packed_of(std::vector<uint64_t>{o.v}));
    }
}

// The packed number of v, written from the size table.
bytes num(uint64_t v) {
    uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32), n;
    // While the high half is zero, n extra bytes hold 4 + 8n bits, so 0xFFF still needs one and
    // 0x1000 two. Above 32 bits the high half alone decides. That is why 2^32 takes five extra
    // bytes, though four would have room for 36 bits.
    if (hi == 0) n = lo <= 0xF ? 0 : lo <= 0xFFF ? 1 : lo <= 0xFFFFF ? 2 : lo <= 0xFFFFFFF ? 3 : 4;
    else n = hi <= 0xFF ? 5 : hi <= 0xFFFF ? 6 : hi <= 0xFFFFFF ? 7 : 8;
    bytes b{uint8_t(((v & 0xF) << 4) | n)};
    for (uint32_t i = 0; i < n; ++i) b.push_back(uint8_t((v >> 4) >> (8 * i)));
    return b;
}

void append(bytes &a, const bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

// Runs of k copies of a difference of n extra bytes stay literal while
// k * (n + 1) <= n + 5; a tie goes to the literal form. Checked at the end
// of the values and with a different difference following.
TEST(sdc_golden, literal_versus_run_thresholds) {
    struct row {
        uint64_t d;
        uint32_t last_literal;
    };
    // The limits follow from the sizes: k literal copies take k * (n + 1) bytes, a run group 4 + n
    // + 1. For 0x100 with n = 1, three copies cost 6 against 6 and stay literal, while four cost 8
    // and become a run. For 0x10000000 with n = 4, two copies already cost 10 against 9.
    const row rows[] = {{0, 5}, {3, 5}, {0x100, 3}, {0x1000, 2}, {0x100000, 2},
                        {0x10000000, 1}, {0x100000000ull, 1}, {~0ull, 1}};
    for (const auto &r : rows) {
        // Starts at 2, as a single difference cannot repeat, and ends one past the limit, so that
        // both forms are tested for every row where both exist.
        for (uint32_t k = 2; k <= r.last_literal + 1; ++k) {
            for (bool tail : {false, true}) {
                SCOPED_TRACE(testing::Message() << "d=" << r.d << " k=" << k << " tail=" << tail);
                std::vector<uint64_t> v{0};
                for (uint32_t i = 0; i < k; ++i) v.push_back(v.back() + r.d);
                // Always unlike r.d, so it ends the repeat. For ~0 it wraps to 0, which is still a
                // different value.
                uint64_t other = r.d + 1;
                if (tail) v.push_back(v.back() + other);
                bytes want{0x00};
                if (k <= r.last_literal) {
                    // After literal copies the other difference joins the same group, so it raises
                    // the count by one. After a run it needs a group of its own with a new
                    // four-byte head.
                    append(want, {0, 0, 0, uint8_t(k + tail)});
                    for (uint32_t i = 0; i < k; ++i) append(want, num(r.d));
                    if (tail) append(want, num(other));
                } else {
                    append(want, {0x80, 0, 0, uint8_t(k)});
                    append(want, num(r.d));
                    if (tail) {
                        append(want, {0, 0, 0, 1});
                        append(want, num(other));
                    }
                }
                EXPECT_EQ(want, packed_of(v));
            }
        }
    }
}

enum class shape { monotonic, constant, alternating, random };

// Values are cut to the mask, so narrow widths wrap round in the rising shape and get falling
// steps as well. That shape mostly adds 7, which gives runs with odd steps between them. The
// alternating one jumps between 3 and the largest value.
std::vector<uint64_t> make(shape s, size_t n, uint64_t mask, std::mt19937_64 &rng) {
    std::vector<uint64_t> v(n);
    uint64_t x = rng() & mask;
    for (size_t i = 0; i < n; ++i) {
        switch (s) {
        case shape::monotonic: x += rng() % 3 == 0 ? rng() % 50 : 7; break;
        case shape::constant: break;
        case shape::alternating: x = (i & 1) ? 3 : mask; break;
        case shape::random: x = rng(); break;
        }
        v[i] = x & mask;
    }
    return v;
}

TEST(sdc_roundtrip, every_width_stride_and_shape) {
    std::mt19937_64 rng(42);
    for (int32_t width = 0; width <= 3; ++width) {
        uint32_t wb = 1u << width;
        // Width 3 has its own case because shifting a 64-bit one by 64 is undefined.
        uint64_t mask = width == 3 ? ~0ull : (1ull << (8 * wb)) - 1;
        for (uint32_t stride : {wb, wb + 3, 16u}) {
            for (shape s : {shape::monotonic, shape::constant, shape::alternating, shape::random}) {
                for (size_t n : {1, 2, 3, 7, 100, 1000}) {
                    SCOPED_TRACE(testing::Message() << "width=" << width << " stride=" << stride
                                                    << " shape=" << int(s) << " n=" << n);
                    auto v = make(s, n, mask, rng);
                    // The gaps between values hold 0xAB, so an encoder that reads more than wb
                    // bytes of an item gets a wrong value. The memcpy below takes the low bytes of
                    // v[i] and so relies on a little-endian host.
                    std::vector<uint8_t> in(n * stride + 8, 0xAB);
                    for (size_t i = 0; i < n; ++i) std::memcpy(&in[i * stride], &v[i], wb);
                    const uint32_t cap = 64 * 1024;
                    std::vector<char> text(cap);
                    uint32_t len = 0, cnt = 0;
                    ASSERT_EQ(0, sdc_encode(in.data(), uint32_t(n), stride, width, cap, text.data(),
                                            &len, &cnt));
                    ASSERT_EQ(n, cnt);
                    std::vector<uint8_t> out(n * stride + 8, 0xCD);
                    uint32_t got = 0;
                    // The capacity is five more than needed, so the count returned must come from
                    // the stream and not from the capacity.
                    ASSERT_EQ(0, sdc_decode(text.data(), len, uint32_t(n) + 5, width, out.data(),
                                            stride, &got));
                    ASSERT_EQ(n, got);
                    for (size_t i = 0; i < n; ++i) {
                        uint64_t x = 0;
                        std::memcpy(&x, &out[i * stride], wb);
                        ASSERT_EQ(v[i], x) << "at " << i;
                        // Bytes between the values are the caller's.
                        for (uint32_t k = wb; k < stride; ++k) ASSERT_EQ(0xCD, out[i * stride + k]);
                    }
                }
            }
        }
    }
}

TEST(sdc_roundtrip, narrow_values_widen_with_zeros) {
    // The falls from 250 to 3 and from 255 to 0 give negative differences. Added up in 64 bits
    // they must come back as small positive values, with no sign bits left in the upper bytes of
    // the wider output.
    const uint8_t in[] = {250, 3, 3, 3, 3, 3, 3, 3, 255, 0};
    std::vector<char> text(256);
    uint32_t len = 0, cnt = 0;
    ASSERT_EQ(0, sdc_encode(in, 10, 1, 0, 256, text.data(), &len, &cnt));
    uint64_t out[10];
    uint32_t got = 0;
    ASSERT_EQ(0, sdc_decode(text.data(), len, 10, 3, out, 8, &got));
    ASSERT_EQ(10u, got);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(in[i], out[i]);
}

// Counts of 2^31 or more would set the group-type bit: groups are split.
TEST(sdc_roundtrip, groups_split_at_the_count_limit) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < 20; ++i) v.push_back(i);  // one long run
    for (uint32_t i = 0; i < 11; ++i) v.push_back(v.back() + 1000 * (i + 1));  // long literal
    uint8_t work[512];
    uint32_t plen = 0, cnt = 0;
    ASSERT_EQ(0, sdc__encode_ex(v.data(), uint32_t(v.size()), 4, 2, sizeof work, work, &plen,
                                &cnt, 4));
    ASSERT_EQ(v.size(), cnt);
    // Walk the groups: every count is at most 4 and the type bit is honest.
    uint32_t at = 1, values = 1;
    // The walk starts at 1 because the first value, 0, packs into a single byte, and that value is
    // already counted. A run group holds one number whatever its count, a literal group one for
    // each, and each number takes one byte plus the low half of its first byte.
    while (at + 4 <= plen) {
        uint32_t w = (uint32_t(work[at]) << 24) | (work[at + 1] << 16) | (work[at + 2] << 8) | work[at + 3];
        uint32_t c = w & 0x7FFFFFFF;
        EXPECT_LE(c, 4u);
        at += 4;
        uint32_t nums = (w & 0x80000000u) ? 1 : c;
        for (uint32_t i = 0; i < nums; ++i) at += 1 + (work[at] & 0xF);
        values += c;
    }
    EXPECT_EQ(plen, at);
    EXPECT_EQ(v.size(), values);
    std::vector<uint32_t> out(v.size());
    uint32_t got = 0;
    ASSERT_EQ(0, sdc__decode(work, plen, 100, 2, out.data(), 4, &got));
    EXPECT_EQ(v.size(), got);
    EXPECT_EQ(v, out);
}

// A work area that runs out after the first value ends the stream early;
// the count out is what decoding with that capacity gives back.
TEST(sdc_roundtrip, short_work_area_reports_what_it_wrote) {
    std::mt19937_64 rng(7);
    std::vector<uint32_t> v{100};
    for (int i = 0; i < 60; ++i) {
        // Blocks of seven random steps alternate with blocks of seven equal ones. As the size
        // grows, the work area therefore runs out inside literal groups as well as inside runs.
        uint32_t step = (i / 7) % 2 ? 5 : uint32_t(rng() % 100000);
        v.push_back(v.back() + step);
    }
    for (uint32_t size = 1; size < 200; ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> work(size, 0);
        uint32_t plen = 0, cnt = 0;
        int32_t r = sdc__encode(v.data(), uint32_t(v.size()), 4, 2, size, work.data(), &plen, &cnt);
        if (size < 2) {  // 100 needs two bytes
            EXPECT_EQ(-2, r);
            continue;
        }
        ASSERT_EQ(0, r);
        ASSERT_LE(plen, size);
        ASSERT_GE(cnt, 1u);
        // One slot more than there are values, filled with a marker, so wrong output cannot pass
        // for zeros.
        std::vector<uint32_t> out(v.size() + 1, 0xEEEEEEEE);
        uint32_t got = 0;
        ASSERT_EQ(0, sdc__decode(work.data(), plen, cnt, 2, out.data(), 4, &got));
        ASSERT_EQ(cnt, got);
        for (uint32_t i = 0; i < cnt; ++i) ASSERT_EQ(v[i], out[i]);
        // Nothing beyond the stream: a larger capacity gives the same count.
        ASSERT_EQ(0, sdc__decode(work.data(), plen, 1000, 2, out.data(), 4, &got));
        ASSERT_EQ(cnt, got);
    }
}

TEST(sdc_decode_limits, capacity_bounds_what_is_stored) {
    std::vector<uint32_t> v{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    std::vector<char> text(64);
    uint32_t len = 0, cnt = 0;
    ASSERT_EQ(0, sdc_encode(v.data(), 10, 4, 2, 64, text.data(), &len, &cnt));
    struct row {
        uint32_t capacity, expect;
    };
    // The ten values are one first value and a single run of nine, so a capacity of 5 stops in the
    // middle of a group. Too little room is no error: the call returns 0, even with room for
    // nothing.
    for (row r : {row{0, 0}, row{1, 1}, row{5, 5}, row{10, 10}, row{50, 10}}) {
        SCOPED_TRACE(r.capacity);
        std::vector<uint32_t> out(12, 0xEEEEEEEE);
        uint32_t got = 99;
        ASSERT_EQ(0, sdc_decode(text.data(), len, r.capacity, 2, out.data(), 4, &got));
        EXPECT_EQ(r.expect, got);
        for (uint32_t i = 0; i < 12; ++i)
            EXPECT_EQ(i < r.expect ? v[i] : 0xEEEEEEEE, out[i]) << i;
    }
}

// Every prefix of a stream: a cut group ends it, its values neither count
// nor reach the caller's array; a cut first value is an error.
TEST(sdc_decode_limits, truncated_streams) {
    bytes b = hex("00 . 80 00 00 07 10 . 00 00 00 02 d1 05 f8 ff ff ff ff ff ff ff 0f");
    struct expect {
        size_t upto;
        uint32_t count;
    };
    // Prefix length -> values: 1 value until the run group is whole (6 bytes),
    // 8 values until the literal group is whole (6 + 4 + 2 + 9 = 21).
    for (size_t n = 0; n <= b.size(); ++n) {
        SCOPED_TRACE(n);
        uint32_t out[16];
        for (auto &x : out) x = 0xEEEEEEEE;
        uint32_t got = 77;
        int32_t r = sdc__decode(b.data(), uint32_t(n), 16, 2, out, 4, &got);
        if (n == 0) {
            EXPECT_EQ(-1, r);
            continue;
        }
        ASSERT_EQ(0, r);
        // The literal group has two numbers, of 2 and 9 bytes. With 12 to 20 bytes the first is
        // complete, but the group still counts for nothing. So the decoder has to check the whole
        // group before it stores any of it.
        uint32_t want = n < 6 ? 1 : n < 21 ? 8 : 10;
        EXPECT_EQ(want, got);
        for (uint32_t i = got; i < 16; ++i) EXPECT_EQ(0xEEEEEEEEu, out[i]);
    }
    // A first number that claims more bytes than there are.
    const uint8_t cut[] = {0x03, 0x01};
    uint32_t out = 5, got = 9;
    EXPECT_EQ(-8, sdc__decode(cut, 2, 4, 2, &out, 4, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(5u, out);
}

TEST(sdc_decode_limits, hostile_groups_are_bounded) {
    // A literal count of 2^31 - 1 with three numbers behind it, a run of
    // 2^31 - 1 with a capacity of 4, empty groups, and a 15-byte number.
    bytes lit = hex("10 7f ff ff ff 10 10 10");
    uint32_t out[8], got = 0;
    ASSERT_EQ(0, sdc__decode(lit.data(), uint32_t(lit.size()), 8, 2, out, 4, &got));
    EXPECT_EQ(1u, got);  // the group is not whole

    bytes run = hex("10 ff ff ff ff 10");
    ASSERT_EQ(0, sdc__decode(run.data(), uint32_t(run.size()), 4, 2, out, 4, &got));
    // The values are 1, 2, 3, 4. The run stops at the capacity and not at its count, which bounds
    // the work as well as the memory written.
    EXPECT_EQ(4u, got);
    EXPECT_EQ(4u, out[3]);

    bytes empty = hex("20 00 00 00 00 00 00 00 00 80 00 00 00 30 00 00 00 01 10");
    ASSERT_EQ(0, sdc__decode(empty.data(), uint32_t(empty.size()), 8, 2, out, 4, &got));
    // The stream starts with 2 and has two empty literal groups. The empty run adds no value, but
    // its number 30 must still be read past, or the last group would be read one byte too early.
    // That group then adds 1, which gives 3.
    EXPECT_EQ(2u, got);
    EXPECT_EQ(3u, out[1]);

    // Byte 7 lands at bit 60 (its low nibble counts); bytes 8 on add nothing.
    bytes wide = hex("1f 01 00 00 00 00 00 00 ff ff ff ff ff ff ff ff");
    uint64_t w = 0;
    uint32_t one = 0;
    ASSERT_EQ(0, sdc__decode(wide.data(), uint32_t(wide.size()), 1, 3, &w, 8, &one));
    EXPECT_EQ(1u, one);
    // The 01 lands at bit 4, above the nibble 1 from the first byte, which gives 0x11. Only four
    // bits of byte 7 fit in the value. Later bytes would need shifts of 68 and more, which are
    // undefined for 64 bits, so they have to be skipped.
    EXPECT_EQ(0x0000000000000011ull | (0xFull << 60), w);
}

TEST(sdc_errors, bad_arguments_and_text) {
    orvex_test::log_capture cap;
    uint32_t v[3] = {1, 2, 3};
    char text[64];
    uint32_t len = 111, cnt = 222;

    EXPECT_EQ(-1, sdc_encode(v, 3, 4, 2, 0, text, &len, &cnt));
    EXPECT_TRUE(cap.has({"] err: sdc_encode(  ) failed for param src/frameworks/lib/orvex/segvault/sdc:", "\r\n"}));
    EXPECT_EQ(-1, sdc_encode(v, 3, 4, 4, 64, text, &len, &cnt));
    EXPECT_EQ(-1, sdc_encode(v, 3, 4, -1, 64, text, &len, &cnt));
    EXPECT_EQ(-1, sdc_encode(v, 0, 4, 2, 64, text, &len, &cnt));
    EXPECT_EQ(-1, sdc_encode(v, 3, 0, 2, 64, text, &len, &cnt));
    EXPECT_EQ(-1, sdc_encode(nullptr, 3, 4, 2, 64, text, &len, &cnt));
    EXPECT_TRUE(cap.has({"err: sdc_encode(  ) failed when sdc__encode"}));
    // The first value alone does not fit the work area.
    uint64_t big = ~0ull;
    // All ones needs nine bytes and there are eight. sdc__encode reports this with -2, but the
    // public entry gives -1 for any failure of the packing step and keeps -2 for the text step.
    EXPECT_EQ(-1, sdc_encode(&big, 1, 8, 3, 8, text, &len, &cnt));
    // The packed bytes fit but their text does not.
    EXPECT_EQ(-2, sdc_encode(v, 3, 4, 2, 6, text, &len, &cnt));
    EXPECT_TRUE(cap.has({"err: sdc_encode(  ) failed when ardent64_encode()."}));
    // None of the failed calls above may have touched the two results, so they still hold the
    // values set at the start.
    EXPECT_EQ(111u, len);
    EXPECT_EQ(222u, cnt);

    uint32_t out[4] = {7, 7, 7, 7}, got = 5;
    EXPECT_EQ(-1, sdc_decode("AA==", 0, 4, 2, out, 4, &got));
    EXPECT_TRUE(cap.has({"err: sdc_decode(  ) failed for param"}));
    // The star is outside the alphabet, and in the next call three characters are no whole group
    // of four. Both fail in the text step, before any value is decoded, so got and out keep their
    // values.
    EXPECT_EQ(-2, sdc_decode("A*==", 4, 4, 2, out, 4, &got));
    EXPECT_EQ(-2, sdc_decode("AAA", 3, 4, 2, out, 4, &got));
    EXPECT_TRUE(cap.has({"err: sdc_decode(  ) failed when ardent64_decode()."}));
    EXPECT_EQ(5u, got);
    for (uint32_t x : out) EXPECT_EQ(7u, x);
    // The text is a valid stream of one zero value, so in these three calls the argument alone is
    // at fault: the width, the output pointer, then the stride.
    EXPECT_EQ(-1, sdc_decode("AA==", 4, 4, 4, out, 4, &got));
    EXPECT_EQ(-1, sdc_decode("AA==", 4, 4, 2, nullptr, 4, &got));
    EXPECT_EQ(-1, sdc_decode("AA==", 4, 4, 2, out, 0, &got));
    EXPECT_TRUE(cap.has({"err: sdc_decode(  ) failed when sdc__decode"}));
    // "Aw==" is the byte 03: a first number claiming three more bytes.
    got = 5;
    // sdc__decode gives -8 for such a cut first number, while the public entry turns it into -1.
    // Unlike the failures above, this one sets the count to 0.
    EXPECT_EQ(-1, sdc_decode("Aw==", 4, 4, 2, out, 4, &got));
    EXPECT_EQ(0u, got);
}

} // namespace
