// The registry when memory runs out: each allocation of an entry (its own
// through the allocation hook, and every operator new behind it) fails in
// turn; each call returns its failure or its result, never throws, leaves
// nothing allocated (ASan) and a later call works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fail_new.h"
#include "log_capture.h"
#include "reg_kit.h"

namespace {

void *failing_calloc(size_t n) { return fail_new::refuse_now() ? nullptr : std::calloc(1, n); }

struct hooked {
    hooked() { kindreg__set_alloc(&failing_calloc); }
    ~hooked() { kindreg__set_alloc(nullptr); }
};

std::string export_text() {
    std::vector<char> buf(1 << 20);
    const int32_t n = kindreg_export_as_cdata(&rec_defs, 3, "rec", rec_desc(), 1 << 20, buf.data());
    return n < 0 ? std::string() : std::string(buf.data(), size_t(n));
}

TEST(KindregOutOfMemory, BuildingTheRegistryFailsCleanlyAtEveryAllocation) {
    hooked h;
    orvex_test::log_capture log;
    const kindreg_table *want = kr_test::build_rec_runtime();
    ASSERT_NE(want, nullptr);
    const std::string listing = kr_test::listing(want);
    kindreg_table_destroy(const_cast<kindreg_table *>(want));
    for (bool once : {false, true}) {
        const uint64_t runs = fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                kindreg_table *t = armed([] { return kr_test::build_rec_runtime(); });
                if (!t) {
                    EXPECT_TRUE(fail_new::refused()) << n;
                    return;
                }
                // Built although something was refused (a log registration): whole.
                fail_new::pause p;
                EXPECT_EQ(kr_test::listing(t).size(), listing.size()) << n;
                EXPECT_EQ(kindreg_table_destroy(t), 0);
            },
            once);
        EXPECT_GT(runs, 1u) << "the registry allocates";
    }
}

TEST(KindregOutOfMemory, ExportReturnsItsFailureAtEveryAllocation) {
    hooked h;
    orvex_test::log_capture log;
    const std::string want = export_text();
    ASSERT_FALSE(want.empty());
    std::vector<char> buf(1 << 20);
    uint64_t failed = 0;
    for (bool once : {false, true}) {
        const uint64_t runs = fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                const int32_t r = armed(
                    [&] { return kindreg_export_as_cdata(&rec_defs, 3, "rec", rec_desc(), 1 << 20, buf.data()); });
                if (r < 0) {
                    ++failed;
                    EXPECT_EQ(r, -9) << n;
                } else {
                    EXPECT_EQ(std::string(buf.data(), size_t(r)), want) << n;
                }
            },
            once);
        EXPECT_GT(runs, 10u) << "the export allocates";
    }
    EXPECT_GT(failed, 0u);
    EXPECT_TRUE(log.has({"err: kindreg_export_as_cdata() failed with out of memory. src/frameworks/lib/orvex/kindreg/kindreg_export:"}));
    EXPECT_EQ(export_text(), want) << "nothing left behind";
}

} // namespace
