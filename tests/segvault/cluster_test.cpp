// Cluster lifecycle: allocation and generations, open, close, flush, free,
// erase, lists, worker accounting and what each leaves on the device.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

// These tests drive the cluster calls of the store against an emulated device and compare three
// views after each step: the return code or last error, the counters in memory, and the records
// decoded from device memory. A fixture formats a small store for each test, and handles from
// alloc or open lead to one shared cluster object that counts its readers and writers. A cluster
// must have no workers left before it can be freed or erased, so most tests close their handles
// first. Faults are armed on the emulated device just before the call they should hit, because
// they count operations from that point.
const geometry kGeo{512, 8192, 8}; // data clusters 2..7

// Each test gets its own instance, so device contents, counters and armed faults do not carry
// over. Helpers that use EXPECT record a failure and let the test go on.
class Lifecycle : public ::testing::Test {
protected:
    // The cache size defaults to 0, so the plain tests see index reads and writes go straight to
    // the device. CachedLifecycle passes 16 instead.
    explicit Lifecycle(uint32_t ci_cache = 0) : env(kGeo, 0, 0, ci_cache) {}
    // A fatal failure here makes gtest skip the test body, so no test runs on a store that was not
    // formatted.
    void SetUp() override { ASSERT_EQ(env.format(), 0); }
    smss_dev *h() { return env.h(); }
    // Returns null on failure, with the reason left in smss_last_err. The seed fixes the owner
    // bytes, so a test can rebuild the same owner later with owner_of and compare it with the
    // device.
    smss_cluster_hdl *alloc(uint8_t seed, int32_t opt = 'w') {
        smss_cluster_owner o = owner_of(seed);
        return smss_cluster_alloc(h(), &o, opt);
    }
    smss_cluster_info info(smss_cluster_hdl *hd) {
        smss_cluster_info i{};
        EXPECT_EQ(smss_cluster_info_get(h(), hd, &i), 0);
        return i;
    }
    // Reaches the internal object behind a public handle, so tests can read worker counts and
    // change counters directly. The pointer is of use only while some worker keeps the object
    // loaded.
    smss__cluster *pwc(smss_cluster_hdl *hd) { return smss__worker_cluster(reinterpret_cast<smss__user *>(hd)); }
    // Take a value before a call and compare it afterwards to prove that the call wrote nothing.
    uint64_t writes() { return env.dev().write_count(); }
    // The ids smss_cluster_iterate hands its handler, in order; it returns 0.
    std::vector<uint32_t> iterated() {
        std::vector<uint32_t> ids;
        // The lambda captures nothing, so it converts to a plain function pointer; the vector
        // travels through the void pointer instead.
        auto handler = [](void *d, smss_cluster_info *i) -> int32_t {
            static_cast<std::vector<uint32_t> *>(d)->push_back(i->phy_id);
            return 0;
        };
        EXPECT_EQ(smss_cluster_iterate(h(), handler, &ids), 0);
        return ids;
    }
    store_env env;
};

