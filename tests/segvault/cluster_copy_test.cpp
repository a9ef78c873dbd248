// A data cluster's bytes copied over another busy cluster (a card or copy
// tool fault): every check sum stays valid, only the records compared with
// the summary in boot cluster 0 show it, when the cluster is first opened.
// Such a cluster is then shown broken and served to nobody, until it is
// freed or erased.
#include <gtest/gtest.h>

#include <functional>

#include "log_capture.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

// Builds small stores in which cluster 3 holds the bytes of cluster 2, then checks how the next
// load treats it. record fills clusters through the normal write path, and copy_cluster changes
// the device memory while the store is closed, so the load in create is the first to meet the
// mismatch. The first test goes through the ways in which records and summary can differ; the
// second shows that free and erase each end the broken state, also after a reopen.
const geometry kGeo{512, 16384, 6}; // data clusters 2..5
// Must equal the cluster size in kGeo, since copy_cluster computes its byte offsets from it.
constexpr uint32_t kC = 16384;

// Segments follow each other 40 time units apart: t0 = 1000 with three lengths gives starts at
// 1000, 1040 and 1080.
struct recording {
    uint8_t owner;
    uint64_t t0;
    std::vector<uint32_t> lens;
};

// Records each recording into the next free cluster and closes it.
void record(store_env &env, const recording &r) {
    // The ASSERT checks below leave only this helper when they fail; the calling test carries on.
    smss_cluster_owner o = owner_of(r.owner);
    smss_cluster_hdl *w = smss_cluster_alloc(env.h(), &o, 'w');
    ASSERT_NE(w, nullptr);
    uint64_t t = r.t0;
    for (uint32_t len : r.lens) {
        std::vector<uint8_t> b(len, uint8_t(t));
        smss_seg_desc d{};
        d.data_len = len;
        d.start_time = t;
        d.end_time = t + 40;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        d.data_type = 1;
        ASSERT_EQ(smss_segment_write(env.h(), w, &d, b.data()), 0);
        t += 40;
    }
    ASSERT_EQ(smss_cluster_close(env.h(), w), 0);
}

// Copying 2 to 3 moves bytes 32768 to 49151 over 49152 to 65535. The cluster's own meta and
// statistics go along, while its entry in boot cluster 0 stays as it was.
void copy_cluster(store_env &env, uint32_t from, uint32_t to) {
    auto &m = env.dev().mem();
    std::copy(m.begin() + long(from * kC), m.begin() + long((from + 1) * kC), m.begin() + long(to * kC));
}

std::vector<uint32_t> listed(store_env &env) {
    smss_cluster_info ci[8];
    uint32_t n = 0;
    EXPECT_EQ(smss_cluster_list(env.h(), 0, 8, ci, &n), 0);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < n; ++i) ids.push_back(ci[i].phy_id);
    return ids;
}

// The two recordings of a case differ in one respect as far as possible, so that the expected
// reason names the check that caught the copy.
struct copy_case {
    const char *name;
    std::function<void(store_env &)> make; // records clusters 2 and 3 (and more)
    const char *why;                       // the reason the load gives
};

const copy_case kCopies[] = {
    {"same owner, later times",
     [](store_env &env) {
         record(env, {1, 1000, {300, 700, 100}});
         record(env, {1, 5000, {300, 700, 100}});
     },
     "segment 0 starts at 1000, the summary at 5000"},
    {"another owner",
     [](store_env &env) {
         record(env, {1, 1000, {300, 700, 100}});
         record(env, {2, 1000, {300, 700, 100}});
     },
     "segment 0 names another owner"},
    {"another generation",
     [](store_env &env) {
         // Allocation gives generation 0, free makes it 1 and the next allocation 2. Cluster 3 is
         // allocated for the first time, so owner, times and lengths match and only the generation
         // differs.
         record(env, {1, 1000, {300}});
         ASSERT_EQ(smss_cluster_free(env.h(), 2), 0);
         record(env, {1, 1000, {300, 700}}); // cluster 2 again, generation 2
         record(env, {1, 1000, {300, 700}}); // cluster 3, generation 0
     },
     "segment 0 is of generation 2, the summary of 0"},
    {"same start, other lengths",
     [](store_env &env) {
         // Count and times agree here; 9000 bytes of data against 300 show up only in the space
         // the segments leave.
         record(env, {1, 1000, {3000, 3000, 3000}});
         record(env, {1, 1000, {100, 100, 100}});
     },
     "the segments leave"},
    {"same start, fewer segments",
     [](store_env &env) {
         // The first two segments match the summary, so the fault appears only when a third one
         // follows them.
         record(env, {1, 1000, {300, 300, 300, 300, 300}});
         record(env, {1, 1000, {300, 300}});
     },
     "segment 2 follows the 2 the summary counts"},
};

std::vector<smss_cluster_info> listed_info(store_env &env) {
    smss_cluster_info ci[8];
    uint32_t n = 0;
    EXPECT_EQ(smss_cluster_list(env.h(), 0, 8, ci, &n), 0);
    return {ci, ci + n};
}

