// Handle-level entries and the checks every public entry makes first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "log_capture.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

// Drives the public store entries with null, foreign and unformatted handles, then checks how a
// store is created, destroyed and queried. One table wraps entries of different signatures as
// callables that take a store handle and yield a status, so the three refusal tests can loop over
// the same cases. They compare the status, the captured log line and the emulated device's access
// counters, which shows that a refusal comes before device access. The remaining tests use single
// handles to pin down argument checks, allocation and read failures, the freeing of the store and
// the lifetime of its last error.
const geometry kGeo{512, 8192, 8};

// Gives smss_cluster_iterate a non-null handler, so a refusal in the table tests comes from the
// store handle and not from this argument.
int32_t handler_nop(void *, smss_cluster_info *) { return 0; }

// Every entry that takes a store handle, called with the handle given.
struct entry_case {
    const char *name;
    // True for entries that must refuse a store in state 1; the state test skips the others.
    bool checks_state;
    std::function<int32_t(smss_dev *)> call; // status, or the last error of handle entries
};

// Builds the table. The argument objects are static because the returned callables use them after
// this function has returned; hdl and none_then are locals and are therefore captured by value.
std::vector<entry_case> entries() {
    static smss_stor_info info;
    static smss_format_param param{512, 8192, 65536, 0};
    static smss_cluster_owner owner{};
    static smss_cluster_info cinfo[4];
    static uint32_t num;
    static char fake_hdl[64];
    auto hdl = reinterpret_cast<smss_cluster_hdl *>(fake_hdl);
    // Handle-returning entries: none expected, the code read from the
    // store when it carries the magic.
    auto none_then = [](smss_cluster_hdl *h, smss_dev *d) -> int32_t {
        EXPECT_EQ(h, nullptr);
        // The pointer result carries no status, so the expected code is supplied here for a null
        // or foreign handle. In those cases the log check in the tests shows that the entry itself
        // refused. Only a handle with the magic is asked for its last error.
        if (!d) return smss_err_invalid_pointer;
        if (std::memcmp(d->magic, "smss", 4) != 0) return smss_err_invalid_obj;
        return smss_last_err(d);
    };
    return {
        {"smss_destroy", false, [](smss_dev *d) { return smss_destroy(d); }},
        {"smss_last_err", false, [](smss_dev *d) { return d && !std::memcmp(d->magic, "smss", 4) ? 0 : smss_last_err(d); }},
        {"smss_info_get", false, [](smss_dev *d) { return smss_info_get(d, &info); }},
        {"smss_dev_writev_set", false, [](smss_dev *d) { return smss_dev_writev_set(d, nullptr, 0); }},
        {"smss_dev_readahead_set", false, [](smss_dev *d) { return smss_dev_readahead_set(d, nullptr); }},
        {"smss_format", false, [](smss_dev *d) { return smss_format(d, d && !std::memcmp(d->magic, "smss", 4) ? nullptr : &param); }},
        {"smss_cluster_alloc", true, [=](smss_dev *d) { return none_then(smss_cluster_alloc(d, &owner, 'w'), d); }},
        {"smss_cluster_open", true, [=](smss_dev *d) { return none_then(smss_cluster_open(d, 2, 'r'), d); }},
        {"smss_cluster_close", true, [=](smss_dev *d) { return smss_cluster_close(d, hdl); }},
        {"smss_cluster_flush", true, [=](smss_dev *d) { return smss_cluster_flush(d, hdl); }},
        {"smss_cluster_free", true, [](smss_dev *d) { return smss_cluster_free(d, 2); }},
        {"smss_cluster_erase", true, [](smss_dev *d) { return smss_cluster_erase(d, 2); }},
        {"smss_cluster_lock", true, [](smss_dev *d) { return smss_cluster_lock(d, 2, 1); }},
        {"smss_cluster_info_get", false, [=](smss_dev *d) { return smss_cluster_info_get(d, hdl, &cinfo[0]); }},
        {"smss_cluster_list", true, [](smss_dev *d) { return smss_cluster_list(d, 0, 4, cinfo, &num); }},
        {"smss_cluster_iterate", true, [](smss_dev *d) { return smss_cluster_iterate(d, handler_nop, nullptr); }},
        {"smss_cluster_write_permit_close", true, [=](smss_dev *d) { return smss_cluster_write_permit_close(d, hdl); }},
    };
}

} // namespace

TEST(EntryChecks, NullHandle) {
    emu_dev dev(kGeo.T());
    for (auto &e : entries()) {
        // A fresh capture per entry keeps a line logged by an earlier entry from satisfying this
        // one's check.
        orvex_test::log_capture cap;
        const uint64_t before = dev.write_count() + dev.read_count();
        EXPECT_EQ(e.call(nullptr), smss_err_invalid_pointer) << e.name;
        EXPECT_TRUE(cap.has({e.name, "err: "})) << e.name;
        EXPECT_EQ(dev.write_count() + dev.read_count(), before) << e.name;
    }
}

