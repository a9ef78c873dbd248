// NAL splitting and emulation prevention on hand-made byte strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "esparse.h"
#include "log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Owns one list from the splitter and destroys it when the scope ends, also when a failed ASSERT
// leaves the test early. p may stay null, which destroy accepts. count starts at 0xDEAD, so a
// create call that leaves it unwritten cannot pass for one that reported zero units.
struct nal_list {
    mfmt_video_h264_nal *p = nullptr;
    uint32_t count = 0xDEAD;
    ~nal_list() { mfmt_video_h264_nal_list_destroy(p); }
};

bytes unit(const mfmt_video_h264_nal &n) { return bytes(n.data, n.data + n.len); }

// ---- get_nal ---------------------------------------------------------

TEST(H264GetNal, FindsFirstUnit) {
    struct row {
        const char *what;
        bytes in;
        size_t offset; // of the result inside in
        // -1 means that no start code follows, so the unit takes the rest of the buffer. 0 is a
        // real result, the empty unit between two adjacent start codes.
        int32_t len;
        uint32_t ep;
    };
    // In the row with two 03s the unit begins at offset 3 and holds 65 00 00 03 00 00 03 01, eight
    // bytes, with the closing start code right behind it. Trimming stops at a counted 03: 65 00 00
    // 03 00 before 00 00 01 has length 4.
    const row rows[] = {
        {"4-byte start code, next 3-byte", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, 4, 2, 0},
        {"unit runs to the end", {0, 0, 1, 0x65, 0xAA, 0xBB}, 3, -1, 0},
        {"no start code", {0x65, 0xAA, 0xBB, 0xCC}, 0, -1, 0},
        {"trailing zeros trimmed", {0, 0, 1, 0x41, 0x11, 0, 0, 0, 0, 1, 0x41}, 3, 2, 0},
        {"empty unit", {0, 0, 1, 0, 0, 1, 0x41}, 3, 0, 0},
        {"03 counted, zeros after it trimmed to it", {0, 0, 1, 0x65, 0, 0, 3, 0, 0, 0, 1, 0x41}, 3, 4, 1},
        {"00 00 03 00 00 03: both counted", {0, 0, 1, 0x65, 0, 0, 3, 0, 0, 3, 1, 0, 0, 1}, 3, 8, 2},
        {"unit ending in 00 00 03 before a 3-byte start code",
         {0, 0, 1, 0x65, 0x11, 0, 0, 3, 0, 0, 1, 0x41}, 3, 5, 1},
        {"03s before the start code are not the unit's", {0, 0, 3, 1, 0, 0, 1, 0x65, 0x22}, 7, -1, 0},
        {"03 as the last byte is not counted", {0, 0, 1, 0x65, 0, 0, 3}, 3, -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Neither 77 nor 99 is an expected value in the table, so an output the call leaves
        // untouched fails the comparison.
        int32_t len = 77;
        uint32_t ep = 99;
        const uint8_t *p = mfmt_video_h264_get_nal(r.in.data(), static_cast<uint32_t>(r.in.size()), &len, &ep);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p - r.in.data(), static_cast<ptrdiff_t>(r.offset));
        EXPECT_EQ(len, r.len);
        EXPECT_EQ(ep, r.ep);
    }
}

TEST(H264GetNal, InvalidArgumentsAreLogged) {
    orvex_test::log_capture cap;
    const uint8_t b[4] = {0, 0, 1, 0x65};
    int32_t len = 0;
    EXPECT_EQ(mfmt_video_h264_get_nal(nullptr, 4, &len, nullptr), nullptr);
    EXPECT_EQ(mfmt_video_h264_get_nal(b, 2, &len, nullptr), nullptr);
    EXPECT_EQ(mfmt_video_h264_get_nal(b, 4, nullptr, nullptr), nullptr);
    EXPECT_EQ(cap.count(), 3u);
    EXPECT_TRUE(cap.has({"err: mfmt_video_h264_get_nal() failed with invalid param. "
                         "src/frameworks/lib/orvex/esparse/video_h264:",
                         "\r\n"}));
    // ep_count is optional.
    EXPECT_EQ(mfmt_video_h264_get_nal(b, 4, &len, nullptr), b + 3);
}

// ---- Annex B lists ---------------------------------------------------

