// Segment writing: chunk flags, the device writes and their order, the
// writer batch, the space check and the bookkeeping after each segment.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "seg_env.h"

namespace segvault_test {
namespace {

// WH marks a chunk that both opens and finishes its segment; a flag of 0 continues the segment in
// progress.
constexpr uint8_t ST = SMSS_SEG_FLAG_START, EN = SMSS_SEG_FLAG_END, WH = ST | EN;

// One chunk handed to the writer. type is the data type carried in its descriptor, and rc is the
// result expected for this chunk alone, so a case can mix accepted and refused chunks.
struct step {
    uint8_t flag;
    uint8_t type;
    uint32_t len;
    int32_t rc;
};
struct flag_case {
    const char *name;
    std::vector<step> steps;
    uint32_t segs_after;     // completed segments after the steps
    uint32_t pending_after;  // bytes of the segment in progress
};

// Feeds each chunk sequence to a fresh writer and checks every return code, then compares the
// completed count and the pending byte count in memory. A refused chunk must leave both as they
// were, which is why type_conflict ends with 0 segments and the 10 bytes of its START chunk still
// pending.
TEST(seg_write, flag_state_machine) {
    // A START that arrives while a segment is open finishes that segment first. In
    // start_start_finishes_first the 10-byte segment becomes the completed one and the new 20
    // bytes stay pending; in start_then_whole the second chunk also carries END, so two segments
    // are complete and nothing is pending.
    const flag_case cases[] = {
        {"no_start_on_fresh_writer", {{0, 1, 10, smss_err_lack_seg_flag}}, 0, 0},
        {"end_only_on_fresh_writer", {{EN, 1, 10, smss_err_lack_seg_flag}}, 0, 0},
        {"length_zero", {{WH, 1, 0, smss_err_invalid_seg_info}}, 0, 0},
        {"whole", {{WH, 1, 10, 0}}, 1, 0},
        {"start_then_end", {{ST, 1, 10, 0}, {EN, 1, 20, 0}}, 1, 0},
        {"start_cont_end", {{ST, 1, 10, 0}, {0, 1, 5, 0}, {EN, 1, 20, 0}}, 1, 0},
        {"start_start_finishes_first", {{ST, 1, 10, 0}, {ST, 1, 20, 0}}, 1, 20},
        {"start_then_whole", {{ST, 1, 10, 0}, {WH, 2, 20, 0}}, 2, 0},
        {"type_conflict", {{ST, 1, 10, 0}, {0, 2, 5, smss_err_conflict_seg_flag_type}}, 0, 10},
        {"end_with_other_type", {{ST, 1, 10, 0}, {EN, 2, 5, smss_err_conflict_seg_flag_type}}, 0, 10},
        {"new_start_may_change_type", {{ST, 1, 10, 0}, {ST, 2, 5, 0}}, 1, 5},
        {"after_end_a_chunk_needs_start", {{WH, 1, 10, 0}, {0, 1, 5, smss_err_lack_seg_flag}}, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seg_env env;
        auto *w = env.alloc();
        ASSERT_NE(nullptr, w);
        uint64_t t = 100;
        for (const auto &st : c.steps) {
            // The buffer has at least one byte even when the descriptor says 0, because an empty
            // vector may return a null data pointer and length_zero must be refused for its
            // length, not for its pointer.
            auto data = seg_env::payload(st.len ? st.len : 1, 0);
            auto d = seg_env::desc(st.len, t, t + 10, st.flag, st.type);
            t += 10;
            EXPECT_EQ(st.rc, env.write(w, d, data));
        }
        EXPECT_EQ(c.segs_after, seg_env::pwc(w)->dsc.seg_cnt);
        EXPECT_EQ(c.pending_after, seg_env::writer(w)->curr_seg_w.data_len);
        // Cases that end with pending bytes close here with a segment still in progress, and the
        // close must succeed for them too.
        EXPECT_EQ(0, env.close(w));
    }
}

TEST(seg_write, closed_permit_refuses_every_chunk) {
    seg_env env;
    auto *w = env.alloc();
    ASSERT_EQ(0, env.whole(w, 100, 1, 2));
    // The permit is cleared by hand while the cluster still has plenty of room, so a refusal as
    // full cannot be due to the space check.
    seg_env::pwc(w)->dsc.write_permit = 0;
    for (uint8_t flag : {uint8_t(0), ST, EN, WH})
        EXPECT_EQ(smss_err_cluster_full, env.whole(w, 100, 3, 4)) << int(flag);
    EXPECT_EQ(1u, seg_env::pwc(w)->dsc.seg_cnt);
    EXPECT_EQ(0, env.close(w));
}

// Whole segment: payload straight from the caller's buffer, then the meta
// record, then the index entry; nothing else.
TEST(seg_write, whole_segment_device_writes) {
    seg_env env;
    auto *w = env.alloc();
    // The tests expect the first allocation to return cluster 2, so with 65536-byte clusters its
    // bytes start at 2 * 65536.
    const uint64_t base = 2ull * 65536;
    // Dropping the writes made by the allocation lets the checks below index the log from 0.
    env.clear_log();
    auto data = seg_env::payload(1000, 9);
    auto d = seg_env::desc(1000, 500, 540, 0xE3, 7);
    ASSERT_EQ(0, env.write(w, d, data));
    const auto &src = env.srcs();
    ASSERT_EQ(3u, src.size());
    // The first segment starts at 1024, after two 512-byte units, and its payload follows one more
    // unit kept for the meta record: 1024 + 512 = 1536 from the cluster's start.
    EXPECT_EQ(base + 1024 + 512, src[0].pos);
    EXPECT_EQ(1000u, src[0].len);
    // The same address in the log shows that the payload went to the device without an
    // intermediate copy.
    EXPECT_EQ(static_cast<const void *>(data.data()), src[0].buf);
    EXPECT_EQ(base + 1024, src[1].pos);
    EXPECT_EQ(192u, src[1].len);
    // Index entries grow down from the cluster's end while segments grow up from its start. Entry
    // i lies at end - 44 * (i + 1), so entry 0 takes the last 44 bytes.
    EXPECT_EQ(base + 65536 - 44, src[2].pos);
    EXPECT_EQ(44u, src[2].len);

    auto m = env.view().meta(2, 1024);
    ASSERT_TRUE(m.ok);
    // The descriptor was given 0xE3, but the record keeps 0xE0: the two low bits are not stored,
    // while the upper three come back unchanged.
    EXPECT_EQ(0xE0, m.flags);
    EXPECT_EQ(7, m.data_type);
    // The span is the 512-byte meta unit plus the payload rounded up to 512: 512 + 1024 = 1536 for
    // 1000 bytes.
    EXPECT_EQ(1536u, m.span);
    EXPECT_EQ(1000u, m.data_len);
    EXPECT_EQ(500u, m.start_time);
    // The record holds a duration instead of an end time: 540 - 500 = 40.
    EXPECT_EQ(40u, m.duration);
    EXPECT_EQ(0, m.segment_NO);
    auto x = env.view().index(2, 0);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(1024u, x.pos);
    EXPECT_EQ(0xE0, x.flags);
    EXPECT_EQ(0, std::memcmp(x.refer, d.refer.pdata, 16));
    EXPECT_EQ(0, std::memcmp(env.view().payload(2, 1024), data.data(), 1000));
    EXPECT_EQ(0, env.close(w));
}

// Each chunk's payload goes out as it arrives, packed directly behind the previous one, while the
// meta record and index entry wait for END. That gives five writes: three payloads, one meta, one
// index entry.
TEST(seg_write, three_chunk_segment_device_writes) {
    seg_env env;
    auto *w = env.alloc();
    const uint64_t base = 2ull * 65536;
    ASSERT_EQ(0, env.whole(w, 1000, 1, 2));  // the segment starts at 1024 + 1536
    env.clear_log();
    std::vector<std::vector<uint8_t>> parts{seg_env::payload(300, 1), seg_env::payload(700, 2),
                                            seg_env::payload(100, 3)};
    const uint8_t flags[] = {ST, 0, EN};
    for (int i = 0; i < 3; ++i) {
        auto d = seg_env::desc(uint32_t(parts[i].size()), 10 + i, 20 + i, flags[i]);
        // The masks are 1, 2 and 4, so a chunk left out of the merge would show up as a missing
        // bit in the stored 7.
        d.trigger = uint8_t(1 << i);
        ASSERT_EQ(0, env.write(w, d, parts[i]));
    }
    const auto &src = env.srcs();
    ASSERT_EQ(5u, src.size());
    const uint64_t pos = 2560;
    EXPECT_EQ(base + pos + 512, src[0].pos);
    // Chunks are not padded individually: the second starts at 512 + 300 = 812 and the third at
    // 812 + 700 = 1512. Rounding applies to the segment as a whole.
    EXPECT_EQ(base + pos + 812, src[1].pos);
    EXPECT_EQ(base + pos + 1512, src[2].pos);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<const void *>(parts[i].data()), src[i].buf);
    EXPECT_EQ(base + pos, src[3].pos);
    EXPECT_EQ(192u, src[3].len);
    // This is the cluster's second segment, so its index entry is the second from the end: 2 * 44
    // = 88 bytes below it.
    EXPECT_EQ(base + 65536 - 88, src[4].pos);
    auto x = env.view().index(2, 1);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(1100u, x.data_len);
    EXPECT_EQ(7, x.trigger);   // the OR of the chunks' masks
    EXPECT_EQ(10u, x.start_time);
    // The start comes from the first chunk (10) and the end from the last (22), giving 22 - 10 =
    // 12.
    EXPECT_EQ(12u, x.duration);  // the last chunk's end
    EXPECT_EQ(0, env.close(w));
}

// seg_cache_num 4: the fourth segment writes the batch, ids 3, 2, 1, 0 in
// ascending addresses, as one write.
TEST(seg_write, batch_flush_of_four) {
    seg_env env({512, 65536, 6}, 4);
    auto *w = env.alloc();
    // End of cluster 2, from which the index entries are counted down.
    const uint64_t end = 3ull * 65536;
    env.clear_log();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, env.whole(w, 100, i * 10, i * 10 + 5));
    // The four entries would occupy the last 176 bytes of the cluster, so every write so far must
    // start below that range.
    for (auto &x : env.srcs()) EXPECT_LT(x.pos, end - 44 * 4) << "no index entry yet";
    env.clear_log();
    ASSERT_EQ(0, env.whole(w, 100, 30, 35));
    const auto &src = env.srcs();
    ASSERT_EQ(3u, src.size());
    // Entry 3 has the lowest address, so the batch starts at end - 176 and covers all four entries
    // without a gap.
    EXPECT_EQ(end - 44ull * 4, src[2].pos);
    EXPECT_EQ(44u * 4, src[2].len);
    for (uint32_t i = 0; i < 4; ++i) {
        auto x = env.view().index(2, i);
        ASSERT_TRUE(x.ok) << i;
        EXPECT_EQ(i * 10u, x.start_time);
        // A 100-byte payload rounds up to 512 and the meta unit adds 512, so each segment takes
        // 1024 bytes.
        EXPECT_EQ(1024u + 1024 * i, x.pos);
    }
    EXPECT_EQ(0u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    // Two more stay in the batch until the close flushes them.
    ASSERT_EQ(0, env.whole(w, 100, 40, 45));
    ASSERT_EQ(0, env.whole(w, 100, 50, 55));
    EXPECT_FALSE(env.view().index(2, 4).ok);
    EXPECT_EQ(0, env.close(w));
    EXPECT_TRUE(env.view().index(2, 4).ok);
    EXPECT_TRUE(env.view().index(2, 5).ok);
}

// A failed batch write keeps the batch; the next segment writes it first.
TEST(seg_write, failed_batch_flush_is_retried) {
    seg_env env({512, 65536, 6}, 4);
    auto *w = env.alloc();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, env.whole(w, 100, i * 10, i * 10 + 5));
    orvex_test::log_capture cap;
    // The count starts at this call, so the third write of the next segment is the one that fails.
    env.dev().fail_write(3, smss_err_write_fail);  // payload, meta, then the batch
    EXPECT_EQ(0, env.whole(w, 100, 30, 35));       // a whole segment does not fail for it
    EXPECT_TRUE(cap.has({"save cluster[2] seg[3] index fail[-4]"}));
    // The segment counts as completed, since its payload and meta are on the device, while its
    // index entry stays in memory. The batch therefore remains full at 4.
    EXPECT_EQ(4u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    EXPECT_EQ(4u, seg_env::pwc(w)->dsc.seg_cnt);
    EXPECT_FALSE(env.view().index(2, 0).ok);
    ASSERT_EQ(0, env.whole(w, 100, 40, 45));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(env.view().index(2, i).ok) << i;
    // The retry has to empty the full batch before the new entry can go in, so the fifth segment
    // is alone in it and the batch now starts at id 4.
    EXPECT_EQ(1u, seg_env::pwc(w)->seg_index_cache_w.cnt);
    EXPECT_EQ(4u, seg_env::pwc(w)->seg_index_cache_w.start_id);
    EXPECT_EQ(0, env.close(w));
    EXPECT_TRUE(env.view().index(2, 4).ok);
}

// A chunk that does not fit finishes the segment in progress, seals the
// cluster and writes none of its own bytes.
TEST(seg_write, full_path) {
    seg_env env;
    auto *w = env.alloc();
    const uint64_t base = 2ull * 65536, end = base + 65536;
    auto first = seg_env::payload(1000, 1);
    ASSERT_EQ(0, env.write(w, seg_env::desc(1000, 1, 2, ST), first));
    env.clear_log();
    auto big = seg_env::payload(65536, 2);
    // The pending 1000 bytes count towards the need: 512 + 44 + round512(1000 + 63000) = 64556,
    // more than the 64512 bytes free in a fresh cluster. The chunk is refused although 63000 bytes
    // alone would round to 63488 and fit.
    EXPECT_EQ(smss_err_cluster_full, env.write(w, seg_env::desc(63000, 3, 4, 0), big));
    const auto &src = env.srcs();
    ASSERT_EQ(4u, src.size());
    // The pending segment must be complete before the cluster is sealed, so its meta and index
    // entry precede the cluster's own entry and statistics.
    EXPECT_EQ(base + 1024, src[0].pos);           // meta of the pending segment
    EXPECT_EQ(end - 44, src[1].pos);              // its index entry
    EXPECT_EQ(2ull * 512, src[2].pos);            // the cluster's entry in boot cluster 0
    EXPECT_EQ(base + 512, src[3].pos);            // its statistics
    for (auto &x : src) EXPECT_NE(static_cast<const void *>(big.data()), x.buf);
    EXPECT_EQ(0, seg_env::pwc(w)->dsc.write_permit);
    EXPECT_EQ(1u, seg_env::pwc(w)->dsc.seg_cnt);
    // Even a 10-byte segment is refused now, because sealing cleared the write permit whatever
    // space is left.
    EXPECT_EQ(smss_err_cluster_full, env.whole(w, 10, 5, 6));
    EXPECT_EQ(0, env.close(w));
}

// need = S + 44 + round512(pending + chunk), in 64 bits.
TEST(seg_write, space_check_boundary) {
    const uint32_t C = 65536, S = 512;
    const uint32_t fresh = C - 2 * S;  // free_sz of a fresh cluster
    struct row {
        const char *name;
        uint32_t pending;  // bytes of a START chunk written first (0: none)
        uint32_t chunk;
        bool fits;
    };
    const uint32_t most = fresh - S - 44;  // 63956: rounded payload must stay within it
    // The largest multiple of 512 within 63956 is 124 * 512 = 63488; one byte more rounds up to
    // 64000 and no longer fits.
    const uint32_t most512 = most / 512 * 512;
    // The continued rows show that pending and new bytes are added before rounding: 100 + 63388 is
    // exactly 63488 and fits, while 400 + 63188 = 63588 rounds to 64000 and does not. In the
    // 32-bit wrap row, 512 + 0xFFFFFE00 is 2^32, which would become 0 in 32 bits and seem to fit.
    const row rows[] = {
        {"whole_at_limit", 0, most512, true},
        {"whole_one_over", 0, most512 + 1, false},
        {"continued_at_limit", 100, most512 - 100, true},
        {"continued_rounds_over", 100, most512 - 100 + 1, false},
        {"continued_each_small_sum_large", 400, most512 - 300, false},
        {"chunk_0xFFFFFFFF", 0, 0xFFFFFFFFu, false},
        {"continued_rounding_wraps_32_bits", 512, 0xFFFFFE00u, false},
        {"continued_0xFFFFFFFF", 1, 0xFFFFFFFFu, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        seg_env env;
        auto *w = env.alloc();
        std::vector<uint8_t> small(4096, 0x11), big(65536, 0x22);
        if (r.pending) {
            ASSERT_EQ(0, env.write(w, seg_env::desc(r.pending, 1, 2, ST), small));
        }
        env.clear_log();
        // Chunks larger than the buffer are refused before any byte is read.
        const std::vector<uint8_t> &buf = r.chunk <= big.size() ? big : small;
        // The pending bytes were written as a START chunk, so this one must continue and end that
        // segment; without pending bytes it has to be a whole segment.
        uint8_t flag = r.pending ? EN : WH;
        int32_t rc = env.write(w, seg_env::desc(r.chunk, 3, 4, flag), buf);
        EXPECT_EQ(r.fits ? 0 : smss_err_cluster_full, rc);
        const uint64_t lo = 2ull * C, hi = 3ull * C;
        for (auto &x : env.srcs()) {
            // A write may touch cluster 2 alone, apart from its 184-byte entry in boot cluster 0,
            // which is written when the cluster is sealed. The bound on the length catches a
            // wrapped size.
            bool in_cluster = x.pos >= lo && x.pos + x.len <= hi;
            bool boot_entry = x.pos == 2ull * S && x.len == 184;
            EXPECT_TRUE(in_cluster || boot_entry) << x.pos << "+" << x.len;
            EXPECT_LE(x.len, uint64_t(C));
        }
        // A refused chunk still leaves one segment if bytes were pending, because the full path
        // finishes that segment; with nothing pending the count stays 0.
        EXPECT_EQ(r.fits ? 1u : (r.pending ? 1u : 0u), seg_env::pwc(w)->dsc.seg_cnt);
        EXPECT_EQ(0, env.close(w));
    }
}

TEST(seg_write, bookkeeping_after_each_segment) {
    seg_env env;
    auto *w = env.alloc();
    // The ends are deliberately out of order, so a value that merely copies the latest end would
    // read 60 instead of 90.
    const uint64_t ends[] = {50, 40, 90, 60};
    uint64_t start = 10;
    for (uint32_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(0, env.whole(w, 1000, start, ends[k - 1]));
        start += 5;
        const auto &d = seg_env::pwc(w)->dsc;
        EXPECT_EQ(k, d.seg_cnt);
        // Each segment costs 512 for meta, 1024 for the rounded payload and 44 for the index
        // entry, 1580 in all.
        EXPECT_EQ(65536u - 1024 - k * 1580, d.free_sz);
        // The write position moves by 1536, not 1580, because the 44 index bytes are taken from
        // the other end of the cluster.
        EXPECT_EQ(1024u + k * 1536, seg_env::writer(w)->curr_seg_w.pos);
        EXPECT_EQ(k * 1000, d.data_size);
        EXPECT_EQ(10u, d.first_seg_time);
    }
    EXPECT_EQ(90u, seg_env::pwc(w)->dsc.last_seg_time);
    smss_stor_info si{};
    ASSERT_EQ(0, smss_info_get(env.h(), &si));
    EXPECT_EQ(4000u, si.total_data_size);
    EXPECT_EQ(90u, si.last_update_time);  // the largest end seen, not the last one
    auto ci = env.info(w);
    // The reported space also holds back 556 bytes, the 512-byte meta unit and 44-byte index entry
    // another segment would need: 64512 - 6320 - 556 = 57636.
    EXPECT_EQ(65536u - 1024 - 4 * 1580 - 556, ci.avail_sz);
    EXPECT_EQ(0, env.close(w));
}

// A failed payload or meta write leaves the counters; the next segment
// goes to the same place.
TEST(seg_write, failed_writes_do_not_advance) {
    // Write 1 of a whole segment is its payload and write 2 its meta record, so the loop fails
    // each in turn.
    for (int which : {1, 2}) {
        SCOPED_TRACE(which == 1 ? "payload" : "meta");
        seg_env env;
        auto *w = env.alloc();
        orvex_test::log_capture cap;
        env.dev().fail_write(which, smss_err_write_fail);
        EXPECT_EQ(smss_err_write_fail, env.whole(w, 700, 1, 2));
        EXPECT_TRUE(cap.has({which == 1 ? "Write seg-data fail[-4], cluster[2], pos[1024], data_len[700]"
                                        : "save cluster[2] seg-meta to pos[1024] fail[-4]"}));
        EXPECT_EQ(0u, seg_env::pwc(w)->dsc.seg_cnt);
        // The position must stay at 1024 even when the payload has already landed, so the retry
        // overwrites those bytes and leaves no gap.
        EXPECT_EQ(1024u, seg_env::writer(w)->curr_seg_w.pos);
        ASSERT_EQ(0, env.whole(w, 700, 1, 2));
        EXPECT_EQ(1u, seg_env::pwc(w)->dsc.seg_cnt);
        EXPECT_TRUE(env.view().meta(2, 1024).ok);
        EXPECT_EQ(0, env.close(w));
    }
}

// A cut between payload and meta of a whole segment leaves no valid meta
// record over unwritten payload.
TEST(seg_write, cut_after_payload_leaves_no_meta) {
    seg_env env;
    auto *w = env.alloc();
    env.dev().cut_power_after(1);  // the payload lands, nothing after it
    // The emulated cut is silent: the call still returns 0 although the meta record is lost, so
    // the device contents have to be inspected.
    ASSERT_EQ(0, env.whole(w, 700, 1, 2));
    // This depends on the payload being written before the meta. In the reverse order the one
    // write that lands would be a valid record describing bytes that never arrived.
    EXPECT_FALSE(env.view().meta(2, 1024).ok);
    env.dev().clear_faults();
    EXPECT_EQ(0, env.close(w));
}

TEST(seg_write, closing_writes_the_pending_segment) {
    seg_env env;
    auto *w = env.alloc();
    auto data = seg_env::payload(800, 4);
    ASSERT_EQ(0, env.write(w, seg_env::desc(800, 7, 9, ST), data));
    // No meta record exists until the segment is finished, since its total length and end time are
    // not known before that.
    EXPECT_FALSE(env.view().meta(2, 1024).ok);
    ASSERT_EQ(0, env.close(w));
    auto m = env.view().meta(2, 1024);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(800u, m.data_len);
    EXPECT_TRUE(env.view().index(2, 0).ok);
    // The sealed entry in boot cluster 0 counts it.
    auto *r = env.open(2, 'r');
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1u, env.info(r).seg_cnt);
    EXPECT_EQ(0, env.info(r).write_permit);
    EXPECT_EQ(0, env.close(r));
}

TEST(seg_write, entry_checks) {
    seg_env env;
    auto *w = env.alloc();
    // The reader is opened on the cluster that is still being written, which gives a valid handle
    // of the wrong kind for the write check below.
    auto *r = env.open(2, 'r');
    ASSERT_NE(nullptr, r);
    auto data = seg_env::payload(10, 0);
    auto d = seg_env::desc(10, 1, 2);
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_write(nullptr, w, &d, data.data()));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_write(env.h(), nullptr, &d, data.data()));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_write(env.h(), w, nullptr, data.data()));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_write(env.h(), w, &d, nullptr));
    EXPECT_TRUE(cap.has({"err: smss_segment_write(dev[", "invalid pointer pstor_dev[", "pdata[(nil)]",
                         "src/frameworks/lib/orvex/segvault/smss_module:"}));
    EXPECT_EQ(smss_err_not_allow_write, smss_segment_write(env.h(), r, &d, data.data()));
    EXPECT_TRUE(cap.has({"Invalid writer handle[", "magic[0x64616572]", "segvault/smss_stor:"}));
    // The object is readable but has the wrong magic; four 'x' characters (0x78 each) give the
    // 0x78787878 in the log line.
    smss_dev bogus{{'x', 'x', 'x', 'x'}};
    EXPECT_EQ(smss_err_invalid_obj, smss_segment_write(&bogus, w, &d, data.data()));
    EXPECT_TRUE(cap.has({"invalid magic[0x78787878]."}));
    // The state is changed directly to reach this check and put back afterwards, because the list
    // writes and closes below need a usable store.
    env.s()->stor_info.state = 1;
    EXPECT_EQ(smss_err_unknow_dev_state, smss_segment_write(env.h(), w, &d, data.data()));
    EXPECT_TRUE(cap.has({"invalid dev  state[1], magic[0x73736d73]."}));
    env.s()->stor_info.state = 0;

    // The buffer-list entry: pieces must add up, none may lack its bytes.
    smss__data_piece two[2] = {{4, data.data()}, {6, data.data() + 4}};
    EXPECT_EQ(0, smss_segment_write_list(env.h(), w, &d, 2, two));
    // The lengths still add up to 10, so this refusal comes from the null piece and not from the
    // sum.
    smss__data_piece holes[2] = {{4, data.data()}, {6, nullptr}};
    EXPECT_EQ(smss_err_invalid_seg_info, smss_segment_write_list(env.h(), w, &d, 2, holes));
    smss__data_piece short_list[1] = {{9, data.data()}};
    EXPECT_EQ(smss_err_invalid_seg_info, smss_segment_write_list(env.h(), w, &d, 1, short_list));
    EXPECT_TRUE(cap.has({"invalid act_data_len:9, seg_data_len:10"}));
    EXPECT_EQ(smss_err_invalid_pointer, smss_segment_write_list(env.h(), w, &d, 2, nullptr));
    // Of all the calls above, the one with two complete pieces was the only write accepted.
    EXPECT_EQ(1u, seg_env::pwc(w)->dsc.seg_cnt);
    EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}


