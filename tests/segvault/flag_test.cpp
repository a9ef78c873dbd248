// Segment flag changes: by id and by filter, in both records on the device,
// in the writer's batch and in readers' windows; failures and power cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "log_capture.h"
#include "seg_env.h"

namespace segvault_test {
namespace {

constexpr uint32_t kCid = 2;

// Segments i = 0..n-1 with payload 100 + 37 i and times [10 i, 10 i + 5]
// unless given; the writer is closed, a reader is returned.
smss_cluster_hdl *filled(seg_env &env, uint32_t n) {
    auto *w = env.alloc();
    EXPECT_NE(nullptr, w);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(0, env.whole(w, 100 + 37 * i, 10 * i, 10 * i + 5, i));
    EXPECT_EQ(0, env.close(w));
    return env.open(kCid, 'r');
}

uint32_t current_id(seg_env &env, smss_cluster_hdl *r) {
    uint32_t sid = 0xEEEEEEEE;
    smss_seg_info seg{};
    EXPECT_EQ(0, smss_segment_current(env.h(), r, &sid, &seg));
    return sid;
}

// Both records' flags of segment sid, read back with the kit's decoder
// (which checks the CRCs independently).
struct rec_flags {
    bool index_ok, meta_ok;
    uint8_t index, meta;
};
rec_flags flags_on_device(seg_env &env, uint32_t sid) {
    auto ix = env.view().index(kCid, sid);
    auto m = env.view().meta(kCid, ix.pos);
    return {ix.ok, m.ok, ix.flags, m.flags};
}

// The device image with segment sid's two records blanked out, to see that
// nothing else changed.
std::vector<uint8_t> image_without(seg_env &env, std::initializer_list<uint32_t> sids) {
    auto img = env.dev().mem();
    for (uint32_t sid : sids) {
        auto ix = env.view().index(kCid, sid);
        uint64_t e = uint64_t(kCid + 1) * env.g().C - 44ull * (sid + 1);
        std::fill_n(img.begin() + e, 44, 0);
        std::fill_n(img.begin() + uint64_t(kCid) * env.g().C + ix.pos, 192, 0);
    }
    return img;
}

TEST(seg_flag, direct_delete_and_recovery_rewrite_both_records) {
    seg_env env;
    auto *r = filled(env, 6);
    const auto before = image_without(env, {3});
    uint8_t buf[16];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_direct_read(env.h(), r, 1, sizeof buf, buf, &n));

    env.clear_log();
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r, 3));
    // Two writes, index entry first, then the meta record.
    auto ws = env.dev().writes();
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ(uint64_t(kCid + 1) * 65536 - 44 * 4, ws[0].pos);
    EXPECT_EQ(44u, ws[0].len);
    EXPECT_EQ(192u, ws[1].len);
    auto f = flags_on_device(env, 3);
    EXPECT_TRUE(f.index_ok && f.meta_ok);
    EXPECT_EQ(0x10, f.index);
    EXPECT_EQ(0x10, f.meta);
    EXPECT_EQ(before, image_without(env, {3}));

    // The reader stands on segment 3, rewound to its first byte.
    EXPECT_EQ(3u, current_id(env, r));
    EXPECT_EQ(100u + 37 * 3, seg_env::reader(r)->remain_data);
    auto want = seg_env::payload(100 + 37 * 3, 3);
    ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
    EXPECT_EQ(0, std::memcmp(buf, want.data(), sizeof buf));

    ASSERT_EQ(0, smss_segment_direct_recovery(env.h(), r, 3));
    f = flags_on_device(env, 3);
    EXPECT_EQ(0x11, f.index);
    EXPECT_EQ(0x11, f.meta);

    // A deleted segment stays readable by id and reports its flags, also
    // after a reopen.
    EXPECT_EQ(0, env.close(r));
    env.reopen();
    r = env.open(kCid, 'r');
    ASSERT_NE(nullptr, r);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 3, &seg));
    EXPECT_EQ(0x11, seg.flags);
    ASSERT_EQ(0, smss_segment_direct_read(env.h(), r, 3, sizeof buf, buf, &n));
    EXPECT_EQ(sizeof buf, n);
    EXPECT_EQ(0, std::memcmp(buf, want.data(), sizeof buf));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, writer_batch_takes_the_flags) {
    // Batch of 4: segments 0..3 flushed, 4 and 5 still in the writer's cache.
    seg_env env({512, 65536, 6}, 4);
    auto *w = env.alloc();
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(0, env.whole(w, 200, 10 * i, 10 * i + 5, i));
    ASSERT_EQ(2u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    auto *r = env.open(kCid, 'r');
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r, 5));
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r, 1));
    const auto &wc = seg_env::pwc(w)->seg_index_cache_w;
    EXPECT_EQ(0x10, wc.head[5 - wc.start_id].flags);
    EXPECT_EQ(5u, wc.head[5 - wc.start_id].sid);
    EXPECT_EQ(0, wc.head[4 - wc.start_id].flags);
    // The batch flush writes the flagged entry again, not the old one.
    ASSERT_EQ(0, env.close(w));
    for (uint32_t sid : {1u, 5u}) {
        auto f = flags_on_device(env, sid);
        EXPECT_TRUE(f.index_ok && f.meta_ok) << sid;
        EXPECT_EQ(0x10, f.index) << sid;
        EXPECT_EQ(0x10, f.meta) << sid;
    }
    EXPECT_EQ(0, flags_on_device(env, 4).index);
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, other_readers_see_the_change) {
    // Windows of 16 entries: the first reader loaded its window before the
    // flags changed through the second one.
    seg_env env({512, 65536, 6}, 0, 16);
    auto *r1 = filled(env, 6);
    auto *r2 = env.open(kCid, 'r');
    ASSERT_NE(nullptr, r2);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r1, 2, &seg));
    ASSERT_NE(nullptr, seg_env::reader(r1)->pcache);
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r2, 2));
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r2, 4));
    // r1 stays on segment 2 at its position but reports the new flags.
    EXPECT_EQ(2u, current_id(env, r1));
    ASSERT_EQ(0, smss_segment_current(env.h(), r1, nullptr, &seg));
    EXPECT_EQ(0x10, seg.flags);
    // Its window was brought up to date.
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r1, 4, &seg));
    EXPECT_EQ(0x10, seg.flags);
    EXPECT_EQ(0, env.close(r2));
    EXPECT_EQ(0, env.close(r1));
}