TEST(EntryChecks, BadMagicTouchesNothing) {
    emu_dev dev(kGeo.T());
    // A block the size of a store object, without the magic.
    smss__stor_dev fake{};
    // The bytes 78 73 6d 73, read as a little-endian word, give the 0x736d7378 expected in the
    // log.
    std::memcpy(fake.dev_hdl.magic, "xsms", 4);
    // With working callbacks in place, an entry that went on despite the bad magic would show up
    // in the device counters.
    fake.ctrl = dev.ctrl();
    for (auto &e : entries()) {
        if (std::string(e.name) == "smss_format") continue; // checked with a null parameter below
        orvex_test::log_capture cap;
        EXPECT_EQ(e.call(&fake.dev_hdl), smss_err_invalid_obj) << e.name;
        EXPECT_TRUE(cap.has({e.name, "invalid magic[0x736d7378]."})) << e.name;
        EXPECT_EQ(dev.write_count() + dev.read_count(), 0u) << e.name;
        // A refused object is not a store, so the error must not be recorded in it either.
        EXPECT_EQ(fake.err_code, 0) << e.name;
    }
    smss_format_param p{512, 8192, 65536, 0};
    EXPECT_EQ(smss_format(&fake.dev_hdl, &p), smss_err_invalid_obj);
    EXPECT_EQ(dev.write_count(), 0u);
}

// A handle without the magic may be a smaller object: its lines show the
// magic word only, so nothing past the handle is read (ASan tells).
TEST(EntryChecks, BadMagicOnAnObjectSmallerThanAStore) {
    // Allocated at exactly the size of smss_dev, so a read of store fields behind it leaves the
    // heap block and ASan reports it.
    auto small = std::make_unique<smss_dev>();
    std::memcpy(small->magic, "xsms", 4);
    for (auto &e : entries()) {
        if (std::string(e.name) == "smss_format") continue;
        orvex_test::log_capture cap;
        EXPECT_EQ(e.call(small.get()), smss_err_invalid_obj) << e.name;
        EXPECT_TRUE(cap.has({e.name, "invalid magic[0x736d7378]."})) << e.name;
    }
    orvex_test::log_capture cap;
    smss_format_param p{512, 8192, 65536, 0};
    EXPECT_EQ(smss_format(small.get(), &p), smss_err_invalid_obj);
    EXPECT_TRUE(cap.has({"smss_format", "err_code[0]", "invalid magic[0x736d7378]."}));
}

TEST(EntryChecks, StateOneRefusesClusterEntriesWithoutDeviceAccess) {
    store_env env(kGeo); // never formatted: all 0xFF
    smss_dev *h = env.create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(env.info().state, 1);
    for (auto &e : entries()) {
        if (!e.checks_state) continue;
        orvex_test::log_capture cap;
        // Taken after create(), since opening the store may itself read the device.
        const uint64_t before = env.dev().write_count() + env.dev().read_count();
        EXPECT_EQ(e.call(h), smss_err_unknow_dev_state) << e.name;
        // Here the magic is intact: "smss" is 73 6d 73 73, which reads as 0x73736d73 in
        // little-endian order.
        EXPECT_TRUE(cap.has({e.name, "invalid dev  state[1], magic[0x73736d73]."})) << e.name;
        EXPECT_EQ(env.dev().write_count() + env.dev().read_count(), before) << e.name;
    }
}

TEST(EntryChecks, NullArgumentsBesideTheHandle) {
    store_env env(kGeo);
    ASSERT_EQ(env.format(), 0);
    smss_dev *h = env.h();
    uint32_t num = 7;
    smss_cluster_info one;
    // The calls run in order while this array is initialised; the loop below only compares the
    // stored results.
    struct {
        const char *what;
        int32_t got;
    } cases[] = {
        {"info_get pinfo", smss_info_get(h, nullptr)},
        {"format pparam", smss_format(h, nullptr)},
        {"close phdl", smss_cluster_close(h, nullptr)},
        {"flush phdl", smss_cluster_flush(h, nullptr)},
        {"info_get phdl", smss_cluster_info_get(h, nullptr, &one)},
        {"list pnum", smss_cluster_list(h, 0, 1, &one, nullptr)},
        {"list cluster_desc", smss_cluster_list(h, 0, 1, nullptr, &num)},
        {"iterate handler", smss_cluster_iterate(h, nullptr, nullptr)},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, smss_err_invalid_pointer) << c.what;
    // Still the initial 7: the refused list call did not write its count.
    EXPECT_EQ(num, 7u);
    const int32_t before = smss_last_err(h);
    EXPECT_EQ(smss_cluster_alloc(h, nullptr, 'w'), nullptr);
    EXPECT_EQ(smss_last_err(h), before); // no last error from a null argument
}

TEST(StoreHandle, CreateWithNullControlLogsOneLine) {
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_create(nullptr), nullptr);
    EXPECT_EQ(cap.count(), 1u);
    EXPECT_TRUE(cap.has({"smss_create(ctrl[", "invalid param.", "smss_module:"}));
}

