// orvex-web's page in headless Chromium against a real recorder fed by
// orvex-capture and a real orvex-web (browser/page_check.mjs): no console
// error, the timelines as the API lists them, live within seconds, play
// from a click across a gap and on a B-frame camera (made by ffmpeg and
// imported at test time); the clip the page links passes ffprobe and holds
// the frames orvex-store exports of its range; a screenshot stays in the
// build tree (page.png beside this test).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "frame_md5.h"
#include "hls_harness.h"
#include "rec_proc.h"
#include "web_proc.h"
#include "tool_run.h"

namespace {

using namespace tooltest;
using hlstest::now_ms;

void tool(const std::string &args) {
    run_result r = run(quote(ORVEX_STORE_TOOL) + std::string(" ") + args);
    ASSERT_EQ(r.code, 0) << args << "\n" << r.err;
}

TEST(web_browser, the_page_shows_plays_and_clips_a_live_recorder) {
    const std::string dir = ::testing::TempDir() + "web_browser_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    const std::string img = dir + "/store.img", live_v = dir + "/live.h264", live_a = dir + "/live.aac",
                      bf = dir + "/bframes.h264";
    auto ffmpeg = [](const std::string &args) {
        run_result r = run("ffmpeg -nostdin -v error -y " + args);
        ASSERT_EQ(r.code, 0) << args << "\n" << r.err;
    };
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 45 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 0 -f h264 " +
           quote(live_v));
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 45 -c:a aac -f adts " + quote(live_a));
    ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t 6 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 25 -keyint_min 25 "
           "-sc_threshold 0 -x264-params open-gop=0 -f h264 " + quote(bf));
    // A run of the demo half a minute ago (then a gap to the live run) and
    // a B-frame camera; the recorder goes on in the same store.
    const uint64_t now = now_ms();
    tool("format " + quote(img) + " --size 64M");
    tool("import " + quote(img) + " --video " + quote(std::string(HLS_DATA) + "/demo.h264") + " --audio " +
         quote(std::string(HLS_DATA) + "/demo.aac") + " --start " + std::to_string(now - 40000));
    tool("import " + quote(img) + " --video " + quote(bf) + " --video-channel xbf --start " + std::to_string(now - 30000));

    const std::string key = rectest::unique_key("web");
    const pid_t rec = rectest::spawn("orvex-recorder", {"--store", img, "--bus", key}, dir + "/rec.log");
    ASSERT_TRUE(rectest::wait_ready(key, rec, 10000)) << slurp(dir + "/rec.log");
    const pid_t cap = rectest::spawn("orvex-capture", {"--bus", key, "--video", live_v, "--audio", live_a},
                                     dir + "/cap.log");
    const pid_t web = rectest::spawn("orvex-web", {"--bus", key, "--store", img, "--listen", "127.0.0.1:0"},
                                     dir + "/web.log");
    const int port = webtest::wait_listening(dir + "/web.log", web, 20000);
    ASSERT_GT(port, 0) << slurp(dir + "/web.log");

    // The live run (not the demo's run before it) has a finished segment
    // of the last few seconds before the page opens on it.
    bool live = false;
    const std::regex to_re("&to=([0-9]+)\n");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !live && std::chrono::steady_clock::now() < end;) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(5, 0);
        auto r = cli.Get("/api/hls/live.m3u8?video=video");
        if (r && r->status == 200)
            for (std::sregex_iterator it(r->body.begin(), r->body.end(), to_re), e; it != e; ++it)
                live = std::stoull((*it)[1]) + 5000 > now_ms();
        if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(live);

    const run_result page = run("ORVEX_BROWSER_MODULES=" + quote(WEB_BROWSER_MODULES) + " timeout 240 node " +
                                quote(WEB_PAGE_CHECK) + " http://127.0.0.1:" + std::to_string(port) + " " +
                                quote(WEB_ARTEFACTS));
    EXPECT_TRUE(page.out.ends_with("ok\n")) << page.out << page.err;
    std::cout << page.out;

    // The clip: a file ffprobe reads, the frames of its range in the store.
    const std::string clip = std::string(WEB_ARTEFACTS) + "/clip.mp4";
    std::smatch m;
    const std::string sel = slurp(std::string(WEB_ARTEFACTS) + "/clip.json");
    ASSERT_TRUE(std::regex_search(sel, m, std::regex("\"from\":([0-9.]+),\"to\":([0-9.]+)"))) << sel;
    const uint64_t from = uint64_t(std::stod(m[1])), to = uint64_t(std::stod(m[2]) + 0.999);
    EXPECT_EQ(run("ffprobe -v error " + quote(clip)).code, 0);
    const std::string want = dir + "/want.mp4";
    tool("export " + quote(img) + " --from " + std::to_string(from) + " --to " + std::to_string(to) + " " +
         quote(want) + " --video-channel video --audio-channel audio --force");
    const auto want_v = frame_md5(want, true);
    EXPECT_GT(want_v.size(), 25u);
    EXPECT_EQ(frame_md5(clip, true), want_v);
    EXPECT_EQ(frame_md5(clip, false), frame_md5(want, false));

    kill(web, SIGTERM);
    EXPECT_EQ(rectest::wait_end(web, 10000), 0) << slurp(dir + "/web.log");
    kill(cap, SIGTERM);
    EXPECT_EQ(rectest::wait_end(cap, 10000), 0) << slurp(dir + "/cap.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(rectest::wait_end(rec, 10000), 0) << slurp(dir + "/rec.log");
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_EQ(e.path().filename().string().find(key), std::string::npos) << e.path();
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

} // namespace
