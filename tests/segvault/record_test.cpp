// On-device store and cluster records: golden bytes and acceptance rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "smss_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores the low n bytes of v with the highest first and drops the rest, which is how a 64-bit
// time fits a six-byte field.
void be(bytes &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}
// CRC as the byte tables define it, straight from zlib.
void seal(bytes &b, size_t tail) {
    // The sum covers bytes 0..7 and then tail bytes from 12 on, leaving out its own place at
    // 8..11. For a whole record tail is the length less 12, as in 156 - 12 = 144. Call it after
    // the last field is set, since a later change makes the sum stale.
    uLong c = crc32(0L, b.data(), 8);
    if (tail) c = crc32(c, b.data() + 12, uInt(tail));
    be(b, 8, c, 4);
}
// The values run from 0x30 to 0xBB without a repeat, so a byte copied to the wrong place is
// noticed.
bytes owner_bytes() {
    bytes o(140);
    for (size_t i = 0; i < o.size(); ++i) o[i] = uint8_t(0x30 + i);
    return o;
}

const uint64_t kT1 = 0xFFFF123456789ABCull; // needs more than 48 bits
const uint64_t kT2 = 0x0000FEDCBA987654ull;

// The parameter is the sector size, which the records carry in their size word. The expected bytes
// are built by hand with be and seal, so an encoder mistake cannot hide in a matching decoder.
class RecordGolden : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RecordGolden, ClusterHead) {
    uint8_t out[12];
    smss__cluster_head_encode(out, SMSS__MAGIC_BOOT, 0x00100000);
    bytes e = {0x74, 0x6F, 0x6F, 0x62, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0};
    seal(e, 0);
    EXPECT_EQ(bytes(out, out + 12), e);
    smss__cluster_head_encode(out, SMSS__MAGIC_CLUS, 0x00100000);
    // The sum covers the magic as well, so the expected bytes are sealed again after the change.
    e[0] = 0x73, e[1] = 0x75, e[2] = 0x6C, e[3] = 0x63;
    seal(e, 0);
    EXPECT_EQ(bytes(out, out + 12), e);
}

TEST_P(RecordGolden, ClusterMeta) {
    const uint32_t S = GetParam();
    smss__cluster_meta_rec r{};
    r.version = 2;
    r.state = 'b';
    r.segment_NO = 7;
    bytes o = owner_bytes();
    std::memcpy(r.owner, o.data(), 140);
    uint8_t out[156];
    smss__cluster_meta_encode(out, S, r);

    bytes e(156, 0);
    e[0] = 0x65, e[1] = 0x6D, e[2] = 0x6C, e[3] = 0x63;
    // This record stores the sector size less its 12-byte head, unlike the stat, store and index
    // records, which store S itself: 512 gives 500 or 0x01F4, and 4096 gives 4084 or 0x0FF4. That
    // is why the last byte is 0xF4 for both.
    be(e, 4, S - 12, 4);
    e[12] = 2, e[13] = 0x62, e[14] = 7;
    // The owner lies in one piece at 16..155. It is copied in two steps because a version 1 sum
    // ends after the first 12 bytes, at 27.
    std::copy(o.begin(), o.begin() + 12, e.begin() + 16);
    std::copy(o.begin() + 12, o.end(), e.begin() + 28);
    seal(e, 144);
    EXPECT_EQ(bytes(out, out + 156), e);
    // The size word in plain bytes, for both sector sizes.
    EXPECT_EQ(out[6], S == 512 ? 0x01 : 0x0F);
    EXPECT_EQ(out[7], 0xF4);
}