TEST(seg_flag, delete_by_filter_starts_after_the_current_segment) {
    seg_env env;
    auto *r = filled(env, 10);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 5, &seg));
    // Segments with an odd id (by their start time) are accepted.
    auto odd = [](void *, const smss_seg_info *g) -> int32_t { return (g->start_time / 10) % 2; };
    ASSERT_EQ(0, smss_segment_delete(env.h(), r, odd, nullptr));
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ((i > 5 && i % 2) ? 0x10 : 0, flags_on_device(env, i).index) << i;
    EXPECT_EQ(9u, current_id(env, r));
    // Nothing left after the last one: 0, nothing written.
    env.clear_log();
    EXPECT_EQ(0, smss_segment_delete(env.h(), r, nullptr, nullptr));
    EXPECT_TRUE(env.dev().writes().empty());

    // Without a current segment and without a filter every segment is flagged.
    auto *r2 = env.open(kCid, 'r');
    ASSERT_EQ(0, smss_segment_delete(env.h(), r2, nullptr, nullptr));
    for (uint32_t i = 0; i < 10; ++i) {
        auto f = flags_on_device(env, i);
        EXPECT_EQ(0x10, f.index) << i;
        EXPECT_EQ(0x10, f.meta) << i;
    }
    EXPECT_EQ(9u, current_id(env, r2));
    EXPECT_EQ(0, env.close(r2));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, delete_by_time_range) {
    struct row {
        const char *name;
        uint64_t start, end;
        bool flagged;
    };
    // The range is [100, 200]; a segment is hit when its start or its end
    // lies in it.
    const row rows[] = {
        {"before", 10, 90, false},
        {"ends on the lower bound", 50, 100, true},
        {"end inside", 80, 150, true},
        {"inside", 120, 130, true},
        {"start inside", 180, 260, true},
        {"spanning the range", 90, 210, false},
        {"starts on the upper bound", 200, 300, true},
        {"after", 201, 400, false},
    };
    seg_env env;
    auto *w = env.alloc();
    for (const auto &x : rows) ASSERT_EQ(0, env.whole(w, 300, x.start, x.end));
    ASSERT_EQ(0, env.close(w));
    auto *r = env.open(kCid, 'r');
    ASSERT_EQ(0, smss_segment_delete_by_time(env.h(), r, 100, 200));
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        auto f = flags_on_device(env, i);
        EXPECT_EQ(rows[i].flagged ? 0x10 : 0, f.index) << rows[i].name;
        EXPECT_EQ(f.index, f.meta) << rows[i].name;
    }
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, time_point_deletes_the_covering_segment) {
    seg_env env;
    auto *r = filled(env, 6);
    uint64_t t = 32;
    ASSERT_EQ(0, smss_segment_delete(env.h(), r, nullptr, &t));
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(i == 3 ? 0x10 : 0, flags_on_device(env, i).index) << i;
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, unreadable_segment_is_refused_and_its_neighbour_untouched) {
    seg_env env;
    auto *r = filled(env, 6);
    smss_seg_info seg{};
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 4, &seg));
    auto &mem = env.dev().mem();
    mem[uint64_t(kCid + 1) * 65536 - 44 * 3 + 10] ^= 0xFF;  // entry of segment 2
    const auto before = mem;
    orvex_test::log_capture cap;
    // Locating 2 without its predecessor's record finds segment 3: that
    // record must not be written into the slot of 2, nor 3 be flagged.
    EXPECT_EQ(smss_err_seg_index_broken, smss_segment_direct_delete(env.h(), r, 2));
    EXPECT_TRUE(cap.has({"smss__seg_direct_set_flags(dev[", "sid:2, flag:16", "failed when smss__seg_info_locate()"}));
    EXPECT_EQ(before, mem);
    EXPECT_EQ(4u, current_id(env, r));
    // Ids past the last segment fail the same way.
    EXPECT_NE(0, smss_segment_direct_delete(env.h(), r, 6));
    EXPECT_EQ(before, mem);
    EXPECT_EQ(4u, current_id(env, r));
    // Standing on segment 1, segment 2 is found through the meta chain: it is
    // flagged and its index entry written whole again.
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 1, &seg));
    ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r, 2));
    auto ix = env.view().index(kCid, 2);
    EXPECT_TRUE(ix.ok);
    EXPECT_EQ(0x10, ix.flags);
    EXPECT_EQ(0, flags_on_device(env, 3).index);
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_flag, failed_writes_are_reported) {
    for (uint64_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        seg_env env;
        auto *r = filled(env, 4);
        orvex_test::log_capture cap;
        env.dev().fail_write(k, smss_err_write_fail);
        EXPECT_EQ(smss_err_write_fail, smss_segment_direct_delete(env.h(), r, 2));
        EXPECT_TRUE(cap.has({"smss__seg_direct_set_flags(", "save cluster[2] seg-meta to pos[", "fail[-4]"}));
        env.dev().fail_write(k, smss_err_write_fail);
        EXPECT_EQ(smss_err_write_fail, smss_segment_delete(env.h(), r, nullptr, nullptr));
        EXPECT_TRUE(cap.has({"smss__seg_set_flags(", "save cluster[2] seg-meta to pos[", "fail[-4]"}));
        // A later change writes both records again.
        env.dev().clear_faults();
        ASSERT_EQ(0, smss_segment_direct_delete(env.h(), r, 2));
        auto f = flags_on_device(env, 2);
        EXPECT_EQ(0x10, f.index);
        EXPECT_EQ(0x10, f.meta);
        EXPECT_EQ(0, env.close(r));
    }
}