TEST(H264NalList, SplitsStreams) {
    struct row {
        const char *what;
        bytes in;
        std::vector<bytes> units;
        std::vector<uint32_t> ep;
    };
    // In the row on 03 counts the first unit holds three 00 00 03 groups and the second holds one,
    // so {3, 1} also shows that counting restarts with each unit.
    const row rows[] = {
        {"empty unit at the end makes no entry", {0, 0, 1, 0xAA, 0, 0, 1}, {{0xAA}}, {0}},
        {"3- and 4-byte start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
         {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}},
         {0, 0, 0}},
        {"trailing zeros before a start code", {0, 0, 1, 0x41, 0x11, 0, 0, 0, 0, 0, 1, 0x41, 0x22},
         {{0x41, 0x11}, {0x41, 0x22}}, {0, 0}},
        {"empty units in the middle", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}, {0}},
        {"per-unit 03 counts",
         {0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 2, 0, 0, 1, 0x41, 0, 0, 3, 3},
         {{0x65, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 2}, {0x41, 0, 0, 3, 3}},
         {3, 1}},
        {"unit ending in 00 00 03, then a 3-byte start code",
         {0, 0, 1, 0x65, 0x11, 0, 0, 3, 0, 0, 1, 0x41, 0x22},
         {{0x65, 0x11, 0, 0, 3}, {0x41, 0x22}},
         {1, 0}},
        {"no start code: one unit", {0x65, 0x01, 0x02}, {{0x65, 0x01, 0x02}}, {0}},
        {"bytes before the first start code are dropped", {0xAA, 0xBB, 0, 0, 1, 0x65}, {{0x65}}, {0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        nal_list l;
        l.p = mfmt_video_h264_nal_list_create(r.in.data(), static_cast<uint32_t>(r.in.size()), &l.count);
        // This has to be an ASSERT, because the loop below indexes r.units and r.ep with the
        // list's own count and would run past them on a mismatch.
        ASSERT_EQ(l.count, r.units.size());
        ASSERT_NE(l.p, nullptr);
        for (uint32_t i = 0; i < l.count; ++i) {
            EXPECT_EQ(unit(l.p[i]), r.units[i]) << "unit " << i;
            EXPECT_EQ(l.p[i].ep_count, r.ep[i]) << "unit " << i;
            // Entries point into the input and hold no copy of it, so the input must outlive the
            // list. The two bounds check that the unit lies wholly inside.
            EXPECT_GE(l.p[i].data, r.in.data());
            EXPECT_LE(l.p[i].data + l.p[i].len, r.in.data() + r.in.size());
        }
    }
}

TEST(H264NalList, NoUnitAndInvalidArguments) {
    orvex_test::log_capture cap;
    // A 3-byte start code, then 00 00 00 01 as a 4-byte one, so both units are empty. This is
    // valid input with nothing to list: null, count 0 and no message, unlike the refusals below.
    const bytes zeros = {0, 0, 1, 0, 0, 0, 1};
    nal_list a;
    a.p = mfmt_video_h264_nal_list_create(zeros.data(), static_cast<uint32_t>(zeros.size()), &a.count);
    EXPECT_EQ(a.p, nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(cap.count(), 0u);

    uint32_t count = 5;
    EXPECT_EQ(mfmt_video_h264_nal_list_create(nullptr, 3, &count), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create(zeros.data(), 0, &count), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create(zeros.data(), 3, nullptr), nullptr);
    EXPECT_TRUE(cap.has({"err: mfmt_video_h264_nal_list_create() failed with invalid param. "
                         "src/frameworks/lib/orvex/esparse/video_h264:"}));
    cap.clear();
    // Two bytes are too short for the scan itself.
    EXPECT_EQ(mfmt_video_h264_nal_list_create(zeros.data(), 2, &count), nullptr);
    EXPECT_TRUE(cap.has({"err: mfmt_video_h264_get_nal() failed with invalid param."}));
    // The nal_list destructor relies on this, since p is null after a refused or empty create.
    EXPECT_EQ(mfmt_video_h264_nal_list_destroy(nullptr), 0);
}

// The splitter's fast search must agree with a plain byte-by-byte reading
// of the same rules on streams dense in zeros, 01s and 03s.
std::vector<std::pair<bytes, uint32_t>> reference_split(const bytes &b) {
    std::vector<std::pair<bytes, uint32_t>> out;
    const size_t n = b.size();
    // Each outer pass looks for one start code from pos on, then for the one that closes the unit.
    // pos grows on each pass: a found start lies at least 3 past it, and a pass without one
    // consumes the rest.
    size_t pos = 0;
    while (pos < n) {
        // 0 can stand for "no start code yet", because a real start is i + 3 and so at least 3.
        // limit bounds how far trailing zeros are trimmed.
        size_t start = 0, limit = 0, i = pos;
        uint32_t ep = 0;
        long long found = -1;
        while (i + 3 <= n) {
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                if (!start) {
                    // A 03 counted before the start code belongs to no unit, so the count begins
                    // again here.
                    start = limit = i + 3;
                    ep = 0;
                    i += 3;
                    continue;
                }
                // i is the first match of 00 00 01, so surplus zeros before it, such as the first
                // byte of a 4-byte start code, still have to be walked back over. For 00 00 01 41
                // 11 00 00 00 00 01 the match is at 7, e goes down to 5 and the length is 5 - 3 =
                // 2.
                size_t e = i;
                while (e >= limit && b[e - 1] == 0) --e;
                found = static_cast<long long>(e - start);
                break;
            }
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 3) {
                // A 03 counts when another byte follows it. With limit at i + 4 the walk back ends
                // no lower than i + 3, just behind the 03, which therefore stays in the unit.
                if (i + 4 <= n) {
                    limit = i + 4;
                    ++ep;
                }
                i += 3;
                continue;
            }
            ++i;
        }
        // Without a start code the unit is everything from pos on, which is how a plain payload
        // becomes one entry. Otherwise the bytes between pos and start are dropped.
        const size_t at = start ? start : pos;
        const size_t len = found < 0 ? n - at : static_cast<size_t>(found);
        if (len) out.push_back({bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len)), ep});
        // pos stops before the closing start code, so the next pass finds that code again as its
        // opening one. In 00 00 01 AA 00 00 01 pos becomes 4, then 7 after an empty unit, and the
        // loop ends.
        pos = at + len;
    }
    return out;
}

