// The read-ahead hint: a reader's first look at its cluster's index table
// announces the whole table, once, and nothing past it; payload reads are
// left to the device; nothing without a registered hint.
#include <gtest/gtest.h>

#include <vector>

#include "seg_env.h"

namespace segvault_test {
namespace {

struct hint {
    uint64_t pos, len;
};
std::vector<hint> g_hints;
void record_hint(smss_dev_ctrl *, uint64_t pos, uint64_t len) { g_hints.push_back({pos, len}); }

constexpr seg_geom kGeo{512, 1u << 20, 4};

// Writes n whole segments of len bytes into a new cluster; its id.
uint32_t fill(seg_env &e, uint32_t n, uint32_t len) {
    smss_cluster_hdl *w = e.alloc();
    EXPECT_NE(w, nullptr);
    const uint32_t cid = e.info(w).phy_id;
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(e.whole(w, len, i * 40ull, i * 40ull + 40, i), 0) << i;
    EXPECT_EQ(e.close(w), 0);
    return cid;
}

// A time seek into the middle, then every segment to the end, bytes checked.
void seek_and_read(seg_env &e, smss_cluster_hdl *r, uint32_t n, uint32_t len) {
    std::vector<uint8_t> buf(len);
    uint64_t t = 40ull * (n / 2) + 5;
    smss_seg_info si{};
    ASSERT_EQ(smss_segment_seek(e.h(), r, nullptr, &t, &si), 0);
    for (uint32_t i = n / 2; i < n; ++i) {
        if (i > n / 2) {
            ASSERT_EQ(smss_segment_next(e.h(), r, nullptr, nullptr, &si), 0) << i;
        }
        uint32_t got = 0;
        ASSERT_EQ(smss_segment_read(e.h(), r, len, buf.data(), &got), 0);
        ASSERT_EQ(got, len);
        EXPECT_EQ(buf, seg_env::payload(len, i)) << i;
    }
}

TEST(ReadAhead, TheIndexTableOnceAtTheFirstLook) {
    for (uint32_t window : {0u, 8u}) { // entry by entry, and through the reader's window
        SCOPED_TRACE(window);
        seg_env e(kGeo, 0, window);
        constexpr uint32_t n = 300, len = 1000;
        const uint32_t cid = fill(e, n, len);
        ASSERT_EQ(smss_dev_readahead_set(e.h(), record_hint), 0);
        for (int reader = 0; reader < 2; ++reader) {
            g_hints.clear();
            smss_cluster_hdl *r = e.open(cid, 'r');
            ASSERT_NE(r, nullptr);
            seek_and_read(e, r, n, len);
            ASSERT_EQ(e.close(r), 0);
            ASSERT_EQ(g_hints.size(), 1u) << "reader " << reader;
            const uint64_t end = uint64_t(cid + 1) * kGeo.C;
            EXPECT_EQ(g_hints[0].pos, end - 44 * n);
            EXPECT_EQ(g_hints[0].len, 44u * n);
        }
    }
}

TEST(ReadAhead, NothingWithoutAHintOrAfterItIsCleared) {
    seg_env e(kGeo, 0, 8);
    const uint32_t cid = fill(e, 20, 5000);
    g_hints.clear();
    ASSERT_EQ(smss_dev_readahead_set(e.h(), record_hint), 0);
    ASSERT_EQ(smss_dev_readahead_set(e.h(), nullptr), 0);
    smss_cluster_hdl *r = e.open(cid, 'r');
    ASSERT_NE(r, nullptr);
    seek_and_read(e, r, 20, 5000);
    ASSERT_EQ(e.close(r), 0);
    EXPECT_TRUE(g_hints.empty());
}

} // namespace
} // namespace segvault_test
