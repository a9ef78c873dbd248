// Live HLS read beside a recorder that is writing: the image opened
// read-only for each request (repairs in memory), the newest finished
// segments listed within seconds of real time, a segment that decodes,
// and a capture whose every frame the recorder acknowledged meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <signal.h>
#include <sys/stat.h>

#include "hls_harness.h"
#include "rec_proc.h"
#include "tool_run.h"

namespace {

using namespace tooltest;
using hlstest::now_ms;

TEST(hls_live, the_recording_in_progress_is_listed_within_seconds_and_plays) {
    const std::string dir = ::testing::TempDir() + "hls_live_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    const std::string h264 = dir + "/live.h264", aac = dir + "/live.aac", img = dir + "/store.img";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 8 -pix_fmt yuv420p "
                  "-c:v libx264 -g 25 -bf 0 -f h264 " + quote(h264)).code, 0);
    ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 -c:a aac -f adts " +
                  quote(aac)).code, 0);
    const std::string key = rectest::unique_key("hls");
    const pid_t rec = rectest::spawn("orvex-recorder", {"--store", img, "--bus", key, "--size", "16M"}, dir + "/rec.log");
    ASSERT_TRUE(rectest::wait_ready(key, rec, 10000)) << slurp(dir + "/rec.log");
    const pid_t cap = rectest::spawn("orvex-capture", {"--bus", key, "--video", h264, "--audio", aac}, dir + "/cap.log");

    // Bounded: the live playlist lists a segment that ended at most 4 s ago.
    std::string body;
    uint64_t newest = 0, lag = UINT64_MAX;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < end && lag > 4000;) {
        hlstest::look_store s(img);
        const orvex_web::hls_response r = orvex_web::hls_request(s.dev(), "live.m3u8", {});
        if (r.status == 200) {
            body = r.body;
            const std::regex to_re("&to=([0-9]+)\n");
            for (std::sregex_iterator it(body.begin(), body.end(), to_re), e; it != e; ++it)
                newest = std::max<uint64_t>(newest, std::stoull((*it)[1]));
            lag = now_ms() - newest;
        }
        if (lag > 4000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(lag, 4000u) << body;

    // Its init and newest segment, fetched over HTTP, decode without a word.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("URI=\"(init\\.mp4\\?[^\"]+)\""))) << body;
    const std::string init = m[1];
    std::string media;
    const std::regex media_re("(media\\.m4s\\?[^\n]+)");
    for (std::sregex_iterator it(body.begin(), body.end(), media_re), e; it != e; ++it)
        media = (*it)[1];
    ASSERT_FALSE(media.empty()) << body;
    {
        hlstest::hls_listener web(img);
        const std::string joined = dir + "/joined.mp4";
        const std::string a = web.get(init), b = web.get(media);
        ASSERT_EQ(a.substr(4, 4), "ftyp");
        ASSERT_FALSE(b.empty());
        std::FILE *f = std::fopen(joined.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(a.data(), 1, a.size(), f);
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        run_result dec = run("ffmpeg -nostdin -v error -i " + quote(joined) + " -f null -");
        EXPECT_EQ(dec.code, 0);
        EXPECT_EQ(dec.err, "");
    }

    // Reading beside it cost the recorder nothing: every frame acknowledged.
    EXPECT_EQ(rectest::wait_end(cap, 30000), 0) << slurp(dir + "/cap.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(rectest::wait_end(rec, 10000), 0) << slurp(dir + "/rec.log");
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

} // namespace
