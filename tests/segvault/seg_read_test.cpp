// Segment reading and seeking: streaming, positioning, the time seek, the
// lookup fallbacks, and what readers see of a cluster being written.
#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "seg_env.h"
#include "seg_seek_check.h"

namespace segvault_test {
namespace {


// Writes one whole segment per span (payload length 100 + 37 * i) and
// closes the writer; returns the reader on the cluster.
smss_cluster_hdl *written(seg_env &env, const std::vector<span_t> &spans) {
    auto *w = env.alloc();
    EXPECT_NE(nullptr, w);
    for (size_t i = 0; i < spans.size(); ++i)
        EXPECT_EQ(0, env.whole(w, uint32_t(100 + 37 * i), spans[i].start, spans[i].end, uint32_t(i)));
    EXPECT_EQ(0, env.close(w));
    return env.open(2, 'r');
}


TEST(seg_read, streaming_in_buffers_and_rewinding) {
    seg_env env;
    auto *w = env.alloc();
    ASSERT_EQ(0, env.whole(w, 500, 1, 2, 1));
    ASSERT_EQ(0, env.whole(w, 1000, 3, 4, 2));
    ASSERT_EQ(0, env.close(w));
    auto *r = env.open(2, 'r');
    ASSERT_NE(nullptr, r);
    const auto want = seg_env::payload(1000, 2);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 1, &seg));
    EXPECT_EQ(1000u, seg.data_len);
    std::vector<uint8_t> got;
    uint8_t buf[400];
    for (uint32_t expect : {400u, 400u, 200u, 0u, 0u}) {
        uint32_t n = 12345;
        ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
        ASSERT_EQ(expect, n);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(want, got);
    // Every positioning rewinds, also onto the current segment.
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 1, &seg));
    ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
    EXPECT_EQ(0, std::memcmp(buf, want.data(), 400));
    uint64_t t = 3;
    ASSERT_EQ(0, smss_segment_seek(env.h(), r, nullptr, &t, &seg));
    ASSERT_EQ(0, smss_segment_read(env.h(), r, 100, buf, &n));
    EXPECT_EQ(0, std::memcmp(buf, want.data(), 100));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, smss_segment_direct_read(env.h(), r, 1, sizeof buf, buf, &n));
        EXPECT_EQ(400u, n);
        EXPECT_EQ(0, std::memcmp(buf, want.data(), 400));
    }
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_read, first_read_positions_on_segment_zero_and_next_steps) {
    seg_env env;
    auto *r = written(env, {{0, 10}, {20, 30}, {40, 50}});
    ASSERT_NE(nullptr, r);
    uint32_t sid = 0;
    smss_seg_info seg{};
    EXPECT_EQ(smss_err_no_seg_seeked, smss_segment_current(env.h(), r, &sid, nullptr));
    uint8_t buf[64];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
    EXPECT_EQ(64u, n);
    EXPECT_EQ(0, std::memcmp(buf, seg_env::payload(100, 0).data(), 64));
    EXPECT_EQ(0u, current_id(env, r));
    for (uint32_t id : {1u, 2u}) {
        ASSERT_EQ(0, smss_segment_next(env.h(), r, nullptr, nullptr, &seg));
        EXPECT_EQ(id, current_id(env, r));
        EXPECT_EQ(100u + 37 * id, seg.data_len);
    }
    EXPECT_EQ(smss_err_no_seg_seeked, smss_segment_next(env.h(), r, nullptr, nullptr, &seg));
    EXPECT_EQ(2u, current_id(env, r));
    ASSERT_EQ(0, smss_segment_seek(env.h(), r, nullptr, nullptr, &seg));
    EXPECT_EQ(0u, current_id(env, r));
    // current with only the record given copies it and writes no id.
    smss_seg_info cur{};
    ASSERT_EQ(0, smss_segment_current(env.h(), r, nullptr, &cur));
    EXPECT_EQ(100u, cur.data_len);
    EXPECT_EQ(0, env.close(r));
}