TEST_P(RecordGolden, ClusterStat) {
    const uint32_t S = GetParam();
    smss__cluster_stat_rec r{0x82, 1, 0xFF, 0x000FFC00, kT1, kT2, 0x01020304, 0x0A0B0C0D};
    uint8_t out[40];
    smss__cluster_stat_encode(out, S, r);
    bytes e(40, 0);
    e[0] = 0x74, e[1] = 0x61, e[2] = 0x74, e[3] = 0x73;
    be(e, 4, S, 4);
    e[12] = 0x82, e[13] = 1, e[14] = 0xFF;
    be(e, 16, 0x000FFC00, 4);
    // The leading 0xFFFF of kT1 has no place in the six-byte field and is gone from the expected
    // bytes, while kT2 fits whole.
    bytes t1 = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, t2 = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};
    std::copy(t1.begin(), t1.end(), e.begin() + 20);
    std::copy(t2.begin(), t2.end(), e.begin() + 26);
    be(e, 32, 0x01020304, 4);
    be(e, 36, 0x0A0B0C0D, 4);
    seal(e, 28);
    EXPECT_EQ(bytes(out, out + 40), e);
}

TEST_P(RecordGolden, StorMeta) {
    const uint32_t S = GetParam();
    // The last value is above 2^32, so an encoder that kept only four bytes of it would fail. The
    // sector size appears twice, in the size word at 4 and as a field at 16.
    smss__stor_meta_rec r{1, S, 1048576, 1024, 0x0000000140000000ull};
    uint8_t out[36];
    smss__stor_meta_encode(out, r);
    bytes e(36, 0);
    e[0] = 0x72, e[1] = 0x6F, e[2] = 0x74, e[3] = 0x73;
    be(e, 4, S, 4);
    e[12] = 1;
    be(e, 16, S, 4);
    be(e, 20, 1048576, 4);
    be(e, 24, 1024, 4);
    be(e, 28, 0x0000000140000000ull, 8);
    seal(e, 24);
    EXPECT_EQ(bytes(out, out + 36), e);
}

TEST_P(RecordGolden, ClusterIndex) {
    const uint32_t S = GetParam();
    smss__cluster_index_rec r{};
    bytes o = owner_bytes();
    std::memcpy(r.owner, o.data(), 140);
    r.state = 'b';
    r.version = 2;
    r.segment_NO = 3;
    r.flags = 0x02;
    r.write_permit = 0;
    r.free_sz = 4000;
    r.first_seg_time = kT1;
    r.last_seg_time = kT2;
    r.seg_cnt = 9;
    r.data_size = 123456;
    uint8_t out[184];
    smss__cluster_index_encode(out, S, r);
    bytes e(184, 0);
    e[0] = 0x66, e[1] = 0x6E, e[2] = 0x69, e[3] = 0x63;
    be(e, 4, S, 4);
    // Here the owner really is split: 12 bytes at 12 and the other 128 at 56, behind the counters.
    // A version 1 record is summed only up to byte 55, so it leaves the second piece out.
    std::copy(o.begin(), o.begin() + 12, e.begin() + 12);
    e[24] = 0x62, e[25] = 2, e[26] = 3, e[27] = 0x02, e[28] = 0;
    be(e, 32, 4000, 4);
    be(e, 36, kT1 & 0xFFFFFFFFFFFFull, 6);
    be(e, 42, kT2, 6);
    be(e, 48, 9, 4);
    be(e, 52, 123456, 4);
    std::copy(o.begin() + 12, o.end(), e.begin() + 56);
    seal(e, 172);
    EXPECT_EQ(bytes(out, out + 184), e);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, RecordGolden, ::testing::Values(512u, 4096u));

// ---- acceptance ------------------------------------------------------------

bytes encoded_meta() {
    // The starting point for the table below. Version 2 matters, as it makes the sum cover the
    // whole record, so a change in the owner tail is caught until a row lowers the version.
    smss__cluster_meta_rec r{};
    r.version = 2;
    r.state = 'f';
    r.segment_NO = 1;
    bytes b(156);
    smss__cluster_meta_encode(b.data(), 512, r);
    return b;
}
bytes encoded_stat() {
    smss__cluster_stat_rec r{0, 1, 0, 100, kT1, kT1 + 5, 1, 2};
    bytes b(40);
    smss__cluster_stat_encode(b.data(), 512, r);
    return b;
}
bytes encoded_stor() {
    bytes b(36);
    smss__stor_meta_encode(b.data(), smss__stor_meta_rec{1, 512, 4096, 8, 32768});
    return b;
}
bytes encoded_index() {
    smss__cluster_index_rec r{};
    r.state = 'b';
    r.version = 2;
    r.first_seg_time = kT1;
    bytes b(184);
    smss__cluster_index_encode(b.data(), 512, r);
    return b;
}