// Allocation takes the lowest free data cluster, and each allocation or free raises its generation
// by one. Cluster 2 goes from 0 when allocated to 1 when freed and 2 when allocated again, and it
// is picked before cluster 4 because it is the lower free id.
TEST_F(Lifecycle, FirstFitAndGenerations) {
    smss_cluster_hdl *a = alloc(1);
    ASSERT_NE(a, nullptr);
    smss_cluster_hdl *b = alloc(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(info(a).phy_id, 2u);
    EXPECT_EQ(info(b).phy_id, 3u);
    EXPECT_EQ(pwc(a)->segment_NO, 0);
    // Of 8 clusters, 2 are not for data and 2 are now allocated, which leaves 4.
    EXPECT_EQ(env.info().free_cluster_num, kGeo.N - 4);
    smss_cluster_info ia = info(a);
    EXPECT_EQ(ia.state, 'b');
    EXPECT_EQ(ia.write_permit, 1);
    EXPECT_EQ(ia.free_sz, kGeo.C - 2 * kGeo.S);
    // The two leading sectors leave 8192 - 1024 = 7168 bytes free. A further 512 + 44 = 556 bytes
    // are held back, so 6612 are reported as available.
    EXPECT_EQ(ia.avail_sz, kGeo.C - 2 * kGeo.S - (kGeo.S + 44));
    smss_cluster_owner o1 = owner_of(1);
    EXPECT_EQ(std::memcmp(&ia.owner_info, &o1, sizeof o1), 0);

    // The same facts are checked in all three device records, meta, index and statistics, since a
    // later open may have to rely on one when another is damaged.
    rec_view v = env.view();
    EXPECT_EQ(v.meta(2).state, 'b');
    EXPECT_EQ(v.meta(2).segment_NO, 0);
    EXPECT_EQ(std::memcmp(v.meta(2).owner, &o1, 140), 0);
    EXPECT_EQ(v.index(0, 2).write_permit, 1);
    EXPECT_EQ(v.stat(2).write_permit, 1);

    // The close has to come before the free, which is refused while a worker is attached.
    ASSERT_EQ(smss_cluster_close(h(), a), 0);
    ASSERT_EQ(smss_cluster_free(h(), 2), 0);
    EXPECT_EQ(v.meta(2).state, 'f');
    EXPECT_EQ(v.meta(2).segment_NO, 1);
    EXPECT_EQ(v.index(0, 2).state, 'f');
    EXPECT_EQ(v.index(0, 2).segment_NO, 1);
    // The offset is 2 * 8192 + 2 * 512 = 17408, the first byte after cluster 2's meta and
    // statistics sectors.
    EXPECT_EQ(env.dev().mem()[2 * kGeo.C + 2 * kGeo.S], 0xFF) << "segment chain cut";
    smss_cluster_hdl *c = alloc(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(info(c).phy_id, 2u);
    EXPECT_EQ(pwc(c)->segment_NO, 2);
    EXPECT_EQ(v.index(0, 2).segment_NO, 2);
    EXPECT_EQ(smss_cluster_close(h(), b), 0);
    EXPECT_EQ(smss_cluster_close(h(), c), 0);
    EXPECT_EQ(env.s()->clusters.counts, 0u);
}

// The option is rejected only after the cluster has been allocated on the device, so the failure
// path has to free it again. That costs one generation, and the free count ends where it began.
TEST_F(Lifecycle, InvalidOptionFreesTheClusterAgain) {
    const uint32_t free_before = env.info().free_cluster_num;
    orvex_test::log_capture cap;
    EXPECT_EQ(alloc(1, 'x'), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_invalid_opt);
    EXPECT_EQ(env.info().free_cluster_num, free_before);
    // The option is logged as a number: 'x' is 120.
    EXPECT_TRUE(cap.has({"invalid opt[120]"}));
    EXPECT_TRUE(cap.has({"create worker on cid[2] with opt[120] fail[-42],"}));
    rec_view v = env.view();
    EXPECT_EQ(v.meta(2).state, 'f');
    EXPECT_EQ(v.meta(2).segment_NO, 1) << "allocated (0) and freed (1)";
    EXPECT_EQ(v.index(0, 2).state, 'f');
    EXPECT_EQ(env.s()->clusters.counts, 0u);
}

// Fills clusters 2 to 7, then checks both ways of finding the store full: the free count at zero,
// and a scan that finds nothing although the count claims one free cluster.
TEST_F(Lifecycle, FullStore) {
    std::vector<smss_cluster_hdl *> hs;
    for (uint32_t i = 2; i < kGeo.N; ++i) hs.push_back(alloc(uint8_t(i)));
    for (auto *x : hs) ASSERT_NE(x, nullptr);
    orvex_test::log_capture cap;
    EXPECT_EQ(alloc(99), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_stor_full);
    EXPECT_TRUE(cap.has({"stor is full, total[8], free[0]"}));
    for (auto *x : hs) EXPECT_EQ(smss_cluster_close(h(), x), 0);
    // The count is recomputed by an open; the scan agrees that nothing is free.
    env.s()->stor_info.free_cluster_num = 1;
    cap.clear();
    EXPECT_EQ(alloc(99), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_stor_full);
    EXPECT_TRUE(cap.has({"alloc cluster failure, owner[0x", "ret[-19]"}));
}

// Workers on the same cluster share one loaded object, which lives until its last worker closes.
// One writer may coexist with readers, but a second writer is refused.
TEST_F(Lifecycle, OneObjectPerClusterSharedByReaderAndWriter) {
    smss_cluster_hdl *w = alloc(1);
    ASSERT_NE(w, nullptr);
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    ASSERT_NE(r, nullptr);
    smss__cluster *p = pwc(w);
    EXPECT_EQ(pwc(r), p);
    EXPECT_EQ(p->workers.counts, 2u);
    EXPECT_EQ(p->workers.readers, 1u);
    EXPECT_EQ(p->workers.writers, 1u);
    EXPECT_EQ(env.s()->clusters.counts, 1u);

    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_open(h(), 2, 'w'), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_too_many_writers);
    EXPECT_TRUE(cap.has({"write of cluster[2] already locked, writer num[1]"}));
    // The refused open must not load a second object or leave a worker counted on the existing
    // one.
    EXPECT_EQ(env.s()->clusters.counts, 1u);
    EXPECT_EQ(p->workers.counts, 2u);

    EXPECT_EQ(smss_cluster_close(h(), w), 0);
    EXPECT_EQ(env.s()->clusters.counts, 1u) << "the reader keeps the object";
    EXPECT_EQ(p->workers.writers, 0u);
    // Closing the writer ends the write permit even though the reader still holds the object, so
    // the cluster is sealed without waiting for the reader.
    EXPECT_EQ(p->dsc.write_permit, 0);
    EXPECT_EQ(smss_cluster_close(h(), r), 0);
    EXPECT_EQ(env.s()->clusters.counts, 0u);
    rec_view v = env.view();
    EXPECT_EQ(v.index(0, 2).write_permit, 0);
    EXPECT_EQ(v.stat(2).write_permit, 0);
}

TEST_F(Lifecycle, OpenRefusals) {
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_open(h(), 2, 'r'), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_cluster_is_idle);
    EXPECT_TRUE(cap.has({"forbid to open worker on free cluster [2], try alloc."}));
    // Ids 0 and 1 are outside the data range, 8 is one past the last cluster, and the largest
    // value catches a range check that overflows.
    for (uint32_t cid : {0u, 1u, kGeo.N, 0xFFFFFFFFu}) {
        EXPECT_EQ(smss_cluster_open(h(), cid, 'r'), nullptr);
        EXPECT_EQ(smss_last_err(h()), smss_err_invalid_cluster_id);
        EXPECT_EQ(smss_cluster_free(h(), cid), smss_err_invalid_cluster_id);
        EXPECT_EQ(smss_cluster_erase(h(), cid), smss_err_invalid_cluster_id);
    }
    EXPECT_TRUE(cap.has({"Invalid cluster id[1], dev magic[0x73736d73]"}));
    smss_cluster_hdl *w = alloc(1);
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    // Cluster 2 is in use and idle of workers here, so the open gets past the state check and
    // fails on the option. The object loaded for it must be released again, which the next checks
    // confirm.
    EXPECT_EQ(smss_cluster_open(h(), 2, 'q'), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_invalid_opt);
    EXPECT_EQ(env.s()->clusters.counts, 0u);
    EXPECT_EQ(env.dev().live_blocks(), 3u) << "only the store object, its free set and its check map";
}