// A batch size whose array would wrap 32 bits is clamped to what a
// cluster can hold; the batch still works.
TEST(seg_write, huge_batch_size_is_clamped) {
    // With 56 bytes per element, 0x04924925 * 56 is 2^32 + 24, so a 32-bit size would be just 24
    // bytes for a batch that claims over 76 million entries.
    for (uint32_t n : {0xFFFFFFFFu, 0x04924925u /* * 56 wraps to a few bytes */}) {
        SCOPED_TRACE(n);
        seg_env env({512, 65536, 6}, n);
        auto *w = env.alloc();
        const uint64_t before = env.dev().live_bytes();
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, env.whole(w, 100, i * 10, i * 10 + 5));
        // 64512 / 237 gives 272 segments, so memory may grow by at most 27200 bytes while the
        // three segments are recorded.
        const uint64_t most = (65536 - 1024) / 237;  // segments a cluster can hold
        EXPECT_LE(env.dev().live_bytes() - before, most * 100);
        // All three entries are still waiting in the batch, so the index entries checked below
        // reach the device through the close.
        EXPECT_EQ(3u, seg_env::pwc(w)->seg_index_cache_w.cnt);
        EXPECT_EQ(0, env.close(w));
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(env.view().index(2, i).ok) << i;
    }
}

} // namespace
} // namespace segvault_test