TEST(H264NalList, AgreesWithByteByByteReading) {
    // The fixed seed repeats the same streams on each run, so the round number in a failure
    // message is enough to find the input again.
    std::mt19937 rng(7);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 3, 0x65, 0xFF};
    for (int round = 0; round < 400; ++round) {
        // Lengths run from 3 to 302. Shorter input is refused by the scan and would not match the
        // reference.
        bytes b(3 + rng() % 300);
        // Long plain runs let the vector search skip; dense runs stress the rules.
        const bool sparse = round % 2;
        // In sparse rounds about seven bytes in eight lie between 4 and 253 and cannot be part of
        // a start code or a 00 00 03 group.
        for (auto &x : b)
            x = sparse && rng() % 8 ? static_cast<uint8_t>(4 + rng() % 250) : alphabet[rng() % 8];
        const auto want = reference_split(b);
        nal_list l;
        l.p = mfmt_video_h264_nal_list_create(b.data(), static_cast<uint32_t>(b.size()), &l.count);
        ASSERT_EQ(l.count, want.size()) << "round " << round;
        for (uint32_t i = 0; i < l.count; ++i) {
            ASSERT_EQ(unit(l.p[i]), want[i].first) << "round " << round << " unit " << i;
            ASSERT_EQ(l.p[i].ep_count, want[i].second) << "round " << round << " unit " << i;
        }
    }
}

TEST(H264NalList, ManyUnitsGrowTheArray) {
    bytes b;
    for (int i = 0; i < 1000; ++i) {
        // The last two bytes hold the low seven bits of i and the bits above them. With 0x80 set,
        // neither can be 0, 1 or 3, so no accidental start code or 00 00 03 arises; i = 200 gives
        // C8 81.
        const uint8_t u[] = {0, 0, 0, 1, 0x41, static_cast<uint8_t>(0x80 | (i & 0x7F)), static_cast<uint8_t>(0x80 | (i >> 7))};
        b.insert(b.end(), u, u + sizeof u);
    }
    nal_list l;
    l.p = mfmt_video_h264_nal_list_create(b.data(), static_cast<uint32_t>(b.size()), &l.count);
    ASSERT_EQ(l.count, 1000u);
    for (uint32_t i = 0; i < l.count; ++i) {
        ASSERT_EQ(l.p[i].len, 3u);
        // A unit takes 7 bytes, 4 of start code and 3 of payload, so unit 2 begins at 18.
        ASSERT_EQ(l.p[i].data, b.data() + 7 * i + 4);
    }
}

// ---- length-prefixed lists -------------------------------------------