TEST_F(Lifecycle, BusyAndLockedRefusalsWriteNothing) {
    smss_cluster_hdl *w = alloc(1);
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    // Taken after the writer's close, because sealing the cluster writes to the device.
    uint64_t w0 = writes();
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_free(h(), 2), smss_err_cluster_busy);
    EXPECT_EQ(smss_cluster_erase(h(), 2), smss_err_cluster_busy);
    EXPECT_TRUE(cap.has({"cluster[2] is busy with reader[1], writer[0]"}));
    EXPECT_EQ(writes(), w0);
    ASSERT_EQ(smss_cluster_close(h(), r), 0);

    // Lock cluster 2 on the device, then reopen the store.
    env.close();
    rec_view v = env.view();
    // Owner, generation and free size are copied from the present entry so that the rebuilt one
    // differs in its flags and still fits the cluster's other records.
    auto ix = v.index(0, 2);
    smss__cluster_index_rec rec{};
    std::memcpy(rec.owner, ix.owner, 140);
    rec.state = 'b';
    rec.version = 2;
    rec.segment_NO = ix.segment_NO;
    // The extra bit shows that the lock is tested as a bit and that the whole flag word is logged,
    // as 0x42. The write permit stays 0 from the zeroed record, so the entry counts as sealed.
    rec.flags = SMSS_CLUSTER_FLAG_LOCKED | 0x40;
    rec.free_sz = ix.free_sz;
    smss__cluster_index_encode(&env.dev().mem()[env.index_pos(2)], kGeo.S, rec);
    env.create();
    // Taken again after the reopen, so that writes made while opening the store are not counted
    // against the refused calls.
    w0 = writes();
    cap.clear();
    EXPECT_EQ(smss_cluster_free(h(), 2), smss_err_cluster_locked);
    EXPECT_EQ(smss_cluster_erase(h(), 2), smss_err_cluster_locked);
    EXPECT_TRUE(cap.has({"Try to free locked[0x42] cluster[2]"}));
    EXPECT_TRUE(cap.has({"Try to erase locked[0x42] cluster[2]"}));
    EXPECT_EQ(writes(), w0);
    EXPECT_EQ(env.s()->clusters.counts, 0u);
}