// Rows that call seal after their change keep the sum valid and so test another rule, such as the
// size word or the magic. Rows that do not are there for the sum itself. Only the store record is
// refused for its magic, and only there is a zero size word let through.
TEST(RecordAccept, Table) {
    struct tc {
        const char *what;
        char kind; // m meta, s stat, r stor meta, i index
        void (*mutate)(bytes &);
        bool accepted;
    } cases[] = {
        {"meta as written", 'm', [](bytes &) {}, true},
        {"meta size word 0", 'm', [](bytes &b) { be(b, 4, 0, 4), seal(b, 144); }, false},
        {"meta other magic is ignored", 'm', [](bytes &b) { b[0] = 'X', seal(b, 144); }, true},
        {"meta corrupted crc", 'm', [](bytes &b) { b[9] ^= 1; }, false},
        {"meta corrupted owner tail", 'm', [](bytes &b) { b[100] ^= 1; }, false},
        {"meta version 1, short range", 'm',
         [](bytes &b) { b[12] = 1, seal(b, 16), b[100] ^= 0x5A; }, true},
        {"stat as written", 's', [](bytes &) {}, true},
        {"stat size word 0", 's', [](bytes &b) { be(b, 4, 0, 4), seal(b, 28); }, false},
        {"stat corrupted field", 's', [](bytes &b) { b[33] ^= 1; }, false},
        {"stor as written", 'r', [](bytes &) {}, true},
        {"stor other magic", 'r', [](bytes &b) { b[3] = 'X', seal(b, 24); }, false},
        {"stor size word 0 is ignored", 'r', [](bytes &b) { be(b, 4, 0, 4), seal(b, 24); }, true},
        {"stor corrupted crc", 'r', [](bytes &b) { b[11] ^= 0x80; }, false},
        {"index as written", 'i', [](bytes &) {}, true},
        {"index version 1 short range", 'i',
         [](bytes &b) { b[25] = 1, seal(b, 44), std::fill(b.begin() + 56, b.end(), 0xEE); }, true},
        {"index version 2 tail changed", 'i', [](bytes &b) { b[180] ^= 1; }, false},
        {"index size word 0", 'i', [](bytes &b) { be(b, 4, 0, 4), seal(b, 172); }, false},
        {"index other magic is ignored", 'i', [](bytes &b) { b[1] = 0, seal(b, 172); }, true},
    };
    for (auto &c : cases) {
        // Each row changes a freshly encoded record, so rows do not affect each other and may be
        // reordered.
        bytes b = c.kind == 'm' ? encoded_meta() : c.kind == 's' ? encoded_stat() : c.kind == 'r' ? encoded_stor() : encoded_index();
        c.mutate(b);
        bool got = false;
        const uint32_t n = uint32_t(b.size());
        if (c.kind == 'm') {
            smss__cluster_meta_rec r;
            got = smss__cluster_meta_decode(b.data(), n, &r);
            if (got && b[12] == 1) {
                // The row changed byte 100, which is owner[84], outside the version 1 sum. The
                // decoder must return zeros from owner[12] on and not pass on bytes that nothing
                // vouches for.
                for (int i = 12; i < 140; ++i) EXPECT_EQ(r.owner[i], 0) << c.what;
            }
        } else if (c.kind == 's') {
            smss__cluster_stat_rec r;
            got = smss__cluster_stat_decode(b.data(), n, &r);
        } else if (c.kind == 'r') {
            smss__stor_meta_rec r;
            got = smss__stor_meta_decode(b.data(), n, &r);
        } else {
            smss__cluster_index_rec r;
            got = smss__cluster_index_decode(b.data(), n, &r);
        }
        EXPECT_EQ(got, c.accepted) << c.what;
        // A record read short is never accepted.
        if (c.accepted) {
            smss__cluster_meta_rec m;
            smss__cluster_stat_rec s;
            smss__stor_meta_rec r;
            smss__cluster_index_rec i;
            // This holds for version 1 rows too: the full length is required even where the sum
            // covers only the front of the record.
            bool short_ok = c.kind == 'm'   ? smss__cluster_meta_decode(b.data(), n - 1, &m)
                            : c.kind == 's' ? smss__cluster_stat_decode(b.data(), n - 1, &s)
                            : c.kind == 'r' ? smss__stor_meta_decode(b.data(), n - 1, &r)
                                            : smss__cluster_index_decode(b.data(), n - 1, &i);
            EXPECT_FALSE(short_ok) << c.what;
        }
    }
}