TEST(H264NalList2, SplitsLengthPrefixedData) {
    struct row {
        const char *what;
        bytes in;
        std::vector<bytes> units;
        bool overflow;
    };
    // The prefix is 4 bytes, most significant first. In the row near 4 GiB the payload would begin
    // at 9, and 9 + FFFFFFFC is 5 in 32 bits, less than the 10 bytes of input, so a wrapped sum
    // would look valid.
    const row rows[] = {
        {"zero length makes no entry", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 1, 0xCC},
         {{0xAA, 0xBB}, {0xCC}}, false},
        {"fewer than 4 bytes after the last unit are ignored", {0, 0, 0, 1, 0xAA, 0, 0, 0}, {{0xAA}}, false},
        {"prefix past the end stops the list", {0, 0, 0, 1, 0xAA, 0, 0, 0, 5, 0xBB}, {{0xAA}}, true},
        {"first prefix past the end", {0, 0, 0, 5, 0xAA}, {}, true},
        {"prefix near 4 GiB does not wrap", {0, 0, 0, 1, 0xAA, 0xFF, 0xFF, 0xFF, 0xFC, 0xBB}, {{0xAA}}, true},
        {"all-ones prefix", {0xFF, 0xFF, 0xFF, 0xFF, 0xBB}, {}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        orvex_test::log_capture cap;
        nal_list l;
        l.p = mfmt_video_h264_nal_list_create2(r.in.data(), static_cast<uint32_t>(r.in.size()), &l.count);
        ASSERT_EQ(l.count, r.units.size());
        EXPECT_EQ(l.p == nullptr, r.units.empty());
        for (uint32_t i = 0; i < l.count; ++i) {
            EXPECT_EQ(unit(l.p[i]), r.units[i]);
            EXPECT_EQ(l.p[i].ep_count, 0u);
        }
        // Comparing with r.overflow checks both ways: the message must appear for a bad prefix and
        // must be absent otherwise, also for the leftover bytes in the second row.
        EXPECT_EQ(cap.has({"err: mfmt_video_h264_nal_list_create2() meet a overflow nal. "
                           "src/frameworks/lib/orvex/esparse/video_h264:"}),
                  r.overflow);
    }
}

TEST(H264NalList2, InvalidArguments) {
    orvex_test::log_capture cap;
    const uint8_t b[4] = {0, 0, 0, 0};
    uint32_t count = 3;
    EXPECT_EQ(mfmt_video_h264_nal_list_create2(nullptr, 4, &count), nullptr);
    // Three bytes cannot hold one prefix, so this is an error, while three bytes left over after a
    // unit are just ignored.
    EXPECT_EQ(mfmt_video_h264_nal_list_create2(b, 3, &count), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create2(b, 4, nullptr), nullptr);
    EXPECT_EQ(cap.count(), 3u);
    EXPECT_TRUE(cap.has({"err: mfmt_video_h264_nal_list_create2() failed with invalid param."}));
}

// ---- emulation prevention --------------------------------------------

int32_t to_raw(const bytes &in, bytes &out, uint32_t cap, uint32_t *zero_run = nullptr) {
    // The vector is exactly cap bytes long, so a write beyond the stated room leaves it. A byte
    // that is counted but not written shows up as 0xEE.
    out.assign(cap, 0xEE);
    const int32_t n = mfmt_video_h264_nal_to_raw(in.data(), static_cast<uint32_t>(in.size()), out.data(), cap, zero_run);
    if (n >= 0) out.resize(static_cast<size_t>(n));
    return n;
}

int32_t to_nal(const bytes &in, bytes &out, uint32_t cap) {
    out.assign(cap, 0xEE);
    const int32_t n = mfmt_video_h264_raw_to_nal(in.data(), static_cast<uint32_t>(in.size()), out.data(), cap);
    if (n >= 0) out.resize(static_cast<size_t>(n));
    return n;
}

TEST(H264EmulationPrevention, ConvertsBothWays) {
    struct row {
        bytes nal, raw;
    };
    // Escaping puts a 03 before a byte of 3 or less that follows two zeros, and the zero run then
    // starts again: raw 00 00 00 00 02 becomes 00 00 03 00 00 03 02. Two zeros at the end get no
    // 03, as no byte follows them.
    const row rows[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 0, 0, 3, 2}, {0, 0, 0, 0, 2}},
        {{0x65, 0, 0, 3, 3, 0, 0, 5}, {0x65, 0, 0, 3, 0, 0, 5}},
        {{0, 0, 5}, {0, 0, 5}},
        {{0, 0}, {0, 0}},
        {{0x11, 0, 0x22}, {0x11, 0, 0x22}},
        {{0, 0, 3, 0, 0, 3, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.nal));
        bytes out;
        // Exact room succeeds, one byte short gives -2.
        EXPECT_EQ(to_raw(r.nal, out, static_cast<uint32_t>(r.raw.size())), static_cast<int32_t>(r.raw.size()));
        EXPECT_EQ(out, r.raw);
        EXPECT_EQ(to_nal(r.raw, out, static_cast<uint32_t>(r.nal.size())), static_cast<int32_t>(r.nal.size()));
        EXPECT_EQ(out, r.nal);
        orvex_test::log_capture cap;
        // The shortest raw side has 2 bytes, so the room is still at least 1 here and the failure
        // is due to the missing byte alone.
        EXPECT_EQ(to_raw(r.nal, out, static_cast<uint32_t>(r.raw.size() - 1)), -2);
        EXPECT_EQ(to_nal(r.raw, out, static_cast<uint32_t>(r.nal.size() - 1)), -2);
        EXPECT_EQ(cap.count(), 2u);
        EXPECT_TRUE(cap.has({"err: mfmt_video_h264_nal_convert_to_raw() buffer overflow. "
                             "src/frameworks/lib/orvex/esparse/video_h264:"}));
    }
}