int32_t longer_than(void *data, const smss_seg_info *seg) {
    return seg->data_len > *static_cast<uint32_t *>(data);
}

TEST(seg_read, filters) {
    seg_env env;
    auto *r = written(env, {{0, 10}, {20, 30}, {40, 50}, {60, 70}});
    smss_seg_info seg{};
    uint32_t min = 150;  // lengths 100, 137, 174, 211
    ASSERT_EQ(0, smss_segment_seek(env.h(), r, longer_than, &min, &seg));
    EXPECT_EQ(2u, current_id(env, r));
    ASSERT_EQ(0, smss_segment_next(env.h(), r, longer_than, &min, &seg));
    EXPECT_EQ(3u, current_id(env, r));
    EXPECT_EQ(smss_err_no_seg_seeked, smss_segment_next(env.h(), r, longer_than, &min, &seg));
    min = 1000;
    EXPECT_EQ(smss_err_found_no_segment, smss_segment_seek(env.h(), r, longer_than, &min, &seg));
    EXPECT_EQ(3u, current_id(env, r));  // a failed positioning leaves the reader
    // Built-in filters.
    uint64_t t = 25, range[2] = {28, 45};
    smss_seg_info a{};
    a.start_time = 20, a.end_time = 30;
    EXPECT_TRUE(smss__seg_time_filter(&t, &a));
    struct rrow {
        uint64_t s, e;
        bool in;
    };
    for (rrow x : {rrow{20, 30, true}, rrow{40, 50, true}, rrow{10, 60, false}, rrow{0, 10, false},
                   rrow{30, 40, true}}) {
        a.start_time = x.s, a.end_time = x.e;
        EXPECT_EQ(x.in, smss__seg_range_filter(range, &a) != 0) << x.s << "-" << x.e;
    }
    EXPECT_EQ(0, env.close(r));
}

struct seek_case {
    const char *name;
    std::vector<span_t> spans;
    uint64_t t;
    uint32_t expect;
    int first_probe;  // id of the first interpolated probe, -1: not checked
};

// Ids of the index entries read, in order (seg_index_window_num 0).
std::vector<uint32_t> index_reads(seg_env &env, uint32_t cid) {
    std::vector<uint32_t> ids;
    const uint64_t end = uint64_t(cid + 1) * env.g().C;
    for (auto &c : env.dev().reads())
        if (c.len == 44 && c.pos < end && c.pos >= end - env.g().C) ids.push_back(uint32_t((end - c.pos) / 44 - 1));
    return ids;
}

