// Several stores in use at once, one handle per thread (the header allows
// it): each thread records, reopens, plays back and hits an error path that
// logs, while another thread changes the store's log levels. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "store_env.h"

namespace segvault_test {
namespace {

constexpr geometry k_geo{512, 65536, 8};
constexpr uint32_t k_clusters = 3, k_segments = 24;

std::vector<uint8_t> payload(uint32_t store, uint32_t cluster, uint32_t seg) {
    std::vector<uint8_t> b(200 + 61 * seg);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(store * 131 + cluster * 17 + seg * 7 + i);
    return b;
}

// Records k_clusters clusters of whole segments, reopens the store and
// reads every segment back; returns the number of segments that matched.
uint32_t record_and_play(uint32_t store) {
    store_env env(k_geo);
    if (env.format() != 0) return 0;
    const smss_cluster_owner owner = owner_of(uint8_t(store));
    std::vector<uint32_t> cids;
    for (uint32_t c = 0; c < k_clusters; ++c) {
        smss_cluster_hdl *w = smss_cluster_alloc(env.h(), &owner, 'w');
        if (!w) return 0;
        smss_cluster_info info{};
        EXPECT_EQ(smss_cluster_info_get(env.h(), w, &info), 0);
        cids.push_back(info.phy_id);
        for (uint32_t s = 0; s < k_segments; ++s) {
            const std::vector<uint8_t> data = payload(store, c, s);
            smss_seg_desc d{};
            d.data_len = uint32_t(data.size());
            d.start_time = 1000ull * (c * k_segments + s);
            d.end_time = d.start_time + 1000;
            d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
            EXPECT_EQ(smss_segment_write(env.h(), w, &d, data.data()), 0);
            // A refused open logs its line from this thread.
            if (s % 4 == 0) {
                EXPECT_EQ(smss_cluster_open(env.h(), k_geo.N, 'r'), nullptr);
            }
        }
        EXPECT_EQ(smss_cluster_close(env.h(), w), 0);
    }
    if (!env.reopen()) return 0;

    uint32_t matched = 0;
    std::vector<uint8_t> buf(4096);
    for (uint32_t c = 0; c < k_clusters; ++c) {
        smss_cluster_hdl *r = smss_cluster_open(env.h(), cids[c], 'r');
        if (!r) continue;
        for (uint32_t s = 0; s < k_segments; ++s) {
            smss_seg_info seg{};
            if (smss_segment_direct_seek(env.h(), r, s, &seg) != 0) continue;
            std::vector<uint8_t> got;
            for (;;) {
                uint32_t n = 0;
                if (smss_segment_read(env.h(), r, uint32_t(buf.size()), buf.data(), &n) != 0 || n == 0)
                    break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            if (got == payload(store, c, s) && seg.start_time == 1000ull * (c * k_segments + s))
                ++matched;
        }
        EXPECT_EQ(smss_cluster_close(env.h(), r), 0);
    }
    return matched;
}

TEST(SegvaultThreads, StoresRecordedAndReadInParallelThreads) {
    orvex_test::log_capture cap;
    constexpr uint32_t k_stores = 4;
    std::atomic<bool> done{false};
    std::thread levels([&] {
        // The public entries keep their error lines; the store's other
        // files go quiet and back.
        for (int i = 0; !done.load(); ++i) {
            printf_ex_set_level("lib.orvex.segvault.smss_module", i & 1 ? 1 : 6);
            printf_ex_set_level("lib.orvex.segvault.smss_stor", i & 1 ? 0 : 6);
            std::this_thread::yield();
        }
    });
    std::vector<uint32_t> matched(k_stores);
    std::vector<std::thread> ts;
    for (uint32_t k = 0; k < k_stores; ++k) ts.emplace_back([&, k] { matched[k] = record_and_play(k + 1); });
    for (auto &t : ts) t.join();
    done = true;
    levels.join();
    printf_ex_set_level("lib.orvex.segvault.", 6);
    for (uint32_t k = 0; k < k_stores; ++k) EXPECT_EQ(matched[k], k_clusters * k_segments) << "store " << k;
    // Every refused open came with its line.
    size_t refused = 0;
    for (const std::string &l : cap.lines())
        if (l.find("err: smss_cluster_open(") != std::string::npos) ++refused;
    EXPECT_EQ(refused, size_t(k_stores * k_clusters * (k_segments / 4)));
}

} // namespace
} // namespace segvault_test