// Every cut over a flag change: after the reopen the segment's flags are
// either the old or the new value and every other segment reads as before.
TEST(seg_flag, power_cut_over_a_flag_change) {
    struct op {
        const char *name;
        int32_t (*run)(smss_dev *, smss_cluster_hdl *);
        std::vector<uint32_t> hit;
    };
    const op ops[] = {
        {"by id", [](smss_dev *d, smss_cluster_hdl *r) { return smss_segment_direct_delete(d, r, 2); }, {2}},
        {"by time", [](smss_dev *d, smss_cluster_hdl *r) { return smss_segment_delete_by_time(d, r, 20, 35); }, {2, 3}},
    };
    for (const auto &o : ops) {
        for (uint64_t k = 0; k <= 2 * o.hit.size(); ++k) {
            SCOPED_TRACE(std::string(o.name) + " cut after write " + std::to_string(k));
            seg_env env;
            auto *r = filled(env, 5);
            std::vector<smss_seg_info> was(5);
            for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, i, &was[i]));
            env.dev().cut_power_after(k);
            (void)o.run(env.h(), r);
            env.power_cycle();
            r = env.open(kCid, 'r');
            ASSERT_NE(nullptr, r);
            for (uint32_t i = 0; i < 5; ++i) {
                smss_seg_info seg{};
                ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, i, &seg)) << i;
                bool hit = std::find(o.hit.begin(), o.hit.end(), i) != o.hit.end();
                smss_seg_info want = was[i];
                if (hit && seg.flags == 0x10) want.flags = 0x10;
                EXPECT_TRUE(seg_same(want, seg)) << i << " flags " << int(seg.flags);
                uint8_t buf[64];
                uint32_t n = 0;
                ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
                EXPECT_EQ(0, std::memcmp(buf, seg_env::payload(100 + 37 * i, i).data(), n));
                // Where the index took the change, a retry makes both agree.
                auto f = flags_on_device(env, i);
                EXPECT_TRUE(f.index_ok && f.meta_ok);
                EXPECT_TRUE(f.meta == 0 || f.meta == f.index);
            }
            EXPECT_EQ(0, env.close(r));
        }
    }
}

