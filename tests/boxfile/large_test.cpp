// The switch to 64-bit chunk offsets.
#include <gtest/gtest.h>

#include "mp4_build.h"
#include "mp4_file.h"

namespace {

// Both tracks hang under root, so the single clear in TearDown is the only cleanup; the pointers
// in stco are borrowed from that tree.
struct large_switch : ::testing::Test {
    mp4_box *root = nullptr;
    std::vector<mp4_box *> stco;
    void SetUp() override {
        ASSERT_EQ(mp4_new_box(&root, nullptr, "mp4 ", 0), 0);
        mp4_box *moov = mp4__add_box(root, "moov", 0);
        for (int i = 0; i < 2; ++i) {
            mp4_box *stbl = mp4__add_box(mp4__add_box(mp4__add_box(mp4__add_box(moov, "trak", 0), "mdia", 0), "minf", 0),
                                         "stbl", 0);
            stco.push_back(mp4__add_box(stbl, "stco", 1));
        }
    }
    void TearDown() override { mp4_clear_box(root); }
};

TEST_F(large_switch, offsets_become_64_bit) {
    // The last offset sits just below 4 GiB with its top bit set, so widening it must not
    // sign-extend.
    for (uint32_t off : {0x400000u, 0x400100u, 0xFFFFFF00u}) ASSERT_EQ(set_stco_box(stco[0], off), 0);
    ASSERT_EQ(switch_to_large_file(root), 0);
    mp4_box *b = stco[0];
    EXPECT_TRUE(mp4__type_is(b, "co64"));
    // 12 bytes of box header with version and flags, a 4-byte entry count, then three 8-byte
    // offsets: 40 in all.
    EXPECT_EQ(b->size, 12u + 4 + 24);
    EXPECT_EQ(mp4__table_count(b), 3u);
    EXPECT_EQ(mp4__get_u64(b->data + 4), 0x400000u);
    // Entries start after the count, so entry i lies at 4 + 8 * i; the third is at 20.
    EXPECT_EQ(mp4__get_u64(b->data + 20), 0xFFFFFF00u);
    // The first value that no longer fits in 32 bits.
    ASSERT_EQ(set_co64_box(b, 0x100000000ull), 0);
    EXPECT_EQ(b->size, 48u);
    EXPECT_EQ(mp4__get_u64(b->data + 28), 0x100000000ull);
    // A track without offsets yet gets an empty co64 that grows correctly.
    mp4_box *e = stco[1];
    EXPECT_TRUE(mp4__type_is(e, "co64"));
    ASSERT_EQ(set_co64_box(e, 5), 0);
    EXPECT_EQ(e->size, 24u);
    EXPECT_EQ(mp4__table_count(e), 1u);
    // Switching again changes nothing.
    ASSERT_EQ(switch_to_large_file(root), 0);
    EXPECT_EQ(b->size, 48u);
}

TEST_F(large_switch, refusals) {
    EXPECT_EQ(switch_to_large_file(nullptr), -2);
    // A separate tree, because the fixture's already has complete tables; the test must clear it
    // itself.
    mp4_box *orphan = nullptr;
    ASSERT_EQ(mp4_new_box(&orphan, nullptr, "mp4 ", 0), 0);
    EXPECT_EQ(switch_to_large_file(orphan), -8); // no moov
    mp4__add_box(mp4__add_box(orphan, "moov", 0), "trak", 0);
    EXPECT_EQ(switch_to_large_file(orphan), -8); // trak without tables
    mp4_clear_box(orphan);
}

} // namespace
