// The randomized time-seek check over clusters of irregular segments.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "seg_env.h"

namespace segvault_test {

struct span_t {
    uint64_t start, end;
};

inline int32_t seek_time(seg_env &env, smss_cluster_hdl *r, uint64_t t, smss_seg_info *out) {
    return smss_segment_seek(env.h(), r, nullptr, &t, out);
}

// The odd start value stands out if the call leaves sid unset, and the caller's check against n
// then fails.
inline uint32_t current_id(seg_env &env, smss_cluster_hdl *r) {
    uint32_t sid = 0xEEEEEEEE;
    EXPECT_EQ(0, smss_segment_current(env.h(), r, &sid, nullptr));
    return sid;
}

// Random clusters: the chosen segment covers t, or t lies in the gap next
// to it; a t outside the cluster's range gives segment 0.
inline void random_seek_check(uint32_t max_segs, int clusters, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int k = 0; k < clusters; ++k) {
        uint32_t n = 1 + rng() % max_segs;
        SCOPED_TRACE(testing::Message() << "segments " << n);
        // Three clusters leave one for data, cid 2, so the open below can name it outright.
        seg_env env({512, 8u << 20, 3}, 64, 32);
        env.dev().set_logging(false);
        auto *w = env.alloc();
        std::vector<span_t> spans;
        uint64_t t = rng() % 1000;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t dur = rng() % 4 == 0 ? 0 : rng() % (rng() % 2 ? 10 : 5000);
            uint64_t gap = rng() % 3 == 0 ? rng() % 300 : 0;
            spans.push_back({t + gap, t + gap + dur});
            // Adding 0 with no gap next makes the following segment start on the very time this
            // one ends; both then cover it and either choice passes.
            t += gap + dur + (rng() % 2);
            auto d = seg_env::desc(1, spans.back().start, spans.back().end);
            uint8_t b = uint8_t(i);
            ASSERT_EQ(0, smss_segment_write(env.h(), w, &d, &b));
        }
        ASSERT_EQ(0, env.close(w));
        auto *r = env.open(2, 'r');
        ASSERT_NE(nullptr, r);
        for (int q = 0; q < 200; ++q) {
            // The 600 keeps the divisor above zero even when one segment of length 0 is all there
            // is, and lets x run up to 599 past the last end.
            uint64_t x = spans.front().start + rng() % (spans.back().end - spans.front().start + 600);
            // Each tenth query aims outside. A 0 can still be inside when the first segment starts
            // at 0, and then it goes through the normal check.
            if (q % 10 == 0) x = rng() % 2 ? 0 : spans.back().end + 1 + rng() % 100;
            smss_seg_info seg{};
            ASSERT_EQ(0, seek_time(env, r, x, &seg)) << x;
            uint32_t id = current_id(env, r);
            ASSERT_LT(id, n);
            if (x < spans.front().start || x > spans.back().end) {
                // Outside: the first segment.
                EXPECT_EQ(spans[0].start, seg.start_time);
                continue;
            }
            bool covers = spans[id].start <= x && x <= spans[id].end;
            // The index test stands before the neighbour is read, so id 0 never reaches spans[id -
            // 1]; the next line guards the last id the same way.
            bool gap_before = x < spans[id].start && id > 0 && x > spans[id - 1].end;
            bool gap_after = x > spans[id].end && id + 1 < n && x < spans[id + 1].start;
            ASSERT_TRUE(covers || gap_before || gap_after)
                << "t " << x << " chose " << id << " [" << spans[id].start << ", " << spans[id].end << "]";
        }
        EXPECT_EQ(0, env.close(r));
    }
}


} // namespace segvault_test