// A record torn by the cut: walking the cluster still gives every segment
// once, the flagged one with its old or new flags, the rest as they were.
TEST(seg_flag, torn_record_over_a_flag_change) {
    struct tear {
        uint64_t k, keep;
    };
    const tear tears[] = {{1, 0}, {1, 4}, {1, 12}, {1, 27}, {1, 43}, {2, 0}, {2, 13}, {2, 100}, {2, 191}};
    for (const auto &t : tears) {
        SCOPED_TRACE("write " + std::to_string(t.k) + " keeps " + std::to_string(t.keep));
        seg_env env;
        auto *r = filled(env, 5);
        std::vector<smss_seg_info> was(5);
        for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, i, &was[i]));
        env.dev().tear_write(t.k, t.keep);
        env.dev().cut_power_after(t.k);
        (void)smss_segment_direct_delete(env.h(), r, 2);
        env.power_cycle();
        r = env.open(kCid, 'r');
        ASSERT_NE(nullptr, r);
        smss_seg_info seg{};
        int32_t rc = smss_segment_seek(env.h(), r, nullptr, nullptr, &seg);
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(0, rc) << i;
            uint32_t sid = 99;
            ASSERT_EQ(0, smss_segment_current(env.h(), r, &sid, nullptr));
            ASSERT_EQ(i, sid);
            smss_seg_info want = was[i];
            if (i == 2 && seg.flags == 0x10) want.flags = 0x10;
            seg.sid = want.sid;
            EXPECT_TRUE(seg_same(want, seg)) << i << " flags " << int(seg.flags);
            uint8_t buf[64];
            uint32_t n = 0;
            ASSERT_EQ(0, smss_segment_read(env.h(), r, sizeof buf, buf, &n));
            EXPECT_EQ(0, std::memcmp(buf, seg_env::payload(100 + 37 * i, i).data(), n));
            rc = smss_segment_next(env.h(), r, nullptr, nullptr, &seg);
        }
        EXPECT_NE(0, rc);
        EXPECT_EQ(0, env.close(r));
    }
}

TEST(seg_flag, entry_checks) {
    seg_env env;
    auto *r = filled(env, 2);
    auto *w = env.open(kCid, 'w');
    ASSERT_NE(nullptr, w);
    smss_dev bogus{{'x', 'x', 'x', 'x'}};
    orvex_test::log_capture cap;
    struct call {
        const char *name;
        int32_t (*run)(smss_dev *, smss_cluster_hdl *);
    };
    const call calls[] = {
        {"smss_segment_direct_delete", [](smss_dev *d, smss_cluster_hdl *h) { return smss_segment_direct_delete(d, h, 0); }},
        {"smss_segment_direct_recovery", [](smss_dev *d, smss_cluster_hdl *h) { return smss_segment_direct_recovery(d, h, 0); }},
        {"smss_segment_delete", [](smss_dev *d, smss_cluster_hdl *h) { return smss_segment_delete(d, h, nullptr, nullptr); }},
        {"smss_segment_delete_by_time", [](smss_dev *d, smss_cluster_hdl *h) { return smss_segment_delete_by_time(d, h, 0, 9); }},
    };
    env.clear_log();
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(smss_err_invalid_pointer, c.run(nullptr, r));
        EXPECT_EQ(smss_err_invalid_pointer, c.run(env.h(), nullptr));
        EXPECT_TRUE(cap.has({std::string("err: ") + c.name + "(dev[", "null pointer,dev[", "segvault/smss_module:"}));
        EXPECT_EQ(smss_err_invalid_obj, c.run(&bogus, r));
        EXPECT_TRUE(cap.has({c.name, "invalid magic[0x78787878]."}));
        EXPECT_EQ(smss_err_not_allow_read, c.run(env.h(), w));
        EXPECT_TRUE(cap.has({c.name, "invalid reader magic[0x74697277]."}));
        env.s()->stor_info.state = 1;
        EXPECT_EQ(smss_err_unknow_dev_state, c.run(env.h(), r));
        env.s()->stor_info.state = 0;
    }
    EXPECT_TRUE(cap.has({"smss_segment_direct_delete(dev[", "phdl[(nil)], sid:0) null pointer,dev["}));
    EXPECT_TRUE(env.dev().writes().empty());
    EXPECT_EQ(0, env.close(w));
    EXPECT_EQ(0, env.close(r));
}

} // namespace
} // namespace segvault_test
