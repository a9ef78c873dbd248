// The core services when memory runs out: every operator new of an entry
// fails in turn (from there on, or that one alone); each call returns its
// failure or its result, never throws, and leaves nothing allocated (ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "fail_new.h"
#include "quiet_capture.h"
#include "log_capture.h"
#include "pack_testkit.h"

namespace {

using pack_kit::sample;

TEST(BasekitOutOfMemory, RecordSchemasAndJson) {
    quiet_capture cap;
    sample s;
    pack_kit::fill(s, 1);
    std::vector<char> text(1 << 16);
    const int32_t len = pack_export_as_json(&fx_all_def, 0, &s.rec, text.data(), 1 << 16);
    ASSERT_GT(len, 0);
    std::vector<uint8_t> block = pack_kit::block_of(&fx_all_def, &s.rec);
    ASSERT_FALSE(block.empty());
    // Only one allocation fails at a time: destroying a parsed value
    // allocates (the JSON library flattens nested values onto a heap stack
    // in its destructor), so a destructor run while every allocation fails
    // would end the process.
    for (bool once : {true}) {
        // Parsing: null or the value.
        EXPECT_GT(fail_new::sweep(
                      [&](auto &&armed, uint64_t) {
                          json_obj *o = armed([&] { return json_decode(uint32_t(len), text.data()); });
                          if (!o) {
                              EXPECT_TRUE(fail_new::refused());
                          }
                          json_destroy(o);
                      },
                      once),
                  1u);
        // Import: PACK_ERR_MEMORY or the record (short keys may need nothing).
        json_obj *obj = json_decode(uint32_t(len), text.data());
        ASSERT_NE(obj, nullptr);
        std::vector<uint8_t> out(1 << 16);
        const int32_t want = pack_import_from_json(&fx_all_def, obj, out.data(), 1 << 16);
        ASSERT_GT(want, 0);
        fail_new::sweep(
                      [&](auto &&armed, uint64_t n) {
                          const int32_t r =
                              armed([&] { return pack_import_from_json(&fx_all_def, obj, out.data(), 1 << 16); });
                          EXPECT_TRUE(r == want || r == PACK_ERR_MEMORY) << n << " " << r;
                      },
                      once);
        json_destroy(obj);
        // Decoding a block (its part lists grow on the heap past a few).
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                std::vector<uint8_t> b = block;
                const int32_t r = armed([&] {
                    return pack_decode(&fx_all_def, b.data(), uint32_t(b.size()), 0, 1, uint32_t(uintptr_t(block.data())),
                                       uint32_t(uintptr_t(block.data()) >> 32));
                });
                EXPECT_TRUE(r == 0 || r == PACK_ERR_MEMORY) << n << " " << r;
                if (r == PACK_ERR_MEMORY) {
                    EXPECT_EQ(b, block) << "left as it was";
                }
            },
            once);
    }
}

TEST(BasekitOutOfMemory, LinesJournalsAndTimers) {
    quiet_capture cap;
    // A line longer than the printer's stack buffer: printed whole or cut.
    const std::string long_text(2000, 'x');
    fail_new::sweep([&](auto &&armed, uint64_t) {
        const size_t before = cap.lines.size();
        const int32_t r = armed([&] { return printf_ex("%s\n", long_text.c_str()); });
        EXPECT_TRUE(r == 2001 || r == 511) << r;
        EXPECT_EQ(cap.lines.size(), before + 1);
    });
    fail_new::sweep([&](auto &&armed, uint64_t) {
        static int32_t level = 6;
        return armed([&] { return printf_ex_init("lib.orvex.test.alloc", &level); }) == 0 ? 0 : 1;
    });
    fail_new::sweep([&](auto &&armed, uint64_t) {
        armed([] {
            printf_ex_set_level("lib.orvex.test.alloc", 6);
            return 0;
        });
    });
    char path[] = "/tmp/orvex_alloc_journal_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (uint32_t flags : {0u, MLOGF_ASYNC}) {
        fail_new::sweep([&](auto &&armed, uint64_t) {
            mlogf_file *log = armed([&] { return mlogf_create(flags, path, 0, "alloc", 0, 0, 0, 0, 0); });
            if (!log) return;
            const int32_t r = armed([&] { return mlogf(log, "%s\n", long_text.c_str()); });
            EXPECT_TRUE(r == 2001 || r == -1) << r;
            armed([&] {
                mlogf_destroy(log);
                return 0;
            });
        });
    }
    std::remove(path);
    std::atomic<int> fired{0};
    fail_new::sweep([&](auto &&armed, uint64_t) {
        timer_ex_ctx *ctx = armed([] { return timer_ex_ctx_create("alloc", nullptr); });
        if (!ctx) return;
        const uint32_t id = armed([&] {
            return timer_ex_start(ctx, 60000, TIMER_EX_ONCE, [](void *a) {
                ++*static_cast<std::atomic<int> *>(a);
                return 0;
            }, &fired);
        });
        if (id) {
            EXPECT_EQ(armed([&] { return timer_ex_stop(ctx, id); }), 0);
        }
        EXPECT_EQ(armed([&] { return timer_ex_ctx_destroy(ctx); }), 0);
    });
    EXPECT_EQ(fired.load(), 0);
}

} // namespace