TEST(seg_read, time_seek_examples) {
    const seek_case cases[] = {
        {"gap_after_probe", {{0, 10}, {20, 30}, {40, 50}}, 35, 1, 1},
        {"gap_before_probe", {{0, 40}, {41, 42}, {47, 48}, {50, 51}}, 45, 2, 2},
        {"inside", {{0, 10}, {20, 30}, {40, 50}}, 45, 2, -1},
        {"on_a_boundary", {{0, 10}, {20, 30}, {40, 50}}, 20, 1, -1},
        {"before_first", {{100, 110}, {120, 130}}, 5, 0, -1},
        {"after_last", {{100, 110}, {120, 130}}, 500, 0, -1},
        {"single_point_segment", {{77, 77}}, 77, 0, -1},
        {"equal_times", {{5, 5}, {5, 5}, {5, 5}}, 5, 0, -1},
        {"gap_found_from_before", {{0, 10}, {20, 30}, {90, 100}}, 60, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seg_env env;
        auto *r = written(env, c.spans);
        ASSERT_NE(nullptr, r);
        env.clear_log();
        smss_seg_info seg{};
        ASSERT_EQ(0, seek_time(env, r, c.t, &seg));
        EXPECT_EQ(c.expect, current_id(env, r));
        EXPECT_EQ(c.spans[c.expect].start, seg.start_time);
        if (c.first_probe >= 0) {
            auto ids = index_reads(env, 2);
            ASSERT_GE(ids.size(), 3u);
            EXPECT_EQ(uint32_t(c.first_probe), ids[2]) << "after the two bounds";
        }
        EXPECT_EQ(0, env.close(r));
    }
}

TEST(seg_read, time_seek_randomized) {
    random_seek_check(300, 6, 1);
    random_seek_check(5000, 12, 2);
}

// Readers see segments still in the writer's batch, and the entries the
// writer writes after their window was loaded.
TEST(seg_read, reader_follows_a_writer) {
    seg_env env({512, 65536, 6}, 4, 8);
    auto *w = env.alloc();
    auto *r = env.open(2, 'r');
    ASSERT_NE(nullptr, r);
    smss_seg_info seg{};
    EXPECT_EQ(smss_err_no_seg_seeked, seek_time(env, r, 5, &seg));
    ASSERT_EQ(0, env.whole(w, 300, 0, 10, 0));
    ASSERT_EQ(0, env.whole(w, 300, 20, 30, 1));
    EXPECT_FALSE(env.view().index(2, 0).ok);  // still in the batch
    ASSERT_EQ(0, seek_time(env, r, 25, &seg));
    EXPECT_EQ(1u, current_id(env, r));
    uint8_t buf[300];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_direct_read(env.h(), r, 0, sizeof buf, buf, &n));
    EXPECT_EQ(0, std::memcmp(buf, seg_env::payload(300, 0).data(), 300));
    // Flush the batch and load the reader's window over the entries.
    ASSERT_EQ(0, env.whole(w, 300, 40, 50, 2));
    ASSERT_EQ(0, env.whole(w, 300, 60, 70, 3));
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 3, &seg));
    ASSERT_NE(nullptr, seg_env::reader(r)->pcache);
    // More segments: batch 4..7 is flushed while the window holds those slots.
    for (uint32_t i = 4; i < 8; ++i) ASSERT_EQ(0, env.whole(w, 300, i * 20, i * 20 + 10, i));
    ASSERT_EQ(0u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, i, &seg)) << i;
        EXPECT_EQ(i, current_id(env, r));
        EXPECT_EQ(i * 20u, seg.start_time);
    }
    ASSERT_EQ(0, seek_time(env, r, 145, &seg));
    EXPECT_EQ(7u, current_id(env, r));
    EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}

// alloc, write, free, alloc, write fewer: nothing of the first allocation
// comes back, even when the counters claim more segments than were written.
TEST(seg_read, reused_cluster_hides_the_earlier_allocation) {
    seg_env env;
    auto *w = env.alloc(1);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, env.whole(w, 200, i * 10, i * 10 + 5, 100 + i));
    ASSERT_EQ(0, env.close(w));
    ASSERT_EQ(0, smss_cluster_free(env.h(), 2));
    w = env.alloc(2);
    ASSERT_EQ(2u, seg_env::pwc(w)->dsc.phy_id);
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(0, env.whole(w, 200, i * 10, i * 10 + 5, 200 + i));
    ASSERT_EQ(0, env.close(w));
    auto *r = env.open(2, 'r');
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(2u, env.info(r).seg_cnt);
    smss_seg_info seg{};
    uint8_t buf[200];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(0, smss_segment_direct_read(env.h(), r, i, sizeof buf, buf, &n));
        EXPECT_EQ(0, std::memcmp(buf, seg_env::payload(200, 200 + i).data(), 200));
    }
    // Slots 2..4 and the meta records behind segment 1 are the old ones.
    ASSERT_TRUE(env.view().index(2, 3).ok);
    seg_env::pwc(r)->dsc.seg_cnt = 5;
    for (uint32_t sid : {2u, 3u, 4u}) {
        EXPECT_NE(0, smss_segment_direct_seek(env.h(), r, sid, &seg)) << sid;
        EXPECT_EQ(1u, current_id(env, r));
    }
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 1, &seg));
    EXPECT_EQ(smss_err_found_no_segment, smss_segment_next(env.h(), r, nullptr, nullptr, &seg));
    seg_env::pwc(r)->dsc.seg_cnt = 2;
    EXPECT_EQ(0, env.close(r));
}

