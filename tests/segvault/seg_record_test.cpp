// Segment meta record and index entry: exact bytes, checks, placement.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <zlib.h>

#include "seg_decode.h"
#include "smss_internal.h"
#include "smss_seg_record.h"

namespace {

// The start time fits in 48 bits and the duration 0x01020304 fits in 32, so both record formats
// can return these values unchanged. Payload length 1000 is deliberately no multiple of 512, which
// makes the rounding of the span visible.
smss_seg_info sample_seg() {
    smss_seg_info s{};
    s.flags = 0xE0;
    s.data_type = 0x21;
    s.trigger = 0x05;
    s.trigger1 = 0x80;
    s.data_len = 1000;
    s.pos = 1024;
    s.start_time = 0x123456789ABCull;
    s.end_time = s.start_time + 0x01020304;
    for (int i = 0; i < 16; ++i) s.refer.pdata[i] = uint8_t(0xA0 + i);
    s.sid = 7;
    return s;
}

// Fills the owner bytewise with i * 3 + 1. As 3 is odd, no two of the 140 bytes are equal modulo
// 256, so a shifted or swapped piece cannot compare equal.
smss_cluster_owner sample_owner() {
    smss_cluster_owner o;
    auto *b = reinterpret_cast<uint8_t *>(&o);
    for (int i = 0; i < 140; ++i) b[i] = uint8_t(i * 3 + 1);
    return o;
}

// Compares field by field, so padding bytes don't count, and with EXPECT, so one run reports every
// differing field.
void expect_same(const smss_seg_info &a, const smss_seg_info &b) {
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.data_type, b.data_type);
    EXPECT_EQ(a.trigger, b.trigger);
    EXPECT_EQ(a.trigger1, b.trigger1);
    EXPECT_EQ(a.data_len, b.data_len);
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_EQ(a.end_time, b.end_time);
    EXPECT_EQ(0, std::memcmp(a.refer.pdata, b.refer.pdata, 16));
    EXPECT_EQ(a.sid, b.sid);
}

// Stores v most significant byte first. The caller must have sized b to at least at + 4, as
// operator[] checks no bounds.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// The meta record as its byte table gives it.
std::vector<uint8_t> expected_meta(uint32_t S, const smss_seg_info &s, uint8_t gen,
                                   const smss_cluster_owner &o) {
    std::vector<uint8_t> b(192, 0);
    b[0] = 0x6D, b[1] = 0x67, b[2] = 0x65, b[3] = 0x73;
    // The span is the header sector plus the payload rounded up to 512. With S = 512 and length
    // 1000 that is 512 + 1024 = 1536. The sum is 32 bits wide here, so this helper suits small
    // lengths only.
    put32(b, 4, S + (s.data_len + 511) / 512 * 512);
    b[12] = 2;
    b[13] = s.flags;
    b[14] = s.data_type;
    b[15] = s.trigger;
    put32(b, 16, S);
    put32(b, 20, s.data_len);
    b[24] = gen;
    b[25] = s.trigger1;
    // Six bytes, high byte first: i = 0 shifts by 40 and gives 0x12 for the sample time, i = 5
    // shifts by 0 and gives 0xBC.
    for (int i = 0; i < 6; ++i) b[26 + i] = uint8_t(s.start_time >> (40 - 8 * i));
    put32(b, 32, uint32_t(s.end_time - s.start_time));
    // The owner is stored in two pieces, 12 bytes at 36 and the other 128 at 64, with the 16 refer
    // bytes between them at 48..63.
    std::memcpy(&b[36], &o, 12);
    std::memcpy(&b[48], s.refer.pdata, 16);
    std::memcpy(&b[64], reinterpret_cast<const uint8_t *>(&o) + 12, 128);
    // The sum skips its own field at 8..11 and chains over bytes 0..7 and 12..191. It has to come
    // last, once all the covered bytes are final.
    uLong c = crc32(crc32(0L, b.data(), 8), b.data() + 12, 180);
    put32(b, 8, uint32_t(c));
    return b;
}

// Unlike the meta record, the entry holds the segment's position, and its sum sits in front,
// covering the 40 bytes behind it. Byte 27 stays zero and is covered too.
std::vector<uint8_t> expected_index(const smss_seg_info &s, uint8_t gen) {
    std::vector<uint8_t> b(44, 0);
    put32(b, 4, s.pos);
    put32(b, 8, s.data_len);
    b[12] = s.flags;
    b[13] = s.data_type;
    b[14] = s.trigger;
    b[15] = gen;
    put32(b, 16, uint32_t(s.end_time - s.start_time));
    for (int i = 0; i < 6; ++i) b[20 + i] = uint8_t(s.start_time >> (40 - 8 * i));
    b[26] = s.trigger1;
    std::memcpy(&b[28], s.refer.pdata, 16);
    put32(b, 0, uint32_t(crc32(0L, b.data() + 4, 40)));
    return b;
}