// Callers get back the time modulo 2^48, so 2^48 - 1 is the largest value that survives a round
// trip, and a decoded 0 does not prove that 0 was stored.
TEST(RecordAccept, TimesLoseTheirUpperSixteenBits) {
    smss__cluster_stat_rec s;
    bytes st = encoded_stat();
    ASSERT_TRUE(smss__cluster_stat_decode(st.data(), 40, &s));
    EXPECT_EQ(s.first_seg_time, kT1 & 0xFFFFFFFFFFFFull);
    EXPECT_EQ(s.last_seg_time, (kT1 + 5) & 0xFFFFFFFFFFFFull);
    smss__cluster_index_rec i;
    bytes ix = encoded_index();
    ASSERT_TRUE(smss__cluster_index_decode(ix.data(), 184, &i));
    EXPECT_EQ(i.first_seg_time, 0x123456789ABCull);
    // Exactly 2^48 comes back as 0.
    smss__cluster_stat_rec r{0, 0, 0, 0, 1ull << 48, (1ull << 48) - 1, 0, 0};
    uint8_t b[40];
    smss__cluster_stat_encode(b, 512, r);
    ASSERT_TRUE(smss__cluster_stat_decode(b, 40, &s));
    EXPECT_EQ(s.first_seg_time, 0u);
    EXPECT_EQ(s.last_seg_time, (1ull << 48) - 1);
}

// The length is judged first, then the sum, then the magic. The last case shows the order: the
// head still has the other magic when a size byte is flipped, and the answer is a broken head, not
// a wrong kind of cluster.
TEST(RecordAccept, BootHeadCheck) {
    uint8_t h[12];
    smss__cluster_head_encode(h, SMSS__MAGIC_BOOT, 4096);
    uint32_t calc = 0, stored = 0;
    EXPECT_EQ(smss__cluster_head_check(h, 12, &calc, &stored), 0);
    EXPECT_EQ(smss__cluster_head_check(h, 11, &calc, &stored), smss_err_read_fail);
    smss__cluster_head_encode(h, SMSS__MAGIC_CLUS, 4096);
    EXPECT_EQ(smss__cluster_head_check(h, 12, &calc, &stored), smss_err_cluster_not_boot_cluster);
    h[5] ^= 1;
    EXPECT_EQ(smss__cluster_head_check(h, 12, &calc, &stored), smss_err_cluster_head_broken);
    // Both sums are handed back on a mismatch, so a caller can report them.
    EXPECT_NE(calc, stored);
}

// From 253 the next value is 254 % 254 = 0, so 0xFE and 0xFF are not produced, though both are
// accepted as input. 0xFF gives 0 and not 256 % 254 = 2, because the increment wraps in eight bits
// before the modulo.
TEST(Generation, NextWrapsModulo254) {
    struct {
        uint8_t from, to;
    } cases[] = {{0, 1}, {1, 2}, {252, 253}, {253, 0}, {0xFE, 1}, {0xFF, 0}};
    for (auto &c : cases) EXPECT_EQ(smss__gen_next(c.from), c.to) << int(c.from);
}

} // namespace
