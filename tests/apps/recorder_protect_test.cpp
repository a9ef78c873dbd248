// Protected ranges: a loop-recording store keeps a protected run whole
// while it recycles everything around it; a store full of protected
// recordings refuses frames, capture keeps them, and an unprotect lets
// them in with nothing lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "frame_md5.h"
#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const std::string k_data = APPS_DATA;

struct recorder_run {
    pid_t p = -1;
    std::string log;
    // A recorder on key with a store of size (clusters of 32K) in dir.
    recorder_run(const std::string &dir, const std::string &key, const std::string &size,
                 std::vector<std::string> more = {})
        : log(dir + "/recorder.log") {
        std::vector<std::string> args = {"--bus", key, "--store", dir + "/store.img", "--size", size, "--cluster", "32K",
                                         "--flush", "50"};
        args.insert(args.end(), more.begin(), more.end());
        p = spawn("orvex-recorder", args, log);
    }
    ~recorder_run() { stop(); }
    int stop() {
        if (p <= 0) return 0;
        kill(p, SIGTERM);
        const int code = wait_end(p, 30000);
        p = -1;
        return code;
    }
};

json ctl_json(const std::string &key, const std::string &args) {
    run_result r = ctl(key, "--json --timeout 20000 " + args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err << r.out;
    return json::parse(r.out, nullptr, false);
}

json store_json(const std::string &args) {
    run_result r = run(quote(ORVEX_STORE_TOOL) + " --json " + args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return json::parse(r.out, nullptr, false);
}

run_result capture(const std::string &key, uint64_t base, const std::string &more = "") {
    return run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30 --base " +
               std::to_string(base) + more);
}

// Segment start times the store holds, per channel, and those of locked clusters.
struct held {
    std::map<std::string, std::vector<uint64_t>> all, locked;
    size_t locked_clusters = 0;
};
held store_segments(const std::string &image) {
    held h;
    const json cl = store_json("clusters " + quote(image));
    for (const json &c : cl["clusters"]) {
        const json segs = store_json("segments " + quote(image) + " " + std::to_string(c["id"].get<uint32_t>()));
        const bool locked = (c["flags"].get<int>() & 2) != 0;
        h.locked_clusters += locked;
        for (const json &s : segs["segments"]) {
            const uint64_t t = s["start"]["ms"].get<uint64_t>();
            h.all[c["owner"]].push_back(t);
            if (locked) h.locked[c["owner"]].push_back(t);
        }
    }
    for (auto *m : {&h.all, &h.locked})
        for (auto &[name, v] : *m) std::sort(v.begin(), v.end());
    return h;
}

// The demo's frames exported from the store are the demo's, in order.
void expect_whole_run(const std::string &key, uint64_t base, const std::string &mp4, const char *what) {
    const json ex = ctl_json(key, "export --from " + std::to_string(base) + " --to " + std::to_string(base + 5100) +
                                      " " + quote(mp4));
    EXPECT_EQ(ex["video_samples"], 125) << what << ": " << ex;
    EXPECT_EQ(ex["audio_samples"], 217) << what << ": " << ex;
    EXPECT_EQ(frame_md5(mp4, true), frame_md5(k_data + "/demo.h264", true)) << what;
    EXPECT_EQ(frame_md5(mp4, false), frame_md5(k_data + "/demo.aac", false, true)) << what;
}

// A 2M store of 62 clusters fed ten runs of the demo (18 clusters each, a
// segment per frame: the store's segments are listed as its frames),
// the fourth protected once it is recorded: it stays whole while the
// others go oldest first, and the store holds a protected run plus an
// unbroken tail of the newest frames.
TEST(recorder_protect, loop_recording_keeps_a_protected_run_and_everything_newer_than_what_it_recycled) {
    const std::string dir = k_out + "/protect_loop", image = dir + "/store.img", key = unique_key("p");
    fs::remove_all(dir);
    fs::create_directories(dir);
    recorder_run rec(dir, key, "2M", {"--pack", "0"});
    ASSERT_TRUE(wait_ready(key, rec.p, 30000)) << slurp(rec.log);
    const uint64_t base0 = 1000000, step = 6000;
    const int runs = 10, kept = 3;
    auto base = [&](int k) { return base0 + uint64_t(k) * step; };
    for (int k = 0; k < runs; ++k) {
        run_result cap = capture(key, base(k));
        ASSERT_EQ(cap.code, 0) << "run " << k << ": " << cap.err << slurp(rec.log);
        ASSERT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
        if (k == kept) {
            run_result p = ctl(key, "protect --from " + std::to_string(base(k)) + " --to " + std::to_string(base(k) + 5100));
            ASSERT_EQ(p.code, 0) << p.err;
            EXPECT_NE(p.out.find("whole clusters"), std::string::npos) << p.out;
        }
    }
    const json st = ctl_json(key, "status");
    EXPECT_GT(st["recycled"].get<uint32_t>(), 62u) << st;
    EXPECT_EQ(st["refusing"], "") << st;
    ASSERT_EQ(st["protected_ranges"].size(), 2u) << st;
    for (const json &r : st["protected_ranges"]) {
        EXPECT_LE(r["first"]["ms"].get<uint64_t>(), base(kept)) << r;
        // The cluster being written when it was protected stays locked
        // while it takes the next run's first frames.
        EXPECT_GE(r["last"]["ms"].get<uint64_t>(), base(kept) + 5000) << r;
        EXPECT_LT(r["last"]["ms"].get<uint64_t>(), base(kept + 2)) << r;
    }

    // The protected run and the newest are the demo frame for frame; the oldest is gone.
    expect_whole_run(key, base(kept), dir + "/kept.mp4", "protected run");
    expect_whole_run(key, base(runs - 1), dir + "/last.mp4", "newest run");
    EXPECT_NE(ctl(key, "export --from " + std::to_string(base(0)) + " --to " + std::to_string(base(0) + 5100) + " " +
                           quote(dir + "/first.mp4"))
                  .code,
              0);

    // Beside the protected clusters the store holds exactly the newest
    // frames: of every run, each frame from the oldest one kept on, none
    // missing (nothing acknowledged was lost but what was recycled, oldest
    // first).
    const held h = store_segments(image);
    std::map<std::string, std::vector<uint64_t>> offsets; // a run's frame times past its base
    for (auto &[name, v] : h.all)
        for (uint64_t t : v)
            if (t >= base(runs - 1)) offsets[name].push_back(t - base(runs - 1));
    ASSERT_EQ(offsets["video"].size(), 125u);
    ASSERT_EQ(offsets["audio"].size(), 217u);
    for (const char *name : {"video", "audio"}) {
        const std::vector<uint64_t> &locked = h.locked.at(name);
        std::vector<uint64_t> rest;
        std::set_difference(h.all.at(name).begin(), h.all.at(name).end(), locked.begin(), locked.end(),
                            std::back_inserter(rest));
        ASSERT_FALSE(rest.empty()) << name;
        std::vector<uint64_t> want;
        for (int k = 0; k < runs; ++k)
            for (uint64_t o : offsets[name])
                if (base(k) + o >= rest.front() && !std::binary_search(locked.begin(), locked.end(), base(k) + o))
                    want.push_back(base(k) + o);
        EXPECT_EQ(rest, want) << name << ": a frame newer than the oldest kept is missing";
        EXPECT_GT(rest.front(), base(kept)) << name << ": runs after the protected one were recycled";
        for (uint64_t o : offsets[name])
            EXPECT_TRUE(std::binary_search(locked.begin(), locked.end(), base(kept) + o)) << name << " " << o;
    }

    // The recorder's figures are the store's.
    const json info = store_json("info " + quote(image));
    EXPECT_EQ(st["clusters_total"], info["clusters"]["data"]);
    EXPECT_EQ(st["clusters_free"], info["clusters"]["free"]);
    ASSERT_EQ(st["channels"].size(), info["channels"].size());
    for (size_t i = 0; i < info["channels"].size(); ++i) {
        const json &a = st["channels"][i], &b = info["channels"][i];
        EXPECT_EQ(a["name"], b["name"]);
        EXPECT_EQ(a["clusters"], b["clusters"]) << a["name"];
        EXPECT_EQ(a["segments"], b["segments"]) << a["name"];
        EXPECT_EQ(a["bytes"], b["bytes"]) << a["name"];
        EXPECT_EQ(a["first"], b["first"]) << a["name"];
        EXPECT_EQ(a["last"], b["last"]) << a["name"];
    }
    uint32_t locked_listed = 0;
    for (const json &r : st["protected_ranges"]) locked_listed += r["clusters"].get<uint32_t>();
    EXPECT_EQ(locked_listed, h.locked_clusters);
    EXPECT_EQ(rec.stop(), 0) << slurp(rec.log);
}

// Every cluster protected: the recorder refuses frames with its reason,
// capture keeps them and waits; an unprotect lets them in, none lost.
TEST(recorder_protect, a_store_full_of_protected_recordings_refuses_until_a_range_is_unprotected) {
    const std::string dir = k_out + "/protect_full", key = unique_key("q");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 30 data clusters: runs of the demo (packed, about 8 clusters each)
    // until none is free, the last recycling the first one's oldest.
    recorder_run rec(dir, key, "1M");
    ASSERT_TRUE(wait_ready(key, rec.p, 30000)) << slurp(rec.log);
    const uint64_t a = 1000000;
    uint64_t b = a;
    ASSERT_EQ(capture(key, a).code, 0);
    for (int k = 0; k < 8 && ctl_json(key, "status")["clusters_free"] != 0; ++k) ASSERT_EQ(capture(key, b += 10000).code, 0);
    const uint64_t c = b + 10000;
    run_result p = ctl(key, "protect --from " + std::to_string(a) + " --to " + std::to_string(b + 5100));
    ASSERT_EQ(p.code, 0) << p.err;
    ASSERT_EQ(ctl_json(key, "status")["clusters_free"], 0);

    const std::string cap_log = dir + "/capture.log";
    pid_t cap = spawn("orvex-capture", {"--bus", key, "--speed", "0", "--wait", "60", "--base", std::to_string(c)},
                      cap_log);
    json st;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        st = ctl_json(key, "status");
        if (st["refusing"] != "") break;
    }
    ASSERT_EQ(st["refusing"], "store full of protected recordings") << st << slurp(rec.log);
    run_result text = ctl(key, "status");
    EXPECT_NE(text.out.find("frames are refused: store full of protected recordings: unprotect a range"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(waitpid(cap, nullptr, WNOHANG), 0) << "capture gave up: " << slurp(cap_log);
    EXPECT_NE(slurp(cap_log).find("full of protected recordings: the frames are kept"), std::string::npos)
        << slurp(cap_log);

    // Refusing, the store lost nothing it held.
    expect_whole_run(key, b, dir + "/kept.mp4", "the protected run");
    // Given back, the store takes the frames where it stopped.
    run_result u = ctl(key, "unprotect --from " + std::to_string(a) + " --to " + std::to_string(b + 5100));
    ASSERT_EQ(u.code, 0) << u.err;
    EXPECT_EQ(wait_end(cap, 60000), 0) << slurp(cap_log);
    EXPECT_NE(slurp(cap_log).find("125 video and 217 audio acknowledged"), std::string::npos) << slurp(cap_log);
    EXPECT_NE(slurp(cap_log).find("the recorder takes frames again"), std::string::npos) << slurp(cap_log);
    EXPECT_EQ(ctl_json(key, "status")["refusing"], "");
    expect_whole_run(key, c, dir + "/after.mp4", "the run that waited");
    const std::string log = slurp(rec.log);
    EXPECT_NE(log.find("the store is full of protected recordings"), std::string::npos) << log;
    EXPECT_NE(log.find("is recorded again from frame"), std::string::npos) << log;
    EXPECT_EQ(rec.stop(), 0) << slurp(rec.log);
}

// --max-age and --share pass over a protected run: the runs after it go
// by their age and share, it stays whole.
TEST(recorder_protect, max_age_and_share_leave_a_protected_run) {
    const std::string dir = k_out + "/protect_age", key = unique_key("m");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A segment per frame: the runs' clusters as the ages and shares below count them.
    recorder_run rec(dir, key, "2M", {"--max-age", "20s", "--share", "40", "--pack", "0"});
    ASSERT_TRUE(wait_ready(key, rec.p, 30000)) << slurp(rec.log);
    const uint64_t a = 3000000;
    ASSERT_EQ(capture(key, a).code, 0);
    ASSERT_EQ(ctl(key, "protect --from " + std::to_string(a) + " --to " + std::to_string(a + 5100)).code, 0);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(capture(key, a + k * 30000).code, 0);
    bool aged = false;
    for (int i = 0; i < 400 && !aged; ++i) {
        aged = slurp(rec.log).find("older than --max-age: recycled cluster") != std::string::npos;
        if (!aged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(aged) << slurp(rec.log);
    EXPECT_NE(slurp(rec.log).find("holds its share"), std::string::npos) << slurp(rec.log);
    // The run after the protected one is gone but for its start, which
    // shares the protected run's last clusters.
    run_result aged_run = ctl(key, "--json export --from " + std::to_string(a + 30000) + " --to " +
                                       std::to_string(a + 35100) + " " + quote(dir + "/aged.mp4"));
    if (aged_run.code == 0) {
        const json ex = json::parse(aged_run.out, nullptr, false);
        EXPECT_LT(ex["video_samples"].get<uint32_t>(), 30u) << "older than --max-age and still there: " << ex;
    }
    expect_whole_run(key, a, dir + "/kept.mp4", "the protected run");
    EXPECT_EQ(rec.stop(), 0) << slurp(rec.log);
}

// What protect and unprotect refuse before asking, and a range the store
// holds nothing of.
TEST(recorder_protect, bad_requests_are_refused_with_their_reason) {
    const std::string dir = k_out + "/protect_bad", key = unique_key("r");
    fs::remove_all(dir);
    fs::create_directories(dir);
    recorder_run rec(dir, key, "1M");
    ASSERT_TRUE(wait_ready(key, rec.p, 30000)) << slurp(rec.log);
    ASSERT_EQ(capture(key, 1000000).code, 0);
    struct refusal {
        const char *args;
        int code;
        const char *says;
    } const cases[] = {
        {"protect --from +0", 2, "protect needs --from T and --to T"},
        {"protect --from +5s --to +1s", 2, "--to must lie after --from"},
        {"unprotect --from x --to +1s", 2, "--from takes ms"},
        {"protect --from +0 --to +1s --channel ''", 2, "--channel takes a channel name"},
        {"status --channel video", 2, "--channel goes with protect and unprotect"},
        {"protect --from +0 --to +1s --force", 2, "protect takes no --force or file"},
        {"protect --from 5000000 --to 6000000", 1, "no recording lies in"},
        {"protect --from +0 --to +1s --channel depth", 1, "no recording of channel depth lies in"},
    };
    for (const refusal &x : cases) {
        run_result r = ctl(key, x.args);
        EXPECT_EQ(r.code, x.code) << x.args << ": " << r.err;
        EXPECT_NE(r.err.find(x.says), std::string::npos) << x.args << ": " << r.err;
    }
    // Two runs protected one after the other share a cluster per channel:
    // giving back the first keeps that cluster for the second.
    ASSERT_EQ(capture(key, 1006000).code, 0);
    ASSERT_EQ(ctl(key, "protect --from 1000000 --to 1005100").code, 0);
    ASSERT_EQ(ctl(key, "protect --from 1006000 --to 1011100").code, 0);
    ASSERT_EQ(ctl(key, "unprotect --from 1000000 --to 1005100").code, 0);
    const json kept = ctl_json(key, "status")["protected_ranges"];
    ASSERT_EQ(kept.size(), 2u) << kept;
    for (const json &r : kept) {
        EXPECT_GT(r["first"]["ms"].get<uint64_t>(), 1000000u) << r;
        EXPECT_LE(r["first"]["ms"].get<uint64_t>(), 1006000u) << r;
        EXPECT_GE(r["last"]["ms"].get<uint64_t>(), 1011000u) << r;
    }
    ASSERT_EQ(ctl(key, "unprotect --from +0 --to 1011100").code, 0);
    EXPECT_TRUE(ctl_json(key, "status")["protected_ranges"].empty());
    // One channel only: the other stays free to recycle.
    run_result v = ctl(key, "--json protect --from +0 --to +1s --channel video");
    ASSERT_EQ(v.code, 0) << v.err;
    const json ranges = ctl_json(key, "status")["protected_ranges"];
    ASSERT_EQ(ranges.size(), 1u) << ranges;
    EXPECT_EQ(ranges[0]["channel"], "video");
    run_result u = ctl(key, "unprotect --from +0 --to +1s --channel video");
    EXPECT_EQ(u.code, 0) << u.err;
    EXPECT_TRUE(ctl_json(key, "status")["protected_ranges"].empty());
    EXPECT_EQ(rec.stop(), 0) << slurp(rec.log);
}

} // namespace