// Opening the store reads only the index: the copy is listed busy and not
// yet checked until a reader or writer asks for it, and from then on broken.
TEST(ClusterCopy, CopiedClusterIsShownBrokenAndServedToNobody) {
    for (const copy_case &c : kCopies) {
        for (int32_t first : {'r', 'w'}) {
            SCOPED_TRACE(std::string(c.name) + ", first opened with " + char(first));
            store_env env(kGeo);
            ASSERT_EQ(env.format(), 0);
            c.make(env);
            const uint32_t B = 3;
            env.close();
            copy_cluster(env, 2, B);
            orvex_test::log_capture cap;
            ASSERT_NE(env.create(), nullptr);
            EXPECT_EQ(env.info().exception_cluster_num, 0u);
            for (const smss_cluster_info &ci : listed_info(env))
                EXPECT_EQ(ci.resv, SMSS_CLUSTER_UNCHECKED) << ci.phy_id;
            EXPECT_FALSE(cap.has({"records disagree"})) << "nothing compared at open";

            EXPECT_EQ(smss_cluster_open(env.h(), B, first), nullptr);
            EXPECT_EQ(smss_last_err(env.h()), smss_err_cluster_seg_mismatch);
            EXPECT_TRUE(cap.has({first == 'r' ? "err: smss__reader_open(" : "err: smss__writer_open(",
                                 "cluster[3] records disagree with its summary (", c.why, "err[-22]",
                                 "segvault/smss_cluster:"}));
            EXPECT_TRUE(cap.has({"cluster[3] records disagree with its summary: refused"}));
            EXPECT_EQ(env.info().exception_cluster_num, 1u);
            auto ids = listed(env);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), B), 0) << "a broken cluster is not listed";
            EXPECT_EQ(std::count(ids.begin(), ids.end(), 2u), 1) << "the source is fine";
            for (int32_t opt : {'r', 'w'}) {
                EXPECT_EQ(smss_cluster_open(env.h(), B, opt), nullptr) << char(opt);
                EXPECT_EQ(smss_last_err(env.h()), smss_err_cluster_seg_mismatch) << char(opt);
            }
            EXPECT_EQ(env.info().exception_cluster_num, 1u) << "counted once";
            // The source checks out once and stays checked.
            smss_cluster_hdl *r = smss_cluster_open(env.h(), 2, 'r');
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(smss_cluster_close(env.h(), r), 0);
            for (const smss_cluster_info &ci : listed_info(env)) {
                if (ci.phy_id == 2) {
                    EXPECT_EQ(ci.resv, 0) << "checked";
                }
            }
            // Looking changed nothing on the device: it still says busy.
            EXPECT_EQ(env.view().index(0, B).state, 'b');
            // A new handle knows nothing yet.
            env.reopen();
            EXPECT_EQ(env.info().exception_cluster_num, 0u);
        }
    }
}

// Freeing or erasing such a cluster gives it back; the source stays.
TEST(ClusterCopy, FreeOrEraseMakesItWholeAgain) {
    for (bool erase : {false, true}) {
        SCOPED_TRACE(erase ? "erase" : "free");
        store_env env(kGeo);
        ASSERT_EQ(env.format(), 0);
        record(env, {1, 1000, {300, 700}});
        record(env, {1, 5000, {300, 700}});
        env.close();
        copy_cluster(env, 2, 3);
        env.create();
        if (erase) { // found broken first, or still unchecked
            EXPECT_EQ(smss_cluster_open(env.h(), 3, 'r'), nullptr);
            EXPECT_EQ(env.info().exception_cluster_num, 1u);
        }
        const uint32_t free_before = env.info().free_cluster_num;
        ASSERT_EQ(erase ? smss_cluster_erase(env.h(), 3) : smss_cluster_free(env.h(), 3), 0);
        smss_stor_info si = env.info();
        EXPECT_EQ(si.exception_cluster_num, 0u);
        EXPECT_EQ(si.free_cluster_num, free_before + (erase ? 0 : 1));
        auto check = [&] {
            auto e = env.view().index(0, 3);
            EXPECT_EQ(e.state, erase ? 'b' : 'f');
            EXPECT_EQ(e.seg_cnt, 0u);
            if (erase) {
                smss_cluster_hdl *w = smss_cluster_open(env.h(), 3, 'w');
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(smss_cluster_close(env.h(), w), 0);
            }
        };
        check();
        env.reopen();
        EXPECT_EQ(env.info().exception_cluster_num, 0u);
        check();
    }
}

} // namespace

namespace {

// Without memory for the map of answers the open compares every sealed
// cluster itself, so each load of the handle says the same and the copy is
// counted once.
TEST(ClusterCopy, WithoutTheMapTheOpenCompares) {
    store_env env(kGeo);
    ASSERT_EQ(env.format(), 0);
    record(env, {1, 1000, {300, 700}});
    record(env, {1, 5000, {300, 700}});
    env.close();
    copy_cluster(env, 2, 3);
    env.dev().fail_malloc_size(8); // the map of six cluster ids
    orvex_test::log_capture cap;
    ASSERT_NE(env.create(), nullptr);
    EXPECT_TRUE(cap.has({"err: smss__cluster_info_index(", "cluster[3] records disagree with its summary ("}));
    EXPECT_EQ(env.info().exception_cluster_num, 1u);
    for (int round = 0; round < 2; ++round) {
        auto ids = listed(env);
        EXPECT_EQ(ids, std::vector<uint32_t>{2u});
        EXPECT_EQ(smss_cluster_open(env.h(), 3, 'r'), nullptr);
        EXPECT_EQ(smss_last_err(env.h()), smss_err_cluster_seg_mismatch);
        EXPECT_EQ(env.info().exception_cluster_num, 1u);
    }
    env.dev().clear_faults();
}

} // namespace