TEST(seg_record, meta_bytes_for_both_sector_sizes) {
    for (uint32_t S : {512u, 4096u}) {
        SCOPED_TRACE(S);
        smss_seg_info s = sample_seg();
        smss_cluster_owner o = sample_owner();
        // The 0xCC fill makes a byte the encoder fails to write show up in the comparison.
        std::vector<uint8_t> got(192, 0xCC);
        smss__seg_meta_encode(got.data(), S, s, 0x2A, o);
        EXPECT_EQ(expected_meta(S, s, 0x2A, o), got);

        smss__seg_meta_rec r{};
        ASSERT_TRUE(smss__seg_meta_decode(got.data(), 192, &r));
        EXPECT_EQ(S + 1024, r.span);
        EXPECT_EQ(S, r.head_len);
        smss_seg_info back{};
        // Position and id are passed in because the record stores neither.
        smss__seg_info_from_meta(r, s.pos, s.sid, &back);
        expect_same(s, back);
        EXPECT_EQ(0, std::memcmp(&o, r.owner, 140));

        // A second decoder must accept the same bytes, so encoder and decoder cannot agree on a
        // wrong layout unnoticed.
        auto d = segvault_test::decode_seg_meta(got.data());
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(0x2A, d.segment_NO);
    }
}

TEST(seg_record, index_bytes) {
    smss_seg_info s = sample_seg();
    std::vector<uint8_t> got(44, 0xCC);
    smss__seg_index_encode(got.data(), s, 0xFD);
    EXPECT_EQ(expected_index(s, 0xFD), got);
    smss__seg_index_rec r{};
    ASSERT_TRUE(smss__seg_index_decode(got.data(), 44, &r));
    EXPECT_EQ(0xFD, r.segment_NO);
    smss_seg_info back{};
    // Only the id has to be supplied here; the position comes out of the entry.
    smss__seg_info_from_index(r, s.sid, &back);
    expect_same(s, back);
    EXPECT_TRUE(segvault_test::decode_seg_index(got.data()).ok);
}

TEST(seg_record, spans_round_the_payload_to_512) {
    struct row {
        uint32_t S, len;
        uint64_t span;
    };
    // The payload rounds to 512 whatever S is: 4096 + 512 = 4608 for one byte. The largest length
    // rounds up to 2^32, so the span needs 64 bits.
    for (row r : {row{512, 1, 1024}, row{512, 512, 1024}, row{512, 513, 1536},
                  row{4096, 1, 4608}, row{512, 0xFFFFFFFFu, 512 + 0x100000000ull}}) {
        EXPECT_EQ(r.span, smss__seg_span(r.S, r.len)) << r.len;
    }
    // Rounding near 2^32 must not wrap to a small number.
    EXPECT_EQ(0x100000000ull + 512 + 44, smss__seg_take(512, 0xFFFFFFFFu));
    // Index entries grow down from the cluster's end, 44 bytes each: entry 0 starts at C - 44, and
    // entry 1 of cluster 2 at 3C - 88.
    EXPECT_EQ(1048576ull - 44, smss__seg_index_off(1048576, 0));
    EXPECT_EQ(3ull * 1048576 - 88, smss__seg_index_dev_pos(2, 1048576, 1));
}

// Times keep 48 bits and durations 32: what comes back from the device.
TEST(seg_record, times_are_cut_to_their_stored_widths) {
    smss_seg_info s = sample_seg();
    // The low 48 bits of this start are 0x10 and the low 32 bits of the duration are 5. The end is
    // rebuilt from the two cut values, hence 0x15.
    s.start_time = 0xABCD000000000010ull;
    s.end_time = s.start_time + 0x100000005ull;
    uint8_t m[192], x[44];
    smss__seg_meta_encode(m, 512, s, 1, sample_owner());
    smss__seg_index_encode(x, s, 1);
    smss__seg_meta_rec mr{};
    smss__seg_index_rec xr{};
    ASSERT_TRUE(smss__seg_meta_decode(m, 192, &mr));
    ASSERT_TRUE(smss__seg_index_decode(x, 44, &xr));
    smss_seg_info a{}, b{};
    smss__seg_info_from_meta(mr, s.pos, 0, &a);
    smss__seg_info_from_index(xr, 0, &b);
    for (auto *r : {&a, &b}) {
        EXPECT_EQ(0x10ull, r->start_time);
        EXPECT_EQ(0x15ull, r->end_time);
    }
}