TEST(H264EmulationPrevention, InvalidArguments) {
    orvex_test::log_capture cap;
    uint8_t b[4] = {1, 2, 3, 4}, d[4];
    EXPECT_EQ(mfmt_video_h264_nal_to_raw(nullptr, 4, d, 4, nullptr), -1);
    EXPECT_EQ(mfmt_video_h264_nal_to_raw(b, 4, nullptr, 4, nullptr), -1);
    EXPECT_EQ(mfmt_video_h264_nal_to_raw(b, 0, d, 4, nullptr), -1);
    EXPECT_EQ(mfmt_video_h264_raw_to_nal(nullptr, 4, d, 4), -1);
    EXPECT_EQ(mfmt_video_h264_raw_to_nal(b, 4, nullptr, 4), -1);
    EXPECT_EQ(mfmt_video_h264_raw_to_nal(b, 0, d, 4), -1);
    EXPECT_EQ(cap.count(), 6u);
    EXPECT_TRUE(cap.has({"err: mfmt_video_h264_nal_convert_to_raw() failed with invalid param."}));
    // No room with valid pointers counts as an overflow, not as a bad parameter, hence -2 and not
    // -1.
    EXPECT_EQ(mfmt_video_h264_nal_to_raw(b, 4, d, 0, nullptr), -2);
}

TEST(H264EmulationPrevention, RoundTripsRandomPayloads) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        bytes raw(1 + rng() % 64);
        for (auto &x : raw) x = static_cast<uint8_t>(rng() % 3 ? rng() % 4 : rng());
        bytes nal, back;
        // All zeros are the worst case, with one 03 before every second byte from the third on: 64
        // zeros need 31 of them, 95 bytes in all, and the room is 64 * 3 / 2 + 2 = 98.
        ASSERT_GE(to_nal(raw, nal, static_cast<uint32_t>(raw.size() * 3 / 2 + 2)), 0);
        // No 00 00 x with x <= 3 survives inside the unit.
        for (size_t i = 0; i + 2 < nal.size(); ++i)
            ASSERT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) << round;
        ASSERT_EQ(to_raw(nal, back, static_cast<uint32_t>(nal.size())), static_cast<int32_t>(raw.size()));
        ASSERT_EQ(back, raw) << round;
    }
}

// Converting a unit piece by piece, carrying zero_run, gives the bytes of
// one whole conversion wherever the unit is cut.
TEST(H264EmulationPrevention, PiecewiseEqualsWhole) {
    const bytes nal = {0x65, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 0x7F, 0, 0, 3, 3, 0, 0, 2};
    bytes whole;
    ASSERT_GT(to_raw(nal, whole, 64), 0);
    for (size_t cut = 1; cut < nal.size(); ++cut) {
        // cut2 may equal the size, which leaves the third piece empty and so covers cuts into two
        // pieces as well.
        for (size_t cut2 = cut + 1; cut2 <= nal.size(); ++cut2) {
            SCOPED_TRACE("cuts " + std::to_string(cut) + " " + std::to_string(cut2));
            // Starts at 0 for each pair of cuts and then passes through the pieces in order. With
            // a cut at 3 the first piece is 65 00 00 and the next begins with 03, which can be
            // recognised as an escape just from the carried value.
            uint32_t z = 0;
            bytes out, piece;
            const size_t cuts[] = {0, cut, cut2, nal.size()};
            for (int k = 0; k < 3; ++k) {
                // An empty piece has to be skipped, because a length of 0 returns -1.
                if (cuts[k] == cuts[k + 1]) continue;
                const bytes in(nal.begin() + static_cast<long>(cuts[k]), nal.begin() + static_cast<long>(cuts[k + 1]));
                ASSERT_GE(to_raw(in, piece, 64, &z), 0);
                out.insert(out.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(out, whole);
        }
    }
}

} // namespace
