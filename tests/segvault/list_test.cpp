// Listing a cluster's segment records: continuation, merging, the writer's
// batch, unreadable records, and the caller's array bounds.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "seg_env.h"

namespace segvault_test {
namespace {

// The first cluster allocated on a fresh store. The tests open it by this id and do not ask the
// writer's handle for it.
constexpr uint32_t kCid = 2;

// Writes n segments into a new cluster and returns a reader, which the caller must close. Segment
// i holds 100 + i bytes and covers times 10 * i to 10 * i + 5, so lengths and times both tell
// which segment a record came from. With type_every 3 the data types run 0,0,0,1,1,1; with 0 they
// are all 1.
smss_cluster_hdl *filled(seg_env &env, uint32_t n, uint8_t type_every = 0) {
    auto *w = env.alloc();
    EXPECT_NE(nullptr, w);
    for (uint32_t i = 0; i < n; ++i) {
        auto d = seg_env::desc(100 + i, 10 * i, 10 * i + 5, 3, type_every ? uint8_t(i / type_every) : 1);
        EXPECT_EQ(0, env.write(w, d, seg_env::payload(100 + i, i)));
    }
    EXPECT_EQ(0, env.close(w));
    return env.open(kCid, 'r');
}

// What a direct seek reports for segment sid.
smss_seg_info seek_rec(seg_env &env, smss_cluster_hdl *r, uint32_t sid) {
    smss_seg_info seg{};
    EXPECT_EQ(0, smss_segment_direct_seek(env.h(), r, sid, &seg));
    // Set here so the comparison in seg_same, which includes sid, does not rest on the seek having
    // filled it.
    seg.sid = sid;
    return seg;
}

// Unlike seg_same this counts the padding too, which suits guard records: no byte of them may
// change.
bool bytes_same(const smss_seg_info &a, const smss_seg_info &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Returning 1 folds curr into out. The start time and sid stay those of the first record merged,
// while the lengths add up.
int32_t merge_all(const smss_seg_info *, const smss_seg_info *curr, smss_seg_info *out) {
    out->end_time = curr->end_time;
    out->data_len += curr->data_len;
    return 1;
}

// Neighbours of one data type become one record.
int32_t merge_same_type(const smss_seg_info *prev, const smss_seg_info *curr, smss_seg_info *out) {
    // Returning 0 makes curr a record of its own. A merge here leaves data_len alone, so it stays
    // that of the first segment.
    if (prev->data_type != curr->data_type) return 0;
    out->end_time = curr->end_time;
    return 1;
}

TEST(seg_list, records_and_continuation) {
    seg_env env;
    auto *r = filled(env, 10);
    std::vector<smss_seg_info> want;
    for (uint32_t i = 0; i < 10; ++i) want.push_back(seek_rec(env, r, i));
    // The seeks above moved the reader, so it is parked at 7, neither end of the list; a listing
    // that moved it would show in the check further down.
    ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 7, nullptr));

    // Pages of 4 continue from the last sid + 1 and meet the whole list.
    std::vector<smss_seg_info> got;
    uint32_t start = 0;
    for (;;) {
        smss_seg_info page[4];
        // More than a page can hold, so a call that forgot to set the count would fail the check
        // against 4.
        uint32_t n = 99;
        int32_t rc = smss_segment_list(env.h(), r, start, nullptr, 4, page, &n);
        ASSERT_EQ(0, rc);
        // The end is a success with a count of 0. Ten records come as pages of 4, 4 and 2, then an
        // empty one from sid 10.
        if (n == 0) break;
        ASSERT_LE(n, 4u);
        got.insert(got.end(), page, page + n);
        start = page[n - 1].sid + 1;
    }
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seg_same(want[i], got[i])) << i;
    // The reader did not move.
    uint32_t sid = 0;
    ASSERT_EQ(0, smss_segment_current(env.h(), r, &sid, nullptr));
    EXPECT_EQ(7u, sid);

