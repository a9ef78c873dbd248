// A device beyond 4 GiB (sparse, in memory): cluster positions must be
// computed in 64 bits everywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_map>

#include "rec_decode.h"
#include "smss_internal.h"

namespace {

// Pages of 4 KiB created on first write; unwritten bytes read as 0xFF.
class sparse_dev {
public:
    explicit sparse_dev(uint64_t size) : size_(size) {}
    uint64_t max_pos = 0; // highest byte touched
    uint64_t oob = 0;
    smss_dev_ctrl ctrl() {
        smss_dev_ctrl c{};
        // The callbacks capture nothing and find the device through this pointer, so the object
        // must stay in place for as long as a handle uses the ctrl.
        c.dev_ctx = this;
        c.dev_write = [](smss_dev_ctrl *cc, uint64_t pos, uint64_t len, const void *buf) -> int32_t {
            return static_cast<sparse_dev *>(cc->dev_ctx)->write(pos, len, static_cast<const uint8_t *>(buf));
        };
        c.dev_read = [](smss_dev_ctrl *cc, uint64_t pos, uint64_t len, void *buf) -> uint32_t {
            return static_cast<sparse_dev *>(cc->dev_ctx)->read(pos, len, static_cast<uint8_t *>(buf));
        };
        c.dev_malloc = [](smss_dev_ctrl *, uint32_t n) { return std::malloc(n); };
        c.dev_free = [](smss_dev_ctrl *, void *p) { std::free(p); };
        return c;
    }
    void get(uint64_t pos, uint64_t len, uint8_t *out) { read(pos, len, out); }

private:
    static constexpr uint64_t P = 4096;
    int32_t write(uint64_t pos, uint64_t len, const uint8_t *buf) {
        // Once pos is known to be within size_, the subtraction cannot go below zero, and no sum
        // is formed that could wrap. The comma counts the refusal before the error is returned.
        if (pos > size_ || len > size_ - pos) return ++oob, smss_err_write_fail;
        // An empty write is left out because pos + len - 1 would name a byte it never touched.
        // Reads do not move max_pos.
        if (len) max_pos = std::max(max_pos, pos + len - 1);
        // One turn per page: 10 bytes at 4090 put 6 in page 0 and 4 in page 1.
        for (uint64_t i = 0; i < len;) {
            auto &page = pages_[(pos + i) / P];
            // Filled before the copy, so that the bytes around a partial write still read as 0xFF.
            if (page.empty()) page.assign(P, 0xFF);
            const uint64_t off = (pos + i) % P, n = std::min(P - off, len - i);
            std::memcpy(page.data() + off, buf + i, n);
            i += n;
        }
        return 0;
    }
    uint32_t read(uint64_t pos, uint64_t len, uint8_t *buf) {
        if (pos > size_ || len > size_ - pos) return ++oob, 0;
        for (uint64_t i = 0; i < len;) {
            const uint64_t off = (pos + i) % P, n = std::min(P - off, len - i);
            // A lookup with find adds no page, so reading blank areas costs no memory.
            auto it = pages_.find((pos + i) / P);
            if (it == pages_.end())
                std::memset(buf + i, 0xFF, n);
            else
                std::memcpy(buf + i, it->second.data() + off, n);
            i += n;
        }
        return uint32_t(len);
    }
    uint64_t size_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> pages_;
};

} // namespace

TEST(LargeDevice, ClustersBeyondFourGiB) {
    // 2100 clusters of 2 MiB make 4200 MiB, just over 4096, so clusters from 2048 on start at or
    // beyond 4 GiB.
    const uint32_t S = 512, C = 2u << 20, N = 2100;
    // The cast comes before the product, which in 32 bits would wrap to 104 MiB.
    const uint64_t T = uint64_t(C) * N;
    ASSERT_GT(T, 1ull << 32);
    sparse_dev dev(T);
    smss_dev_ctrl ctrl = dev.ctrl();
    ctrl.cluster_info_cache_num = 64;
    smss_dev *h = smss_create(&ctrl);
    ASSERT_NE(h, nullptr);
    smss_format_param p{S, C, T, 0};
    ASSERT_EQ(smss_format(h, &p), 0);
    EXPECT_EQ(dev.oob, 0u);
    // The format must have written at least up to the fourth byte of the last cluster's third
    // sector; a position cut to 32 bits would stay far below that.
    EXPECT_GE(dev.max_pos, uint64_t(N - 1) * C + 2 * S + 3);

    smss_stor_info info;
    ASSERT_EQ(smss_info_get(h, &info), 0);
    // Clusters 0 and 1 are not for data; ids of data clusters start at 2, as the index positions
    // below also show.
    EXPECT_EQ(info.free_cluster_num, N - 2);
    EXPECT_EQ(info.total_stor_size, T);

    // The last cluster's own records, read back at their 64-bit position.
    const uint32_t last = N - 1;
    ASSERT_EQ(smss_cluster_erase(h, last), 0); // free: nothing to do
    ASSERT_EQ(smss_cluster_free(h, last), 0);  // rewrites its records
    uint8_t meta[156], stat[40], index[184];
    dev.get(uint64_t(last) * C + 12, 156, meta);
    dev.get(uint64_t(last) * C + S, 40, stat);
    dev.get(2ull * S + uint64_t(last - 2) * S, 184, index);
    auto m = segvault_test::decode_cluster_meta(meta);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.segment_NO, 0);
    auto st = segvault_test::decode_cluster_stat(stat);
    EXPECT_TRUE(st.ok);
    // The first two sectors hold the cluster's own records, which leaves 2097152 - 1024 = 2096128
    // bytes.
    EXPECT_EQ(st.free_sz, C - 2 * S);
    ASSERT_EQ(smss_destroy(h), 0); // writes the window back
    // Read a second time because the entry may have stayed in the handle's window until the
    // destroy; only this copy is decoded.
    dev.get(2ull * S + uint64_t(last - 2) * S, 184, index);
    auto ix = segvault_test::decode_cluster_index(index);
    EXPECT_TRUE(ix.ok);
    EXPECT_EQ(ix.state, 'f');
    EXPECT_EQ(ix.segment_NO, 0);

    // Reopened, the whole device is found again.
    h = smss_create(&ctrl);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(smss_info_get(h, &info), 0);
    EXPECT_EQ(info.state, 0);
    EXPECT_EQ(info.free_cluster_num, N - 2);
    EXPECT_EQ(dev.oob, 0u);
    ASSERT_EQ(smss_destroy(h), 0);
}