// Erase keeps the cluster in use and its owner in place, but clears the counters and raises the
// generation from 0 to 1.
TEST_F(Lifecycle, EraseKeepsOwnerAndEmptiesTheCluster) {
    smss_cluster_hdl *w = alloc(7);
    // Pretend segments were written: counters in memory, then sealed.
    smss__cluster *p = pwc(w);
    p->dsc.seg_cnt = 3;
    p->dsc.data_size = 3000;
    p->dsc.free_sz -= 4000;
    p->dsc.last_seg_time = 77;
    // Marks the counters as changed, so that the close writes them to the index entry.
    p->waiting_flush = 1;
    // The store total is kept in step with the cluster's own 3000 bytes, because the erase takes
    // them off and the test expects exactly 0 afterwards.
    env.s()->stor_info.total_data_size += 3000;
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    rec_view v = env.view();
    EXPECT_EQ(v.index(0, 2).seg_cnt, 3u);

    ASSERT_EQ(smss_cluster_erase(h(), 2), 0);
    smss_cluster_owner o = owner_of(7);
    EXPECT_EQ(v.meta(2).state, 'b');
    EXPECT_EQ(v.meta(2).segment_NO, 1);
    EXPECT_EQ(std::memcmp(v.meta(2).owner, &o, 140), 0);
    auto ix = v.index(0, 2);
    EXPECT_EQ(ix.state, 'b');
    EXPECT_EQ(std::memcmp(ix.owner, &o, 140), 0);
    EXPECT_EQ(ix.seg_cnt, 0u);
    EXPECT_EQ(ix.data_size, 0u);
    EXPECT_EQ(ix.free_sz, kGeo.C - 2 * kGeo.S);
    EXPECT_EQ(ix.write_permit, 0) << "released, so sealed";
    EXPECT_EQ(env.info().total_data_size, 0u);

    // Erasing a free cluster does nothing at all.
    const uint64_t w0 = writes();
    EXPECT_EQ(smss_cluster_erase(h(), 5), 0);
    EXPECT_EQ(writes(), w0);
}

// A second free of a free cluster still succeeds and raises the generation, from 1 to 2, but must
// not raise the free count again. With 8 clusters the count goes from 5 to 6 and stays there, also
// when it is recomputed by a reopen.
TEST_F(Lifecycle, FreeCountsEachClusterOnce) {
    smss_cluster_hdl *w = alloc(1);
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    const uint32_t f = env.info().free_cluster_num;
    EXPECT_EQ(smss_cluster_free(h(), 2), 0);
    EXPECT_EQ(env.info().free_cluster_num, f + 1);
    EXPECT_EQ(smss_cluster_free(h(), 2), 0) << "rewritten with a new generation";
    EXPECT_EQ(env.info().free_cluster_num, f + 1);
    EXPECT_EQ(env.view().meta(2).segment_NO, 2);
    env.reopen();
    EXPECT_EQ(env.info().free_cluster_num, f + 1);
}