TEST(StoreHandle, CreateRefusesMissingCallbacks) {
    emu_dev dev(kGeo.T());
    for (int missing = 0; missing < 4; ++missing) {
        // Copied anew in each round, so exactly one callback is missing at a time.
        smss_dev_ctrl c = dev.ctrl();
        if (missing == 0) c.dev_write = nullptr;
        if (missing == 1) c.dev_read = nullptr;
        if (missing == 2) c.dev_malloc = nullptr;
        if (missing == 3) c.dev_free = nullptr;
        orvex_test::log_capture cap;
        EXPECT_EQ(smss_create(&c), nullptr) << missing;
        EXPECT_TRUE(cap.has({"smss_create(ctrl[", "invalid param."})) << missing;
    }
    // The callbacks are checked before memory is requested.
    EXPECT_EQ(dev.alloc_count(), 0u);
}

TEST(StoreHandle, CreateWhenMemoryFails) {
    emu_dev dev(kGeo.T());
    smss_dev_ctrl c = dev.ctrl();
    // Makes the first allocation fail; the zero read count below shows that memory is obtained
    // before the device is read.
    dev.fail_malloc(1);
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_create(&c), nullptr);
    EXPECT_TRUE(cap.has({"malloc fail, size["}));
    EXPECT_EQ(dev.read_count(), 0u);
}

TEST(StoreHandle, UnformattedDeviceGivesStateOneAndNoError) {
    store_env env(kGeo);
    smss_dev *h = env.create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(env.info().state, 1);
    EXPECT_EQ(smss_last_err(h), 0);
}

TEST(StoreHandle, UnreadableDeviceGivesReadFail) {
    store_env env(kGeo);
    env.dev().fail_read(1, 0);
    smss_dev *h = env.create();
    // A read failure still yields a handle. The caller learns of it through state 1 and the last
    // error, whereas an unformatted device gives state 1 with error 0.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(env.info().state, 1);
    EXPECT_EQ(smss_last_err(h), smss_err_read_fail);
}

TEST(StoreHandle, DestroyClearsMagicAndFreesThroughACopy) {
    emu_dev dev(kGeo.T());
    smss_dev_ctrl c = dev.ctrl();
    smss_dev *h = smss_create(&c);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dev.live_blocks(), 1u);
    // Look at the bytes just before they are returned.
    static bool magic_cleared;
    magic_cleared = false;
    struct hook {
        static void free_cb(smss_dev_ctrl *cc, void *p) {
            magic_cleared = std::memcmp(p, "\0\0\0\0", 4) == 0;
            // The block about to be freed must not hold the record we were handed.
            EXPECT_FALSE(cc >= p && reinterpret_cast<char *>(cc) < static_cast<char *>(p) + sizeof(smss__stor_dev));
            // Passes the block on to the emulator, so that the leak report at the end stays empty.
            emu_dev::cb_free(cc, p);
        }
    };
    // Replaces the callback in the store's own control record; changing c after smss_create would
    // not show which record destroy uses.
    smss__stor_of(h)->ctrl.dev_free = &hook::free_cb;
    EXPECT_EQ(smss_destroy(h), 0);
    EXPECT_TRUE(magic_cleared);
    EXPECT_EQ(dev.leak_report(), "");
}

TEST(StoreHandle, LastErrorSurvivesLaterSuccess) {
    // Three clusters less the two that hold no data leave one, so the second alloc below must fail
    // with smss_err_stor_full.
    store_env env(geometry{512, 4096, 3}); // a single data cluster
    ASSERT_EQ(env.format(), 0);
    smss_dev *h = env.h();
    smss_cluster_owner o = owner_of(1);
    smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w');
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(smss_cluster_alloc(h, &o, 'w'), nullptr);
    EXPECT_EQ(smss_last_err(h), smss_err_stor_full);
    smss_stor_info i;
    EXPECT_EQ(smss_info_get(h, &i), 0);
    EXPECT_EQ(smss_cluster_flush(h, w), 0);
    EXPECT_EQ(smss_cluster_close(h, w), 0);
    // The successful info, flush and close calls did not reset the error, so a non-zero last error
    // does not mean that the latest call failed.
    EXPECT_EQ(smss_last_err(h), smss_err_stor_full);
}

TEST(StoreHandle, InfoGetCopiesTheStoreInformation) {
    store_env env(kGeo);
    ASSERT_EQ(env.format(), 0);
    smss_stor_info i = env.info();
    EXPECT_EQ(i.state, 0);
    EXPECT_EQ(i.sector_size, 512u);
    EXPECT_EQ(i.cluster_size, 8192u);
    EXPECT_EQ(i.total_cluster_num, 8u);
    // Clusters 0 and 1 are not available for data: 8 - 2 = 6.
    EXPECT_EQ(i.free_cluster_num, 6u);
    EXPECT_EQ(i.exception_cluster_num, 0u);
    EXPECT_EQ(i.total_stor_size, kGeo.T());
}