    // Nothing asked for: 0 and a count of 0.
    smss_seg_info one{};
    uint32_t n = 99;
    EXPECT_EQ(0, smss_segment_list(env.h(), r, 10, nullptr, 4, &one, &n));
    EXPECT_EQ(0u, n);
    n = 99;
    // With no room asked for, a null array is accepted; entry_checks shows the same null refused
    // when the size is 2.
    EXPECT_EQ(0, smss_segment_list(env.h(), r, 0, nullptr, 0, nullptr, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_list, merging) {
    seg_env env;
    auto *r = filled(env, 9, 3);  // data types 0,0,0,1,1,1,2,2,2
    smss_seg_info arr[9];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_list(env.h(), r, 0, merge_all, 9, arr, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0u, arr[0].start_time);
    EXPECT_EQ(85u, arr[0].end_time);
    // The lengths run from 100 to 108, so the sum is 900 plus 0 + 1 + ... + 8 = 36.
    EXPECT_EQ(9u * 100 + 36, arr[0].data_len);

    // A merge takes no slot; the list ends when the array is full, and the
    // next page starts after the last record's sid.
    ASSERT_EQ(0, smss_segment_list(env.h(), r, 1, merge_same_type, 2, arr, &n));
    ASSERT_EQ(2u, n);
    // Starting at sid 1, the first group has only segments 1 and 2, hence 10 to 25. Segment 3 then
    // takes the last slot and the list stops, so 4 and 5 are not merged into it.
    EXPECT_EQ(10u, arr[0].start_time);
    EXPECT_EQ(25u, arr[0].end_time);
    EXPECT_EQ(1u, arr[0].sid);  // the merged record keeps what the callback left
    EXPECT_EQ(30u, arr[1].start_time);
    EXPECT_EQ(35u, arr[1].end_time);
    EXPECT_EQ(3u, arr[1].sid);
    // Starts at sid 4: segments 4 and 5 merge into 40 to 55, and 6 to 8 into 60 to 85.
    ASSERT_EQ(0, smss_segment_list(env.h(), r, arr[1].sid + 1, merge_same_type, 9, arr, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(40u, arr[0].start_time);
    EXPECT_EQ(55u, arr[0].end_time);
    EXPECT_EQ(60u, arr[1].start_time);
    EXPECT_EQ(85u, arr[1].end_time);
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_list, includes_the_writers_batch) {
    seg_env env({512, 65536, 6}, 8);
    auto *w = env.alloc();
    for (uint32_t i = 0; i < 11; ++i) ASSERT_EQ(0, env.whole(w, 300, 10 * i, 10 * i + 5, i));
    // With room for 8 entries in the batch, 11 segments leave 3 that wait in the writer's memory.
    ASSERT_EQ(3u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    // Opened while the writer is still open, so segments 8 to 10 can only come from that batch.
    auto *r = env.open(kCid, 'r');
    smss_seg_info arr[16];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_list(env.h(), r, 0, nullptr, 16, arr, &n));
    ASSERT_EQ(11u, n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(i, arr[i].sid);
        EXPECT_EQ(10u * i, arr[i].start_time);
    }
    EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}

TEST(seg_list, unreadable_records_are_skipped) {
    seg_env env;
    auto *r = filled(env, 6);
    auto &mem = env.dev().mem();
    // Entries grow down from the cluster's end, 44 bytes each, so entry 2 starts 132 bytes before
    // it. Byte 10 belongs to data_len, inside the summed range, so flipping it breaks the entry's
    // CRC.
    auto index_byte = [&](uint32_t sid) -> uint8_t & { return mem[uint64_t(kCid + 1) * 65536 - 44 * (sid + 1) + 10]; };
    // Segment 2's entry is broken but its meta chain is whole: still listed.
    index_byte(2) ^= 0xFF;
    smss_seg_info arr[6];
    uint32_t n = 0;
    ASSERT_EQ(0, smss_segment_list(env.h(), r, 0, nullptr, 6, arr, &n));
    EXPECT_EQ(6u, n);
    // Also listed from it on, through its meta record... unless it has no
    // listed predecessor: then it is skipped with a line.
    orvex_test::log_capture cap;
    ASSERT_EQ(0, smss_segment_list(env.h(), r, 2, nullptr, 6, arr, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(3u, arr[0].sid);
    EXPECT_TRUE(cap.has({"smss__seg_list(dev[", "err_count[", "] Can't find seg-info, cid[2], seg_cnt[6], sid[2], ret[-33]"}));

    // Nothing readable at all.
    for (uint32_t i : {0u, 1u, 3u, 4u, 5u}) index_byte(i) ^= 0xFF;
    // The first segment's meta record starts after two sectors, at 1024, and byte 20 is in its
    // data_len. Breaking it takes away the start of the meta chain. The loop above leaves out
    // segment 2, since a second flip would mend its entry.
    mem[uint64_t(kCid) * 65536 + 1024 + 20] ^= 0xFF;  // segment 0's meta record
    cap.clear();
    // A value other than 0, to show that the count is cleared on the error path too.
    n = 99;
    EXPECT_EQ(smss_err_found_no_segment, smss_segment_list(env.h(), r, 0, nullptr, 6, arr, &n));
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(cap.has({"list found nothing, seg_cnt[6] <= start_id[0], buff_sz[6], ret["}));
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_list, never_writes_past_the_array) {
    seg_env env;
    auto *r = filled(env, 8);
    for (uint32_t sz : {1u, 3u, 7u}) {
        // Two spare records follow the sz asked for. The cluster has 8 segments, more than each
        // size tried, so the list always has something left that could spill into them.
        std::vector<smss_seg_info> arr(sz + 2);
        std::memset(arr.data(), 0xA5, arr.size() * sizeof arr[0]);
        const auto guard = arr[sz];
        uint32_t n = 0;
        ASSERT_EQ(0, smss_segment_list(env.h(), r, 0, nullptr, sz, arr.data(), &n));
        EXPECT_EQ(sz, n);
        EXPECT_TRUE(bytes_same(guard, arr[sz])) << sz;
        EXPECT_TRUE(bytes_same(guard, arr[sz + 1])) << sz;
    }
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_list, entry_checks) {
    seg_env env;
    auto *r = filled(env, 2);
    auto *w = env.open(kCid, 'w');
    smss_seg_info arr[2];
    uint32_t n = 0;
    // Only the magic is set, four times 0x78, so the handle must be refused before its other
    // members are used.
    smss_dev bogus{{'x', 'x', 'x', 'x'}};
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_list(nullptr, r, 0, nullptr, 2, arr, &n));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_list(env.h(), nullptr, 0, nullptr, 2, arr, &n));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_list(env.h(), r, 0, nullptr, 2, arr, nullptr));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_list(env.h(), r, 0, nullptr, 2, nullptr, &n));
    EXPECT_TRUE(cap.has({"err: smss_segment_list(dev[", "start_id[0], merge[(nil)], sz[2], adesc[",
                         "invalid pointer[", "segvault/smss_module:"}));
    EXPECT_EQ(smss_err_invalid_obj, smss_segment_list(&bogus, r, 0, nullptr, 2, arr, &n));
    EXPECT_TRUE(cap.has({"smss_segment_list(", "invalid magic[0x78787878]."}));
    EXPECT_EQ(smss_err_not_allow_read, smss_segment_list(env.h(), w, 0, nullptr, 2, arr, &n));
    EXPECT_TRUE(cap.has({"smss_segment_list(", "invalid reader magic[0x74697277]."}));
    env.s()->stor_info.state = 1;
    EXPECT_EQ(smss_err_unknow_dev_state, smss_segment_list(env.h(), r, 0, nullptr, 2, arr, &n));
    // Put back before the closes, so that they run on a store in its normal state.
    env.s()->stor_info.state = 0;
    EXPECT_EQ(0, env.close(w));
    EXPECT_EQ(0, env.close(r));
}

} // namespace
} // namespace segvault_test
