// orvex-ctl --json: the replies as JSON with the tools' time shape (the
// same objects orvex-store gives for the same store), and every failure
// as the error object with the exit status as its code.
#include <gtest/gtest.h>

#include <filesystem>

#include "busapp.h"
#include "json_shapes.h"
#include "postbus.h"
#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// One recorder serves the test up to its SIGTERM; the last two cases need it gone, since they ask
// the same key with no bus and then with a bus the test makes itself.
TEST(ctl_json, replies_and_failures_in_the_shapes_the_tools_share) {
    const std::string dir = k_out + "/ctl_json", img = dir + "/store.img", key = unique_key("j");
    // A clip.mp4 left by an earlier run would make the first export fail, as it is given no
    // --force.
    fs::remove_all(dir);
    fs::create_directories(dir);
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", img}, dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    // run returns once the capture has ended, so the status, the export and the store tool below
    // all see the same recorded span.
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --base 1799000000000");
    ASSERT_EQ(cap.code, 0) << cap.err;

    run_result st = ctl(key, "--json --timeout 20000 status");
    ASSERT_EQ(st.code, 0) << st.err;
    const auto s = jsonshape::parsed(st.out, "status");
    EXPECT_EQ(s["store"], img);
    // Stops here on any other count, because channel 1 is indexed below.
    ASSERT_EQ(s["channels"].size(), 2u) << st.out;
    for (const auto &c : s["channels"]) {
        jsonshape::expect_time(c["first"], "status first");
        jsonshape::expect_time(c["last"], "status last");
    }
    EXPECT_EQ(s["channels"][1]["name"], "video");
    // The capture's --base in UTC: 1799000000000 ms is 1799000000 s, which falls on 3 January 2027
    // at 18:13:20.
    EXPECT_EQ(s["channels"][1]["first"]["utc"], "2027-01-03T18:13:20.000Z");

    const std::string mp4 = dir + "/clip.mp4";
    run_result ex = ctl(key, "--json --timeout 30000 export --from +0 --to +2s " + quote(mp4));
    ASSERT_EQ(ex.code, 0) << ex.err;
    const auto e = jsonshape::parsed(ex.out, "export");
    EXPECT_EQ(e["path"], mp4);
    // 50 samples in two seconds is 25 a second, one each 40 ms.
    EXPECT_EQ(e["video_samples"], 50);
    jsonshape::expect_time(e["first"], "export first");
    jsonshape::expect_time(e["last"], "export last");
    EXPECT_EQ(e["first"]["ms"], 1799000000000ull);

    // The third row relies on the export above having written mp4; the fourth names a directory
    // that was never made.
    struct failure {
        std::string words;
        int code;
        const char *name;
    } const failures[] = {
        {"export --from soon --to +1s " + quote(mp4), 2, "usage"},
        {"status --colour", 2, "usage"},
        {"export --from +0 --to +1s " + quote(mp4), 1, "failed"}, // it exists: no --force
        {"export --from +0 --to +1s " + quote(dir + "/none/x.mp4"), 3, "cannot_open"},
    };
    for (const failure &f : failures) {
        run_result x = ctl(key, "--json --timeout 20000 " + f.words);
        jsonshape::expect_error(x.code, x.out, f.code, f.name, f.words);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(x.err.rfind("orvex-ctl: ", 0), 0u) << f.words << ": the line on standard error stays: " << x.err;
    }
    kill(rec, SIGTERM);
    // 0 means the recorder handled the signal and exited by itself; killed by SIGTERM it would
    // give 128 + 15 = 143.
    ASSERT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");

    // The store tool gives the same instants the same objects.
    run_result info = run(quote(ORVEX_STORE_TOOL) + " --json info " + quote(img));
    ASSERT_EQ(info.code, 0) << info.err;
    const auto i = jsonshape::parsed(info.out, "info");
    // Channels are paired by name, so the two tools may list them in different order.
    for (const auto &c : i["channels"])
        for (const auto &sc : s["channels"])
            if (sc["name"] == c["name"]) {
                EXPECT_EQ(sc["first"], c["first"]) << c["name"];
                EXPECT_EQ(sc["last"], c["last"]) << c["name"];
            }

    // No bus; a bus whose recorder queue nobody serves.
    run_result none = ctl(key, "--json status");
    jsonshape::expect_error(none.code, none.out, 3, "cannot_open", "no bus");
    mmq_list *bus = mmq_list_create(key.c_str(), 1u << 20, 8);
    ASSERT_NE(bus, nullptr);
    // With the recorder's queue open but unread, ctl finds a bus and runs out its 200 ms: exit 4,
    // not the 3 of a missing bus.
    ASSERT_NE(mmq_open(bus, BUSAPP_ID_RECORDER), nullptr);
    run_result silent = ctl(key, "--json --timeout 200 status");
    jsonshape::expect_error(silent.code, silent.out, 4, "no_reply", "silent");
    mmq_list_destroy(bus);
}

} // namespace