// A broken index entry falls back to the meta chain; without the previous
// record it is reported broken, and the time seek walks the records.
TEST(seg_read, broken_index_entries) {
    seg_env env;
    auto *r = written(env, {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {80, 90}, {100, 110}});
    auto &mem = env.dev().mem();
    mem[3ull * 65536 - 44 * 6 + 10] ^= 0xFF;  // entry of segment 5
    smss_seg_info seg{}, prev{};
    auto *rd = seg_env::reader(r);
    EXPECT_EQ(smss_err_seg_index_broken, smss__seg_in_stor_get(env.s(), rd, 5, nullptr, &seg));
    ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, 4, nullptr, &prev));
    ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, 5, &prev, &seg));
    EXPECT_EQ(100u, seg.start_time);
    EXPECT_EQ(prev.pos + 512 + 512, seg.pos);
    // A time seek whose probe meets a broken entry walks the records instead.
    mem[3ull * 65536 - 44 * 3 + 10] ^= 0xFF;  // entry of segment 2
    ASSERT_EQ(0, seek_time(env, r, 45, &seg));
    EXPECT_EQ(2u, current_id(env, r));
    EXPECT_EQ(40u, seg.start_time);
    // Segment 0's entry broken: its meta record is at 2S.
    mem[3ull * 65536 - 44 + 10] ^= 0xFF;
    ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, 0, nullptr, &seg));
    EXPECT_EQ(1024u, seg.pos);
    // A meta record that points outside the cluster is not followed.
    mem[3ull * 65536 - 44 * 2 + 10] ^= 0xFF;  // entry of segment 1
    smss_seg_info zero = prev;
    zero.pos = 65536 - 100;
    EXPECT_NE(0, smss__seg_in_stor_get(env.s(), rd, 1, &zero, &seg));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_read, device_counts_are_not_trusted) {
    seg_env env;
    auto *r = written(env, {{0, 10}});
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 0, &seg));
    uint8_t buf[64];
    uint32_t n = 99;
    for (uint32_t bad : {0u, 65u, 0xFFFFFFFFu}) {
        env.dev().fail_read(1, bad);
        EXPECT_EQ(smss_err_read_fail, smss_segment_read(env.h(), r, sizeof buf, buf, &n)) << bad;
        EXPECT_EQ(100u, seg_env::reader(r)->remain_data);
        EXPECT_EQ(1024u + 512, seg_env::reader(r)->curr_offset);
    }
    env.dev().clear_faults();
    ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
    EXPECT_EQ(64u, n);
    // An index entry whose length reaches past its slot is not a segment.
    auto &mem = env.dev().mem();
    smss_seg_info fake{};
    fake.pos = 1024, fake.data_len = 70000, fake.start_time = 0, fake.end_time = 10;
    uint8_t x[44];
    smss__seg_index_encode(x, fake, seg_env::pwc(r)->segment_NO);
    std::memcpy(&mem[3ull * 65536 - 44], x, 44);
    mem[2ull * 65536 + 1024] ^= 0xFF;  // and no meta to fall back on
    EXPECT_EQ(0, env.close(r));
    r = env.open(2, 'r');
    EXPECT_EQ(smss_err_found_no_segment, smss_segment_direct_seek(env.h(), r, 0, &seg));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_read, physical_offset_of_a_payload) {
    seg_env env({512, 1048576, 5});
    auto *w2 = env.alloc(1);
    auto *w3 = env.alloc(2);
    ASSERT_EQ(3u, seg_env::pwc(w3)->dsc.phy_id);
    ASSERT_EQ(0, env.whole(w3, 100, 1, 2));
    ASSERT_EQ(0, env.close(w3));
    ASSERT_EQ(0, env.close(w2));
    auto *r = env.open(3, 'r');
    uint64_t off = 0;
    ASSERT_EQ(0, smss_segment_get_phy_off(env.h(), r, 0, &off));
    EXPECT_EQ(3ull * 1048576 + 1536, off);
    EXPECT_EQ(smss_err_no_seg_seeked, smss_segment_get_phy_off(env.h(), r, 1, &off));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_read, entry_checks) {
    seg_env env;
    auto *r = written(env, {{0, 10}});
    auto *w = env.open(2, 'w');
    ASSERT_NE(nullptr, w);
    smss_seg_info seg{};
    uint8_t buf[8];
    uint32_t n = 0, sid = 0;
    uint64_t off = 0;
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_seek(env.h(), r, nullptr, nullptr, nullptr));
    EXPECT_TRUE(cap.has({"err: smss_segment_seek(dev[", "null pointer,dev[", "pseg_dsc[(nil)]",
                         "segvault/smss_module:"}));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_next(env.h(), nullptr, nullptr, nullptr, &seg));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_read(env.h(), r, 8, buf, nullptr));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_read(env.h(), r, 8, nullptr, &n));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_direct_read(env.h(), r, 0, 8, buf, nullptr));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_current(env.h(), r, nullptr, nullptr));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_get_phy_off(env.h(), r, 0, nullptr));
    // A null record of direct seek is not written through.
    EXPECT_EQ(0, smss_segment_direct_seek(env.h(), r, 0, nullptr));

    smss_dev bogus{{'x', 'x', 'x', 'x'}};
    EXPECT_EQ(smss_err_invalid_obj, smss_segment_seek(&bogus, r, nullptr, nullptr, &seg));
    EXPECT_TRUE(cap.has({"smss_segment_seek(dev[(nil){", "invalid magic[0x78787878]."}));
    EXPECT_EQ(smss_err_invalid_obj, smss_segment_read(&bogus, r, 8, buf, &n));
    EXPECT_TRUE(cap.has({"smss_segment_read(", "invalid dev magic[0x78787878]."}));
    EXPECT_EQ(smss_err_invalid_obj, smss_segment_get_phy_off(&bogus, r, 0, &off));
    EXPECT_TRUE(cap.has({"sid[0]) , poff[", "] invalid dev magic[0x78787878]."}));

    env.s()->stor_info.state = 1;
    env.dev().clear_log();
    EXPECT_EQ(smss_err_unknow_dev_state, smss_segment_direct_read(env.h(), r, 0, 8, buf, &n));
    EXPECT_EQ(smss_err_unknow_dev_state, smss_segment_next(env.h(), r, nullptr, nullptr, &seg));
    EXPECT_TRUE(env.dev().calls().empty());
    env.s()->stor_info.state = 0;

    EXPECT_EQ(smss_err_not_allow_read, smss_segment_seek(env.h(), w, nullptr, nullptr, &seg));
    EXPECT_EQ(smss_err_not_allow_read, smss_segment_current(env.h(), w, &sid, nullptr));
    EXPECT_TRUE(cap.has({"invalid reader magic[0x74697277]."}));
    EXPECT_EQ(0, env.close(w));
    EXPECT_EQ(0, env.close(r));
}


