// MP4 files when memory runs out: every operator new of a writing or
// reading entry fails in turn (from there on, or that one alone; the
// writer's tables take plain malloc). Each call returns its failure or its
// result and never throws; a file whose destroy succeeded holds every
// sample that was accepted; ASan sees no leak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "fail_new.h"
#include "write_helpers.h"

namespace {

using boxtest::bytes;

// Scoped to a test: the destructor sets the level to the fixed value 6, not to whatever was in
// force before.
struct quiet_sink {
    quiet_sink() { printf_ex_set_level("lib.orvex.boxfile", 0); }
    ~quiet_sink() { printf_ex_set_level("lib.orvex.boxfile", 6); }
};

// Reads the file back through the library, up to the first read that does not return 0. A file
// that cannot be opened gives ~0u, which matches no count a run here can reach; a track that
// cannot be opened gives 0, which is right for one that accepted no sample.
uint32_t count_samples(const std::string &path, const char *type) {
    fail_new::pause p;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return ~0u;
    uint32_t n = 0;
    if (mp4_track *t = mp4_file_open_track(f, type, uint32_t(std::strlen(type)))) {
        // One sample serves all the reads, so it starts with a null buffer and is cleared once,
        // after the loop.
        mp4_sample s{0, nullptr, 0, 0};
        while (mp4_file_read_sample(t, &s) == 0) ++n;
        mp4_file_clear_sample(&s);
    }
    mp4_file_destroy(f);
    return n;
}

TEST(BoxfileOutOfMemory, WritingKeepsWhatItAcceptedAtEveryAllocation) {
    quiet_sink q;
    const std::string path = "/tmp/orvex_alloc_" + std::to_string(getpid()) + ".mp4";
    bytes sps = boxtest::test_sps(), pps = boxtest::test_pps(), asc = {0x12, 0x10};
    mp4_h264_data s{nullptr, nullptr, 0, 0, uint32_t(sps.size()), sps.data()};
    mp4_h264_data p{nullptr, nullptr, 0, 0, uint32_t(pps.size()), pps.data()};
    mp4_aac_data a{nullptr, nullptr, 0, 0, 0, 2, asc.data()};
    // Each config list is a ring of one node linked to itself, matching the count of 1 given in
    // the configs below.
    s.prev = s.next = &s;
    p.prev = p.next = &p;
    a.prev = a.next = &a;
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    std::vector<bytes> frames;
    for (uint32_t i = 0; i < 40; ++i) frames.push_back(boxtest::marked(200 + i * 13, i + 1));
    for (bool once : {false, true}) {
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                // Each run starts without the file of the run before, so what is counted at the
                // end can only come from this run.
                std::remove(path.c_str());
                // Only the library calls go through armed; the test's own strings and vectors are
                // built outside it.
                mp4_file *f = armed([&] { return mp4_file_create(path.c_str(), "wb+", 3); });
                if (!f) return;
                mp4_track *vt = armed([&] { return mp4_file_create_track(f, &hc, nullptr, "h264", 4); });
                mp4_track *at = armed([&] { return mp4_file_create_track(f, nullptr, &ac, "aac", 3); });
                uint32_t video = 0, audio = 0;
                for (uint32_t i = 0; i < frames.size(); ++i) {
                    const bool v = i % 2 == 0;
                    mp4_track *t = v ? vt : at;
                    // A track that could not be created is skipped while the other goes on
                    // recording, so one run may end with a single track.
                    if (!t) continue;
                    // Even i are video and odd i audio, 20 ms apart; the key flag falls on i = 0,
                    // 10, 20 and 30.
                    mp4_sample smp{uint32_t(frames[i].size()), frames[i].data(), v && i % 10 == 0 ? 1 : 0, i * 20};
                    const int32_t r = armed([&] { return mp4_file_write_sample(t, &smp); });
                    EXPECT_TRUE(r == 0 || r == MP4_ERR_NOMEM || r == MP4_ERR_PARAM) << n << " " << r;
                    if (r == 0) ++(v ? video : audio);
                }
                const int32_t d = armed([&] { return mp4_file_destroy(f); });
                // A failed destroy must say it was memory, and then nothing is claimed about the
                // file's contents.
                if (d != 0) {
                    EXPECT_EQ(d, MP4_ERR_NOMEM) << n;
                    return;
                }
                if (vt) {
                    EXPECT_EQ(count_samples(path, "h264"), video) << n;
                }
                if (at) {
                    EXPECT_EQ(count_samples(path, "aac"), audio) << n;
                }
            },
            once);
    }
    std::remove(path.c_str());
}

TEST(BoxfileOutOfMemory, ReadingReturnsItsFailureAtEveryAllocation) {
    quiet_sink q;
    const std::string path = "/tmp/orvex_alloc_read_" + std::to_string(getpid()) + ".mp4";
    std::vector<boxtest::plan_item> plan;
    // Times run from 0 to 1180, so the seek to 500 below lands inside the recording.
    for (uint32_t i = 0; i < 60; ++i) plan.push_back({i % 3 != 0, 100 + i, i % 15 == 1, i * 20});
    const auto wrote = boxtest::write_file(path, plan, true, true);
    ASSERT_FALSE(wrote.empty());
    const uint32_t want = count_samples(path, "h264");
    ASSERT_GT(want, 0u);
    for (bool once : {false, true}) {
        const uint64_t runs = fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                mp4_file *f = armed([&] { return mp4_file_create(path.c_str(), "rb", 2); });
                if (!f) return;
                mp4_track *t = armed([&] { return mp4_file_open_track(f, "h264", 4); });
                if (t) {
                    mp4_sample s{0, nullptr, 0, 0};
                    uint32_t got = 0;
                    int32_t r;
                    while ((r = armed([&] { return mp4_file_read_sample(t, &s); })) == 0) ++got;
                    // Reading may stop short of the full count only for lack of memory; any other
                    // early end fails the test.
                    EXPECT_TRUE(got == want || r == MP4_ERR_NOMEM) << n << " " << r;
                    uint32_t at_ms = 0;
                    // Tried even when the reads above failed: the open file must still take a seek
                    // and then a destroy.
                    const int32_t k = armed([&] { return mp4_file_seek(f, 500, &at_ms); });
                    EXPECT_TRUE(k == 0 || k == MP4_ERR_NOMEM) << n << " " << k;
                    mp4_file_clear_sample(&s);
                }
                // Unlike the writer's destroy, closing a reader has to succeed in every run.
                EXPECT_EQ(armed([&] { return mp4_file_destroy(f); }), 0) << n;
            },
            once);
        EXPECT_GT(runs, 1u) << "the reader's index allocates";
    }
    std::remove(path.c_str());
}

} // namespace