TEST(seg_record, meta_checks) {
    smss_seg_info s = sample_seg();
    uint8_t good[192];
    smss__seg_meta_encode(good, 512, s, 3, sample_owner());
    smss__seg_meta_rec r{};
    EXPECT_FALSE(smss__seg_meta_decode(good, 191, &r));  // short read

    uint8_t bad[192];
    std::memcpy(bad, good, 192);
    bad[100] ^= 1;  // inside the owner tail, covered for kind 2
    EXPECT_FALSE(smss__seg_meta_decode(bad, 192, &r));

    // Kind 1: bytes 64..191 are outside the sum and come back as zero owner tail.
    std::memcpy(bad, good, 192);
    // The kind byte lies inside the sum, so it must be set before the sum is computed.
    bad[12] = 1;
    std::memset(bad + 64, 0x5A, 128);
    // Covers bytes 0..7 and 12..63, 60 bytes in all.
    uint32_t c = uint32_t(crc32(crc32(0L, bad, 8), bad + 12, 52));
    bad[8] = uint8_t(c >> 24), bad[9] = uint8_t(c >> 16), bad[10] = uint8_t(c >> 8), bad[11] = uint8_t(c);
    ASSERT_TRUE(smss__seg_meta_decode(bad, 192, &r));
    // owner[12] is the first byte taken from offset 64; the 0x5A filler would show here if the
    // tail were copied.
    EXPECT_EQ(0, r.owner[12]);
    EXPECT_TRUE(segvault_test::decode_seg_meta(bad).ok);

    // Wrong magic with a matching sum; span 0 with a matching sum.
    auto resum = [](uint8_t *b) {
        uint32_t k = uint32_t(crc32(crc32(0L, b, 8), b + 12, 180));
        b[8] = uint8_t(k >> 24), b[9] = uint8_t(k >> 16), b[10] = uint8_t(k >> 8), b[11] = uint8_t(k);
    };
    std::memcpy(bad, good, 192);
    bad[0] = 0x73;
    // Without a fresh sum the decoder could refuse the record for its checksum, and the magic
    // check would go untested.
    resum(bad);
    EXPECT_FALSE(smss__seg_meta_decode(bad, 192, &r));
    std::memcpy(bad, good, 192);
    std::memset(bad + 4, 0, 4);
    resum(bad);
    EXPECT_FALSE(smss__seg_meta_decode(bad, 192, &r));
}

TEST(seg_record, index_checks) {
    smss_seg_info s = sample_seg();
    uint8_t x[44];
    smss__seg_index_encode(x, s, 3);
    smss__seg_index_rec r{};
    EXPECT_FALSE(smss__seg_index_decode(x, 43, &r));
    x[30] ^= 0x40;
    EXPECT_FALSE(smss__seg_index_decode(x, 44, &r));
    // data_len 0 with a matching sum is an empty slot.
    s.data_len = 0;
    // Encoding again gives the entry a correct sum, so the refusal can only come from the zero
    // length.
    smss__seg_index_encode(x, s, 3);
    EXPECT_FALSE(smss__seg_index_decode(x, 44, &r));
    // A slot that was never written (0xFF) is not valid either.
    std::memset(x, 0xFF, 44);
    EXPECT_FALSE(smss__seg_index_decode(x, 44, &r));
}

// A segment fits if pos is at least 1024 and pos + S + len + 44 * (sid + 1) is at most C.
TEST(seg_record, placement_bounds) {
    const uint32_t S = 512, C = 1048576;
    struct row {
        uint32_t sid, pos, len;
        bool ok;
    };
    // The third row ends exactly at C - 44 with a length that is no multiple of 512, so the raw
    // length counts here, not the rounded one. For sid C / 44 = 23831 the table would need 23832 *
    // 44 = 1048608 bytes, more than C. With sid 0xFFFFFFFF, sid + 1 would wrap to 0 in 32 bits.
    const row rows[] = {
        {0, 1024, 1, true},
        {0, 1023, 1, false},                       // inside the cluster's own records
        {0, 1024, C - 1024 - 512 - 44, true},      // up to its own index entry
        {0, 1024, C - 1024 - 512 - 43, false},
        {1, 1024, C - 1024 - 512 - 88, true},
        {1, 1024, C - 1024 - 512 - 87, false},
        {0, 0xFFFFFE00u, 0xFFFFFFFFu, false},      // sums beyond 32 bits
        {C / 44, 1024, 1, false},                  // no room for the index table
        {0xFFFFFFFFu, 1024, 1, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.ok, smss__seg_place_ok(S, C, r.sid, r.pos, r.len))
            << r.sid << " " << r.pos << " " << r.len;
}

} // namespace
