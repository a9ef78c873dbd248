// Logging from many threads while sources register for the first time and
// levels change: run under ThreadSanitizer, with BASEKIT_LOG_LEVEL=1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"

namespace {

// A source file as the libraries keep one: its own level, registered on
// first use from whichever thread logs first.
struct source {
    std::string tag;
    int32_t level = 6;
    std::once_flag once;

    bool on(int32_t need) {
        if (printf_ex_level(&level) < need) return false;
        std::call_once(once, [this] { printf_ex_init(tag.c_str(), &level); });
        return printf_ex_level(&level) >= need;
    }
};

TEST(LoggingThreads, FirstRegistrationsAndLevelChangesRaceWithLines) {
    // Under CTest the variable comes from the test's environment; by hand,
    // set it before the process registers anything.
    setenv("BASEKIT_LOG_LEVEL", "1", 0);
    ASSERT_STREQ(std::getenv("BASEKIT_LOG_LEVEL"), "1");
    orvex_test::log_capture cap;

    // "changed" sources get their level from the setter thread below; the
    // others keep what the environment gave them.
    constexpr int k_sources = 16, k_loggers = 8, k_lines = 400, k_flips = 200;
    // Registered levels are kept by address for the life of the process
    // (a library's are statics), so these outlive the test: a repeated run
    // must not leave the registry pointing at freed ones.
    static auto &changed = *new std::vector<source>(k_sources);
    static auto &kept = *new std::vector<source>(k_sources);
    for (int i = 0; i < k_sources; ++i) {
        changed[i].tag = "lib.orvex.threads.changed.f" + std::to_string(i);
        kept[i].tag = "lib.orvex.threads.kept.f" + std::to_string(i);
    }

    std::atomic<bool> go{false};
    std::atomic<int> printed{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < k_loggers; ++k)
        ts.emplace_back([&, k] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < k_lines; ++i) {
                source &s = (i & 1 ? changed : kept)[(k + i) % k_sources];
                if (!s.on(1)) continue;
                printf_ex("[%s] err: logger[%d] line[%d] of %s. %s:%d\r\n", mtime2s(0, 0), k, i,
                          s.tag.c_str(), __FILE__, __LINE__);
                printed.fetch_add(1);
            }
        });
    ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < k_flips; ++i) printf_ex_set_level("lib.orvex.threads.changed.", i & 1 ? 0 : 3);
        printf_ex_set_level("lib.orvex.threads.changed.", 2);
    });
    go = true;
    for (auto &t : ts) t.join();

    for (int i = 0; i < k_sources; ++i) {
        EXPECT_EQ(printf_ex_level(&changed[i].level), 2) << changed[i].tag;
        EXPECT_EQ(printf_ex_level(&kept[i].level), 1) << kept[i].tag;
    }
    // Every line came out whole, one sink call each.
    const std::vector<std::string> lines = cap.lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(printed.load()));
    // The kept sources were always on: at least their half of the lines.
    EXPECT_GE(printed.load(), k_loggers * k_lines / 2);
    for (const std::string &l : lines) {
        ASSERT_EQ(l.rfind("[", 0), 0u) << l;
        ASSERT_NE(l.find(" err: logger["), std::string::npos) << l;
        ASSERT_EQ(l.substr(l.size() - 2), "\r\n") << l;
    }
}

} // namespace