// The three allocations land on clusters 2, 3 and 4, and freeing 3 leaves a gap that both list and
// iterate must step over.
TEST_F(Lifecycle, ListAndIterate) {
    smss_cluster_hdl *a = alloc(1), *b = alloc(2), *c = alloc(3);
    ASSERT_EQ(smss_cluster_close(h(), b), 0);
    ASSERT_EQ(smss_cluster_free(h(), 3), 0);
    smss_cluster_info out[8];
    // A value that no case expects, so a call that fails to set the count is noticed.
    uint32_t n = 99;
    struct tc {
        // The size limits the results, not the ids looked at: start 0 with size 1 still yields
        // cluster 2, although ids 0 and 1 come first. Start 3 skips the freed cluster and yields
        // 4. A start at or past the cluster count gives an empty list, not an error.
        uint32_t start, sz, want_n, first;
    } cases[] = {
        {0, 8, 2, 2}, {2, 8, 2, 2}, {3, 8, 1, 4}, {0, 1, 1, 2}, {0, 0, 0, 0}, {kGeo.N, 8, 0, 0}, {0xFFFFFFFFu, 8, 0, 0},
    };
    for (auto &t : cases) {
        EXPECT_EQ(smss_cluster_list(h(), t.start, t.sz, out, &n), 0);
        EXPECT_EQ(n, t.want_n) << t.start << "/" << t.sz;
        if (n) {
            EXPECT_EQ(out[0].phy_id, t.first);
            EXPECT_EQ(out[0].avail_sz, smss__avail_sz(env.s(), out[0].free_sz));
        }
    }
    // With size 0 a null output array is accepted.
    EXPECT_EQ(smss_cluster_list(h(), 0, 0, nullptr, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(iterated(), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(env.s()->clusters.counts, 2u) << "only the objects with workers stay";
    EXPECT_EQ(smss_cluster_close(h(), a), 0);
    EXPECT_EQ(smss_cluster_close(h(), c), 0);
}

// Iterate must cope with a handler that frees the cluster it was just given. Clusters 2 to 4 have
// no workers and are freed; cluster 5 has a writer, so its free is refused and the iteration still
// ends normally.
TEST_F(Lifecycle, IterateHandlerMayFreeWhatItIsHanded) {
    // Closed clusters stay in use, so each allocation moves on to the next id: 2, 3, then 4.
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(smss_cluster_close(h(), alloc(i)), 0);
    smss_cluster_hdl *kept = alloc(9); // cluster 5, with a writer
    struct ctx_t {
        smss_dev *h;
        std::vector<int32_t> rets;
    } ctx{h(), {}};
    auto handler = [](void *d, smss_cluster_info *i) -> int32_t {
        auto *c = static_cast<ctx_t *>(d);
        c->rets.push_back(smss_cluster_free(c->h, i->phy_id));
        return 0;
    };
    EXPECT_EQ(smss_cluster_iterate(h(), handler, &ctx), 0);
    EXPECT_EQ(ctx.rets, (std::vector<int32_t>{0, 0, 0, smss_err_cluster_busy}));
    EXPECT_EQ(env.s()->clusters.counts, 1u);
    // Clusters 0, 1 and 5 are not free, which leaves 8 - 3 = 5.
    EXPECT_EQ(env.info().free_cluster_num, kGeo.N - 3);
    rec_view v = env.view();
    for (uint32_t k = 2; k < 5; ++k) EXPECT_EQ(v.index(0, k).state, 'f');
    EXPECT_EQ(smss_cluster_close(h(), kept), 0);
}

// A sealed index entry is trusted as it stands, so opening a reader needs neither the meta nor the
// statistics record.
TEST_F(Lifecycle, TrustedLoadCostsOneIndexRead) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(1)), 0);
    // Clears the reads and writes of the allocation and close, so the log holds those of the open
    // alone.
    env.dev().clear_log();
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    ASSERT_NE(r, nullptr);
    auto reads = env.dev().reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].pos, env.index_pos(2));
    // The entry alone is read, 184 bytes, not its whole 512-byte sector.
    EXPECT_EQ(reads[0].len, 184u);
    env.dev().clear_log();
    EXPECT_EQ(smss_cluster_close(h(), r), 0);
    EXPECT_TRUE(env.dev().writes().empty()) << "a sealed, unchanged cluster writes nothing at close";
}

class CachedLifecycle : public Lifecycle {
protected:
    CachedLifecycle() : Lifecycle(16) {}
};

// With the cache in place the index entry is served from memory. Later changes may stay in that
// window, so destroying the store has to write it back, which is checked on the device after the
// close.
TEST_F(CachedLifecycle, TrustedLoadReadsNothingAndDestroyWritesBack) {
    ASSERT_NE(env.s()->cluster_info_cache, nullptr);
    ASSERT_EQ(smss_cluster_close(h(), alloc(1)), 0);
    env.dev().clear_log();
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(env.dev().reads().empty());
    EXPECT_EQ(smss_cluster_close(h(), r), 0);
    // Changes go through the window and reach the device by destroy.
    smss_cluster_hdl *w = alloc(2);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(env.view().index(0, 3).state, 'b') << "alloc flushes the window";
    smss__cluster *p = pwc(w);
    p->dsc.seg_cnt = 5;
    p->waiting_flush = 1;
    env.close(); // closes the writer, flushes, writes the window back
    EXPECT_EQ(env.view().index(0, 3).seg_cnt, 5u);
    EXPECT_EQ(env.view().index(0, 3).write_permit, 0);
    env.create();
    EXPECT_EQ(env.info().free_cluster_num, kGeo.N - 4);
}