int32_t reject_all(void *, const smss_seg_info *) { return 0; }

// Counters that claim more segments than a cluster can hold bound nothing:
// searches stop at what fits, writes are refused, nothing leaves the cluster.
TEST(seg_read, counters_beyond_the_cluster) {
    seg_env env;
    auto *r = written(env, {{0, 10}, {20, 30}, {40, 50}});
    seg_env::pwc(r)->dsc.seg_cnt = 0xFFFFFFFFu;
    smss_seg_info seg{};
    EXPECT_EQ(smss_err_found_no_segment, smss_segment_seek(env.h(), r, reject_all, nullptr, &seg));
    ASSERT_EQ(0, seek_time(env, r, 25, &seg));
    EXPECT_EQ(20u, seg.start_time);
    EXPECT_NE(0, smss_segment_direct_seek(env.h(), r, 0xFFFFFFF0u, &seg));
    seg_env::pwc(r)->dsc.seg_cnt = 3;
    EXPECT_EQ(0, env.close(r));

    auto *w = env.open(2, 'w');
    ASSERT_NE(nullptr, w);
    seg_env::pwc(w)->dsc.seg_cnt = 0x7FFFFFFFu;
    smss__writer_seg_reset(env.s(), seg_env::writer(w));
    env.clear_log();
    EXPECT_EQ(smss_err_cluster_full, env.whole(w, 100, 60, 70));
    for (auto &x : env.srcs()) {
        bool in_cluster = x.pos >= 2ull * 65536 && x.pos + x.len <= 3ull * 65536;
        EXPECT_TRUE(in_cluster || x.pos == 1024) << x.pos;
    }
    seg_env::pwc(w)->dsc.seg_cnt = 3;
    EXPECT_EQ(0, env.close(w));
}


