// Several MP4 files written and read at once, one file per thread (the
// header allows it), while another thread changes the library's log levels
// and each file also takes a refused sample that logs. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "boxfile.h"
#include "log_capture.h"
#include "write_helpers.h"

namespace {

using namespace boxtest;

// Video every 40 ms and audio every 20 ms from one origin, so the reader's
// ticks are the writer's; sizes differ per file.
std::vector<plan_item> plan_for(uint32_t file) {
    std::vector<plan_item> plan;
    for (uint32_t vi = 0, ai = 0; vi < 150 || ai < 300;) {
        const uint32_t vt = 40 * (vi + 1), at = 20 * (ai + 1);
        if (vi < 150 && (ai >= 300 || vt <= at)) {
            plan.push_back({true, 2000 + 97 * ((vi + file) % 40), vi % 25 == 0, vt});
            ++vi;
        } else {
            plan.push_back({false, 100 + 13 * ((ai + file) % 9), false, at});
            ++ai;
        }
    }
    return plan;
}

// Samples of one track that read back as written, in order.
size_t read_back(mp4_file *f, const char *kind, const std::vector<written> &w, bool video) {
    mp4_track *t = mp4_file_open_track(f, kind, static_cast<uint32_t>(std::strlen(kind)));
    if (!t) return 0;
    mp4_sample s{};
    size_t same = 0;
    for (const written &x : w) {
        if (x.video != video) continue;
        if (mp4_file_read_sample(t, &s) != 0) break;
        if (bytes(s.data, s.data + s.len) == x.data && (s.key != 0) == (video ? x.key : true) &&
            s.tick == x.tick)
            ++same;
    }
    if (mp4_file_read_sample(t, &s) != 1) same = 0; // nothing beyond what was written
    mp4_file_clear_sample(&s);
    return same;
}

struct outcome {
    size_t written = 0, read = 0;
    int32_t refused = 0;
};

outcome write_and_read(uint32_t file) {
    outcome o;
    // The process id keeps runs of this test in other build trees off these files.
    const std::string path = ::testing::TempDir() + "boxfile_threads_" + std::to_string(getpid()) + "_" +
                             std::to_string(file) + ".mp4";
    const std::vector<written> w = write_file(path, plan_for(file), true, true);
    o.written = w.size();
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (f) {
        o.read = read_back(f, "h264", w, true) + read_back(f, "aac", w, false);
        // A sample of a file opened for reading is refused, with its line.
        mp4_track *t = mp4_file_open_track(f, "h264", 4);
        bytes d = marked(100, 1);
        mp4_sample smp{100, d.data(), 1, 99999};
        o.refused = t ? mp4_file_write_sample(t, &smp) : 0;
        mp4_file_destroy(f);
    }
    std::remove(path.c_str());
    return o;
}

TEST(BoxfileThreads, FilesWrittenAndReadInParallelThreads) {
    orvex_test::log_capture cap;
    constexpr uint32_t k_files = 4;
    std::atomic<bool> done{false};
    std::thread levels([&] {
        for (int i = 0; !done.load(); ++i) {
            printf_ex_set_level("lib.orvex.boxfile.mp4_tree", i & 1 ? 0 : 6);
            printf_ex_set_level("lib.orvex.boxfile.mp4_lib", i & 1 ? 1 : 6);
            std::this_thread::yield();
        }
    });
    std::vector<outcome> got(k_files);
    std::vector<std::thread> ts;
    for (uint32_t k = 0; k < k_files; ++k) ts.emplace_back([&, k] { got[k] = write_and_read(k); });
    for (auto &t : ts) t.join();
    done = true;
    levels.join();
    printf_ex_set_level("lib.orvex.boxfile.", 6);
    for (uint32_t k = 0; k < k_files; ++k) {
        EXPECT_EQ(got[k].written, 450u) << "file " << k;
        EXPECT_EQ(got[k].read, 450u) << "file " << k;
        EXPECT_LT(got[k].refused, 0) << "file " << k;
    }
    EXPECT_GE(cap.count(), size_t(k_files));
}

} // namespace