namespace segvault_test {
namespace {

// Times the device cannot hold (start beyond 48 bits, duration beyond 32,
// an end before the start) are refused before anything is written; the
// largest ones it can hold read back unchanged.
TEST(seg_write, times_the_device_cannot_hold) {
    // T is the largest time and D the largest duration the device can store; the cases step to and
    // just past both.
    constexpr uint64_t T = SMSS_SEG_TIME_MAX, D = SMSS_SEG_DURATION_MAX;
    struct chunk {
        uint8_t flag;
        uint64_t start, end;
        int32_t rc;
    };
    struct tcase {
        const char *name;
        std::vector<chunk> chunks;
    };
    // A continuing chunk may give 0 as its start, because the duration is measured from the START
    // chunk. In chunks_to_the_largest_end the last chunk runs from 0 to T, yet the segment lasts T
    // - (T - D) = D and is accepted.
    const tcase cases[] = {
        {"start_past_48_bits", {{WH, T + 6, T + 46, smss_err_invalid_seg_time}}},
        {"end_past_48_bits", {{WH, T - 5, T + 1, smss_err_invalid_seg_time}}},
        {"start_2_to_the_63", {{WH, 1ull << 63, (1ull << 63) + 40, smss_err_invalid_seg_time}}},
        {"duration_past_32_bits", {{WH, 1000, 1000 + D + 1, smss_err_invalid_seg_time}}},
        {"end_before_start", {{WH, 1000, 999, smss_err_invalid_seg_time}}},
        {"chunk_end_stretches_past_32_bits", {{ST, 1000, 1040, 0}, {EN, 0, 1000 + D + 1, smss_err_invalid_seg_time}}},
        {"chunk_end_past_48_bits", {{ST, T - 100, T - 60, 0}, {0, 0, T + 1, smss_err_invalid_seg_time}}},
        {"start_chunk_past_48_bits", {{ST, T + 1, T + 2, smss_err_invalid_seg_time}}},
        {"largest_start", {{WH, T, T, 0}}},
        {"largest_duration", {{WH, T - D, T, 0}}},
        {"chunks_to_the_largest_end", {{ST, T - D, T - D + 1, 0}, {EN, 0, T, 0}}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        seg_env env;
        auto *w = env.alloc();
        orvex_test::log_capture cap;
        uint64_t first_start = 0, last_end = 0;
        bool refused = false;
        for (const chunk &k : c.chunks) {
            auto data = seg_env::payload(100, 3);
            // Sampled before each chunk, so the comparison after a refusal covers that chunk alone
            // and not the ones accepted earlier.
            const uint64_t writes = env.dev().write_count();
            EXPECT_EQ(k.rc, env.write(w, seg_env::desc(100, k.start, k.end, k.flag), data));
            if (k.rc != 0) {
                refused = true;
                EXPECT_EQ(writes, env.dev().write_count()) << "a refused chunk writes nothing";
                EXPECT_TRUE(cap.has({"err: smss__seg_write(", "cannot hold segment times",
                                     "segvault/smss_cluster:"}));
                break;
            }
            // The expected start is taken from START chunks alone; the ends are merged by maximum,
            // matching how the segment's times are built.
            if (k.flag & ST) first_start = k.start;
            last_end = std::max(last_end, k.end);
        }
        // A refused chunk leaves the segment in progress as it was: the
        // close finishes it with the chunks accepted before.
        EXPECT_EQ(0, env.close(w));
        // Nothing is stored when the sole chunk was refused. With two chunks the first was
        // accepted, so chunk_end_stretches_past_32_bits must read back as one segment from 1000 to
        // 1040.
        const bool stored = !(refused && c.chunks.size() == 1);
        // Reading through a new handle after the close checks the times as the store reports them,
        // not the writer's in-memory copy. The open must succeed even for a cluster with no
        // segments.
        auto *r = env.open(2, 'r');
        ASSERT_NE(nullptr, r);
        smss_cluster_info ci = env.info(r);
        EXPECT_EQ(stored ? 1u : 0u, ci.seg_cnt);
        if (stored) {
            smss_seg_info seg{};
            ASSERT_EQ(0, smss_segment_direct_seek(env.h(), r, 0, &seg));
            EXPECT_EQ(first_start, seg.start_time);
            EXPECT_EQ(last_end, seg.end_time);
            // With a single segment in the cluster, the cluster's first and last times must equal
            // that segment's own.
            EXPECT_EQ(first_start, ci.first_seg_time);
            EXPECT_EQ(last_end, ci.last_seg_time);
        }
        EXPECT_EQ(0, env.close(r));
    }
}

} // namespace
} // namespace segvault_test