// With the index untrusted and both other records damaged, the cluster loads in state 'u'. A
// reader may still look at it, a writer is refused, and a free makes it usable again.
TEST_F(Lifecycle, WriterNeedsABusyCluster) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(1)), 0);
    // Break cluster 2's meta and make its index untrusted (open permit).
    env.close();
    rec_view v = env.view();
    auto ix = v.index(0, 2);
    smss__cluster_index_rec rec{};
    std::memcpy(rec.owner, ix.owner, 140);
    rec.state = 'b';
    rec.version = 2;
    rec.segment_NO = ix.segment_NO;
    // An open permit on the device means that the last writer did not finish, so the store has to
    // check the entry against the cluster's own records.
    rec.write_permit = 1;
    rec.free_sz = ix.free_sz;
    smss__cluster_index_encode(&env.dev().mem()[env.index_pos(2)], kGeo.S, rec);
    // Byte 40 lies in the cluster's first sector, which holds its meta record; flipping it makes
    // that record invalid.
    env.dev().mem()[2 * kGeo.C + 40] ^= 0xFF;
    // Statistics broken too and no segment: nothing tells the generation.
    env.dev().mem()[2 * kGeo.C + kGeo.S + 20] ^= 0xFF;
    env.create();
    EXPECT_EQ(env.info().exception_cluster_num, 1u);
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_open(h(), 2, 'w'), nullptr);
    EXPECT_EQ(smss_last_err(h()), smss_err_cluster_phy_exception);
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(info(r).state, 'u');
    EXPECT_EQ(smss_cluster_close(h(), r), 0);
    // A free brings it back; it leaves the exception count.
    EXPECT_EQ(smss_cluster_free(h(), 2), 0);
    EXPECT_EQ(env.info().exception_cluster_num, 0u);
    // All 6 data clusters are free again, the repaired one included.
    EXPECT_EQ(env.info().free_cluster_num, kGeo.N - 2);
}

// Closing the first writer sealed the cluster, so opening another has to put the permit back on
// the device at once, in both the index and the statistics, before anything is written.
TEST_F(Lifecycle, ReopenedWriterPersistsItsPermit) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(1)), 0);
    rec_view v = env.view();
    ASSERT_EQ(v.index(0, 2).write_permit, 0);
    smss_cluster_hdl *w = smss_cluster_open(h(), 2, 'w');
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(v.index(0, 2).write_permit, 1) << "a crash now leads to recovery, not to a trusted entry";
    EXPECT_EQ(v.stat(2).write_permit, 1);
    EXPECT_EQ(smss_cluster_close(h(), w), 0);
    EXPECT_EQ(v.index(0, 2).write_permit, 0);
}

// The permit can be given up while the writer handle stays open. A reader's handle is refused, and
// a second call succeeds without writing.
TEST_F(Lifecycle, WritePermitClose) {
    smss_cluster_hdl *w = alloc(1);
    smss_cluster_hdl *r = smss_cluster_open(h(), 2, 'r');
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_write_permit_close(h(), r), smss_err_not_allow_write);
    EXPECT_TRUE(cap.has({"Invalid writer handle["}));
    EXPECT_EQ(smss_cluster_write_permit_close(h(), w), 0);
    EXPECT_EQ(env.view().index(0, 2).write_permit, 0);
    const uint64_t w0 = writes();
    EXPECT_EQ(smss_cluster_write_permit_close(h(), w), 0);
    EXPECT_EQ(writes(), w0) << "already closed";
    EXPECT_EQ(smss_cluster_close(h(), r), 0);
    EXPECT_EQ(smss_cluster_close(h(), w), 0);
}