// A reader's window that already holds slots the writer fills later sees
// the entries once they are written, without a device read.
TEST(seg_read, window_is_patched_by_index_writes) {
    seg_env env({512, 65536, 6}, 4, 8);
    auto *w = env.alloc();
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, env.whole(w, 100, i * 10, i * 10 + 5, i));
    auto *r = env.open(2, 'r');
    auto *rd = seg_env::reader(r);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, 3, nullptr, &seg));
    ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, 7, nullptr, &seg));  // window moves down over 11..4
    ASSERT_NE(nullptr, rd->pcache);
    EXPECT_EQ(smss_err_seg_index_broken, smss__seg_in_stor_get(env.s(), rd, 9, nullptr, &seg));
    ASSERT_EQ(0, env.whole(w, 100, 100, 105, 10));
    ASSERT_EQ(0, env.whole(w, 100, 110, 115, 11));  // flushes 8..11
    env.dev().clear_log();
    for (uint32_t sid = 8; sid < 12; ++sid) {
        ASSERT_EQ(0, smss__seg_in_stor_get(env.s(), rd, sid, nullptr, &seg)) << sid;
        EXPECT_EQ(sid * 10u, seg.start_time);
    }
    EXPECT_TRUE(env.dev().reads().empty());
    EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}


// Records in the writer's batch keep 64 bits, and the seek must stay within
// its bounds whatever they hold. The writer refuses such times, so they are
// put into the batch (and the cluster's range) directly: the
// interpolation's product wraps.
TEST(seg_read, time_seek_with_times_that_wrap_the_interpolation) {
    seg_env env({512, 65536, 6}, 64);
    auto *w = env.alloc();
    const uint64_t step = 1ull << 60;
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, env.whole(w, 10, i, i, i));
    smss__cluster *pwc = seg_env::pwc(w);
    ASSERT_EQ(10u, pwc->seg_index_cache_w.cnt);
    for (uint32_t i = 0; i < 10; ++i) {
        pwc->seg_index_cache_w.head[i].start_time = i * step;
        pwc->seg_index_cache_w.head[i].end_time = i * step + (step >> 1);
    }
    pwc->dsc.first_seg_time = 0;
    pwc->dsc.last_seg_time = 9 * step + (step >> 1);
    auto *r = env.open(2, 'r');
    for (uint32_t want : {0u, 3u, 8u, 9u}) {
        smss_seg_info seg{};
        ASSERT_EQ(0, seek_time(env, r, want * step + 5, &seg)) << want;
        EXPECT_EQ(want, current_id(env, r));
    }
    EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}

} // namespace
} // namespace segvault_test