// A flush writes the index entry first and the statistics second. If either write fails, the
// cluster stays marked as waiting, so the next flush writes both again.
TEST_F(Lifecycle, FailedFlushIsReportedAndRetried) {
    smss_cluster_hdl *w = alloc(1);
    struct tc {
        const char *what;
        uint64_t failing_write; // 1: index entry, 2: statistics
    } cases[] = {{"index entry", 1}, {"statistics", 2}};
    for (auto &c : cases) {
        smss__cluster *p = pwc(w);
        // A new count for each case, 1 and then 2, so a match on the device proves that this
        // round's flush arrived and not an earlier one.
        p->dsc.seg_cnt += 1;
        p->waiting_flush = 1;
        env.dev().fail_write(c.failing_write, smss_err_write_fail);
        EXPECT_EQ(smss_cluster_flush(h(), w), smss_err_write_fail) << c.what;
        EXPECT_EQ(p->waiting_flush, 1) << c.what;
        EXPECT_EQ(smss_cluster_flush(h(), w), 0) << c.what;
        EXPECT_EQ(p->waiting_flush, 0) << c.what;
        EXPECT_EQ(env.view().index(0, 2).seg_cnt, p->dsc.seg_cnt) << c.what;
        EXPECT_EQ(env.view().stat(2).seg_cnt, p->dsc.seg_cnt) << c.what;
    }
    // Close reports the failure of its flush, and the cluster is released.
    env.dev().fail_write(1, smss_err_write_fail);
    orvex_test::log_capture cap;
    // Nothing is waiting after the last flush, but the open permit still has to be sealed on the
    // device, so the close does write and meets the fault.
    EXPECT_EQ(smss_cluster_close(h(), w), smss_err_write_fail);
    EXPECT_TRUE(cap.has({"close cluster[", "fail[-4]"}));
    EXPECT_EQ(env.s()->clusters.counts, 0u);
}

// Allocation writes meta, statistics and index in that order, then needs memory for the cluster
// object and for the writer. Each step is made to fail in turn; the caller gets null, the step's
// own code as last error, and no memory stays behind.
TEST_F(Lifecycle, AllocFailuresLeaveNothingBehind) {
    struct tc {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; each one arms a
        // single fault.
        void (*arm)(emu_dev &);
        int32_t code;
    } cases[] = {
        {"meta write", [](emu_dev &d) { d.fail_write(1, -77); }, -77},
        {"stat write", [](emu_dev &d) { d.fail_write(2, -78); }, -78},
        {"index write", [](emu_dev &d) { d.fail_write(3, -79); }, -79},
        {"object memory", [](emu_dev &d) { d.fail_malloc(1); }, smss_err_malloc_fail},
        {"writer memory", [](emu_dev &d) { d.fail_malloc(2); }, smss_err_malloc_fail},
    };
    for (auto &c : cases) {
        c.arm(env.dev());
        EXPECT_EQ(alloc(1), nullptr) << c.what;
        EXPECT_EQ(smss_last_err(h()), c.code) << c.what;
        EXPECT_EQ(env.s()->clusters.counts, 0u) << c.what;
        EXPECT_EQ(env.dev().live_blocks(), 3u) << c.what << ": only the store object, its free set and its check map";
        // Removes a fault that did not fire, so it cannot hit the next case.
        env.dev().clear_faults();
    }
}

TEST_F(Lifecycle, FreeAndEraseReportTheirFailedWrite) {
    // The index entry goes first and commits the change; the records after
    // it only catch up, so their failures leave the change counted.
    struct tc {
        const char *what;
        bool erase;
        uint64_t failing_write; // index, meta, stat (ignored), chain cut
        const char *line;
        // Whether the free count must go up despite the error. A free whose index write succeeded
        // is already committed, so a failed meta write still takes the count from 5 to 6; an erase
        // leaves the cluster in use and the count alone.
        bool freed;
    } cases[] = {
        {"free: index", false, 1, "save info to cid[2l] fail[-66]", false},
        {"free: meta", false, 2, "write cluster meta to cid[2l] fail[-66]", true},
        {"free: chain cut", false, 4, "fail to erase data[-66], cluster[2]", true},
        {"erase: index", true, 1, "save info to cid[2l] fail[-66]", false},
        {"erase: meta", true, 2, "write cluster meta to cid[2l] fail[-66]", false},
        {"erase: chain cut", true, 4, "fail[-66] to erase data, cluster[2]", false},
    };
    for (auto &c : cases) {
        smss_cluster_hdl *w = alloc(1);
        ASSERT_NE(w, nullptr) << c.what;
        ASSERT_EQ(smss_cluster_close(h(), w), 0);
        const uint32_t f = env.info().free_cluster_num;
        env.dev().fail_write(c.failing_write, -66);
        orvex_test::log_capture cap;
        // The device's code comes back unchanged, whichever of these writes failed.
        EXPECT_EQ(c.erase ? smss_cluster_erase(h(), 2) : smss_cluster_free(h(), 2), -66) << c.what;
        EXPECT_TRUE(cap.has({c.line})) << c.what;
        EXPECT_EQ(env.info().free_cluster_num, f + (c.freed ? 1 : 0)) << c.what;
        EXPECT_EQ(env.s()->clusters.counts, 0u) << c.what;
        env.dev().clear_faults();
        // Cluster 2 must be free again before the next case, since each case relies on the lowest
        // free cluster being 2. The device record decides, because some failed calls have already
        // freed it.
        if (env.view().index(0, 2).state == 'b') {
            ASSERT_EQ(smss_cluster_free(h(), 2), 0);
        }
        // Reloads the counters from the device, so no case starts from state left in memory by a
        // failed call.
        env.reopen();
    }
}

// List gives up at the first cluster it cannot load but keeps the results found so far, while
// iterate skips that cluster and carries on with cluster 4.
TEST_F(Lifecycle, ListStopsAtAClusterThatCannotBeLoadedIterateGoesOn) {
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(smss_cluster_close(h(), alloc(i)), 0);
    // Cluster 3's index entry broken: loading it reads its meta, which fails.
    env.dev().mem()[env.index_pos(3) + 30] ^= 1;
    env.dev().clear_log();
    smss_cluster_info out[8];
    uint32_t n = 0;
    auto arm = [&] {
        // The read after cluster 2's entry and cluster 3's entry: its meta.
        env.dev().fail_read(3, 0);
    };
    arm();
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_list(h(), 0, 8, out, &n), smss_err_read_fail);
    EXPECT_EQ(n, 1u) << "cluster 2 was stored before the failure";
    EXPECT_EQ(out[0].phy_id, 2u);
    EXPECT_TRUE(cap.has({"open cid: 3 failed, err[-5]"}));
    // Armed again for the second pass, which makes the same first reads and so meets the fault at
    // the same cluster.
    arm();
    EXPECT_EQ(iterated(), (std::vector<uint32_t>{2, 4}));
    env.dev().clear_faults();
}

// Destroying the store must close workers that the caller left open, two readers and a writer on
// cluster 2 and a writer on cluster 3, and seal both clusters.
TEST_F(Lifecycle, DestroyReleasesEveryHandle) {
    smss_cluster_hdl *w = alloc(1);
    ASSERT_NE(smss_cluster_open(h(), 2, 'r'), nullptr);
    ASSERT_NE(smss_cluster_open(h(), 2, 'r'), nullptr);
    ASSERT_NE(alloc(2), nullptr);
    (void)w;
    // The store itself holds 3 blocks, so this shows that clusters and workers own memory before
    // the close brings the number to 0.
    EXPECT_GT(env.dev().live_blocks(), 4u);
    env.close();
    EXPECT_EQ(env.dev().live_blocks(), 0u);
    rec_view v = env.view();
    EXPECT_EQ(v.index(0, 2).write_permit, 0);
    EXPECT_EQ(v.index(0, 3).write_permit, 0);
    EXPECT_EQ(v.index(0, 3).state, 'b');
}

TEST_F(Lifecycle, BadHandles) {
    // As large as a writer object, so that checking the handle's magic reads within the array.
    char junk[sizeof(smss__cluster_writer)] = "junk";
    auto *j = reinterpret_cast<smss_cluster_hdl *>(junk);
    smss_cluster_info i;
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_cluster_close(h(), j), smss_err_invalid_cluster_handle);
    EXPECT_EQ(smss_cluster_flush(h(), j), smss_err_invalid_cluster_handle);
    EXPECT_EQ(smss_cluster_info_get(h(), j, &i), smss_err_invalid_cluster_handle);
    EXPECT_TRUE(cap.has({"get worker fail [-39],dev magic[0x73736d73] phdl["}));
}

TEST_F(Lifecycle, OpenSealsClustersLeftWritable) {
    smss_cluster_hdl *w = alloc(1);
    (void)w;
    rec_view v = env.view();
    ASSERT_EQ(v.index(0, 2).write_permit, 1);
    // Power lost with the writer open: the next handle seals the cluster.
    std::vector<uint8_t> image = env.dev().mem();
    // An orderly close seals the cluster, which would hide the crash; putting the saved image back
    // afterwards undoes those writes.
    env.close();
    env.dev().mem() = image;
    env.create();
    EXPECT_EQ(v.index(0, 2).write_permit, 0);
    EXPECT_EQ(v.stat(2).write_permit, 0);
    EXPECT_EQ(v.index(0, 2).state, 'b');
    // The recovered cluster stays in use: 8 clusters less the 2 that hold no data and this one
    // leave 5.
    EXPECT_EQ(env.info().free_cluster_num, kGeo.N - 3);
}

} // namespace
