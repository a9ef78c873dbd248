// HLS of a store's recordings: playlists cut from the index (two-second
// segments at key frames, a discontinuity at a gap, the live window), the
// segments read over HTTP by ffmpeg giving the frames orvex-store export
// gives, a B-frame stream made by ffmpeg among them, and bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "frame_md5.h"
#include "hls_harness.h"
#include "hls_playlist.h"
#include "run_dir.h"
#include "tool_run.h"

namespace {

using namespace tooltest;

const std::string k_tool = ORVEX_STORE_TOOL;
const std::string k_data = HLS_DATA;
constexpr uint64_t k_t0 = 1766400000000; // 2025-12-22T10:40:00Z, on a slot's start

// Each run has a directory of its own (by pid): it goes when the run ends.
const testkit::run_dir k_dir("hls");
const std::string &dir() { return k_dir.path(); }

void tool(const std::string &args) {
    run_result r = run(quote(k_tool) + " " + args);
    ASSERT_EQ(r.code, 0) << args << "\n" << r.err;
}

// The demo's 5 s (a key frame each second) at t0, then again 3 s after
// its end: two runs with a gap between.
const std::string &two_runs() {
    static std::string img = [] {
        std::string p = dir() + "/two_runs.img";
        tool("format " + quote(p) + " --size 16M");
        const std::string streams = " --video " + quote(k_data + "/demo.h264") + " --audio " + quote(k_data + "/demo.aac");
        tool("import " + quote(p) + streams + " --start " + std::to_string(k_t0));
        tool("import " + quote(p) + streams + " --start " + std::to_string(k_t0 + 8000));
        return p;
    }();
    return img;
}

std::string range(uint64_t from, uint64_t to) {
    return "range.m3u8?from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

orvex_web::hls_response ask(const std::string &img, const std::string &name,
                            const std::map<std::string, std::string> &q) {
    hlstest::look_store s(img);
    EXPECT_NE(s.dev(), nullptr);
    return orvex_web::hls_request(s.dev(), name, q);
}

std::string seg(uint64_t a, uint64_t b) {
    return "video=video&audio=audio&from=" + std::to_string(k_t0 + a) + "&to=" + std::to_string(k_t0 + b);
}

TEST(hls_playlist, closed_range_cuts_at_key_frames_with_a_discontinuity_at_the_gap) {
    const auto r = ask(two_runs(), "range.m3u8", {{"from", std::to_string(k_t0)}, {"to", std::to_string(k_t0 + 13000)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.type, "application/vnd.apple.mpegurl");
    auto entry = [](const std::string &date, const char *dur, uint64_t a, uint64_t b) {
        return "#EXT-X-PROGRAM-DATE-TIME:2025-12-22T10:40:" + date + "Z\n#EXTINF:" + dur + ",\nmedia.m4s?" + seg(a, b) +
               "\n";
    };
    const std::string want = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                             "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                             "#EXT-X-MAP:URI=\"init.mp4?" + seg(0, 2000) + "\"\n" +
                             entry("00.000", "2.000", 0, 2000) + entry("02.000", "2.000", 2000, 4000) +
                             entry("04.000", "1.000", 4000, 5000) + "#EXT-X-DISCONTINUITY\n" +
                             entry("08.000", "2.000", 8000, 10000) + entry("10.000", "2.000", 10000, 12000) +
                             entry("12.000", "1.000", 12000, 13000) + "#EXT-X-ENDLIST\n";
    EXPECT_EQ(r.body, want);
}

TEST(hls_playlist, a_range_starts_at_the_key_frame_before_it_and_an_open_one_lists_only_finished_segments) {
    // From inside the first segment to past the newest frame: an EVENT
    // playlist without the segment still being recorded and no end.
    const auto r = ask(two_runs(), "range.m3u8", {{"from", std::to_string(k_t0 + 1500)},
                                                  {"to", std::to_string(k_t0 + 600000)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-START:TIME-OFFSET=1.500,PRECISE=YES\n"), std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("#EXT-X-ENDLIST"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("#EXT-X-MAP:URI=\"init.mp4?" + seg(0, 2000) + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("media.m4s?" + seg(10000, 12000) + "\n"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(seg(12000, 13000)), std::string::npos) << r.body;
}

TEST(hls_playlist, live_slides_over_the_newest_runs_finished_segments) {
    const auto r = ask(two_runs(), "live.m3u8", {});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string want = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                             std::to_string((k_t0 + 8000) / 2000) +
                             "\n#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                             "#EXT-X-MAP:URI=\"init.mp4?video=video&audio=audio&session=0\"\n"
                             "#EXT-X-PROGRAM-DATE-TIME:2025-12-22T10:40:08.000Z\n#EXTINF:2.000,\nmedia.m4s?" +
                             seg(8000, 10000) +
                             "\n#EXT-X-PROGRAM-DATE-TIME:2025-12-22T10:40:10.000Z\n#EXTINF:2.000,\nmedia.m4s?" +
                             seg(10000, 12000) + "\n";
    EXPECT_EQ(r.body, want);
    const auto init = ask(two_runs(), "init.mp4", {{"video", "video"}, {"audio", "audio"}, {"session", "0"}});
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.body.substr(4, 4), "ftyp");
    EXPECT_NE(init.body.find("moov"), std::string::npos);
    EXPECT_EQ(init.body.find("moof"), std::string::npos);
}

TEST(hls_playlist, a_newest_run_without_a_finished_segment_is_not_live_yet) {
    // The demo, then a run of 1.5 s: one segment, the next key frame not
    // stored yet; the earlier run's segments are no live view.
    const std::string h264 = dir() + "/short.h264", img = dir() + "/short.img";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1.5 -pix_fmt yuv420p "
                  "-c:v libx264 -bf 0 -g 25 -f h264 " + quote(h264)).code, 0);
    tool("format " + quote(img) + " --size 16M");
    tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --start " + std::to_string(k_t0));
    tool("import " + quote(img) + " --video " + quote(h264) + " --start " + std::to_string(k_t0 + 8000));
    const auto r = ask(img, "live.m3u8", {});
    EXPECT_EQ(r.status, 404) << r.body;
}

// Bad requests get 400 (404: nothing there) and a JSON error body.
struct bad_case {
    const char *what, *name;
    std::map<std::string, std::string> query;
    int status;
};

TEST(hls_requests, bad_ones_get_their_status_and_a_json_error) {
    const std::string t = std::to_string(k_t0), t2 = std::to_string(k_t0 + 2000);
    const bad_case cases[] = {
        {"no times", "range.m3u8", {}, 400},
        {"to before from", "range.m3u8", {{"from", t2}, {"to", t}}, 400},
        {"a time with a sign", "range.m3u8", {{"from", "-5"}, {"to", t}}, 400},
        {"a time with junk", "range.m3u8", {{"from", t + "x"}, {"to", t2}}, 400},
        {"a time past 48 bits", "range.m3u8", {{"from", "0"}, {"to", "281474976710656"}}, 400},
        {"more than a day", "range.m3u8", {{"from", t}, {"to", std::to_string(k_t0 + 90000000)}}, 400},
        {"an unknown parameter", "range.m3u8", {{"from", t}, {"to", t2}, {"file", "/etc/passwd"}}, 400},
        {"an unknown channel", "range.m3u8", {{"from", t}, {"to", t2}, {"video", "cam9"}}, 404},
        {"audio named as video", "range.m3u8", {{"from", t}, {"to", t2}, {"video", "audio"}}, 400},
        {"video named as audio", "media.m4s", {{"from", t}, {"to", t2}, {"audio", "video"}}, 400},
        {"nothing recorded there", "range.m3u8", {{"from", "1000"}, {"to", "2000"}}, 404},
        {"a segment of more than 60 s", "media.m4s", {{"from", t}, {"to", std::to_string(k_t0 + 60001)}}, 400},
        {"an empty segment", "media.m4s", {{"from", t}, {"to", t}}, 400},
        {"a segment where nothing is", "media.m4s", {{"from", "1000"}, {"to", "2000"}}, 404},
        {"a session that is not live", "init.mp4", {{"session", "77"}}, 404},
        {"a session out of range", "init.mp4", {{"session", "4294967296"}}, 400},
        {"an unknown name", "index.m3u8", {}, 404},
        {"a long channel name", "live.m3u8", {{"video", std::string(200, 'v')}}, 400},
    };
    for (const bad_case &c : cases) {
        const auto r = ask(two_runs(), c.name, c.query);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.type, "application/json") << c.what;
        EXPECT_EQ(r.body.rfind("{\"error\": {\"status\": " + std::to_string(c.status) + ", \"message\": \"", 0), 0u)
            << c.what << ": " << r.body;
    }
}

// ffmpeg reading the playlist of a range over HTTP decodes the frames
// orvex-store exports of it.
struct over_http_case {
    const char *name;
    std::string (*image)();
    uint64_t from, to; // past k_t0
    // The audio of each run up to its last picture (what the segments
    // carry): the ranges whose exports are joined; none for no audio.
    std::vector<std::pair<uint64_t, uint64_t>> audio;
    // The runs of 25 fps pictures [start, end) past from: where the
    // segments' presentation times must put them.
    std::vector<std::pair<uint64_t, uint64_t>> pictures;
};

// The video's presentation times in ms past the first, in order.
std::vector<int64_t> shown_ms(const std::string &url) {
    run_result r = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + quote(url));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<double> t;
    std::istringstream ss(r.out);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty()) t.push_back(std::stod(line));
    std::sort(t.begin(), t.end());
    std::vector<int64_t> ms;
    for (double v : t) ms.push_back(std::llround((v - t.front()) * 1000));
    return ms;
}

// H.265 with B-frames (exported as hvc1), made at test time.
std::string h265_image() {
    static std::string img = [] {
        const std::string h265 = dir() + "/bframes.h265", p = dir() + "/h265.img";
        run_result r = run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 6 -pix_fmt yuv420p "
                           "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=25:min-keyint=25:scenecut=0:"
                           "open-gop=0 -f hevc " + quote(h265));
        EXPECT_EQ(r.code, 0) << r.err;
        tool("format " + quote(p) + " --size 16M");
        tool("import " + quote(p) + " --video " + quote(h265) + " --start " + std::to_string(k_t0));
        return p;
    }();
    return img;
}

void PrintTo(const over_http_case &c, std::ostream *os) { *os << c.name; }

std::string demo_image() { return two_runs(); }

// A stream with two B-frames between references, made at test time.
std::string bframe_image() {
    static std::string img = [] {
        const std::string h264 = dir() + "/bframes.h264", p = dir() + "/bframes.img";
        run_result r = run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 6 -pix_fmt yuv420p "
                           "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -x264-params open-gop=0 -f h264 " +
                           quote(h264));
        EXPECT_EQ(r.code, 0) << r.err;
        tool("format " + quote(p) + " --size 16M");
        tool("import " + quote(p) + " --video " + quote(h264) + " --start " + std::to_string(k_t0));
        return p;
    }();
    return img;
}

// The demo's run, then 3 s later a run of another picture size: new
// parameter sets, so the second run has an init segment of its own.
std::string resized_image() {
    static std::string img = [] {
        const std::string h264 = dir() + "/small.h264", p = dir() + "/resized.img";
        run_result r = run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -pix_fmt yuv420p "
                           "-c:v libx264 -bf 0 -g 25 -f h264 " + quote(h264));
        EXPECT_EQ(r.code, 0) << r.err;
        tool("format " + quote(p) + " --size 16M");
        tool("import " + quote(p) + " --video " + quote(k_data + "/demo.h264") + " --start " + std::to_string(k_t0));
        tool("import " + quote(p) + " --video " + quote(h264) + " --start " + std::to_string(k_t0 + 8000));
        return p;
    }();
    return img;
}

TEST(hls_playlist, new_parameter_sets_after_a_gap_get_a_new_init_segment) {
    const auto r = ask(resized_image(), "range.m3u8", {{"from", std::to_string(k_t0)}, {"to", std::to_string(k_t0 + 12000)}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto seg_query = [](uint64_t a, uint64_t b) {
        return "video=video&audio=-&from=" + std::to_string(k_t0 + a) + "&to=" + std::to_string(k_t0 + b);
    };
    auto map = [&](uint64_t a, uint64_t b) { return "#EXT-X-MAP:URI=\"init.mp4?" + seg_query(a, b) + "\"\n"; };
    const size_t gap = r.body.find("#EXT-X-DISCONTINUITY\n");
    ASSERT_NE(gap, std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(map(0, 2000)), r.body.find("#EXT-X-MAP")) << r.body;
    EXPECT_EQ(r.body.find(map(8000, 10000)), gap + std::strlen("#EXT-X-DISCONTINUITY\n")) << r.body;
    size_t maps = 0;
    for (size_t at = r.body.find("#EXT-X-MAP"); at != std::string::npos; at = r.body.find("#EXT-X-MAP", at + 1)) ++maps;
    EXPECT_EQ(maps, 2u) << r.body;
    // Each run's init segment describes its own pictures: joined with the
    // run's first media segment, ffmpeg decodes it without a word, at its size.
    hlstest::hls_listener web(resized_image());
    const std::string q[2] = {seg_query(0, 2000), seg_query(8000, 10000)};
    const char *width[2] = {"320", "160"};
    std::string inits[2];
    for (int k = 0; k < 2; ++k) {
        inits[k] = web.get("init.mp4?" + q[k]);
        const std::string media = web.get("media.m4s?" + q[k]);
        ASSERT_FALSE(inits[k].empty() || media.empty()) << q[k];
        const std::string joined = dir() + "/run" + std::to_string(k) + ".mp4";
        std::FILE *f = std::fopen(joined.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(inits[k].data(), 1, inits[k].size(), f);
        std::fwrite(media.data(), 1, media.size(), f);
        std::fclose(f);
        run_result dec = run("ffmpeg -nostdin -v error -i " + quote(joined) + " -f null -");
        EXPECT_EQ(dec.code, 0);
        EXPECT_EQ(dec.err, "") << q[k];
        run_result w = run("ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 " + quote(joined));
        EXPECT_EQ(w.out, std::string(width[k]) + "\n") << q[k];
    }
    EXPECT_NE(inits[0], inits[1]);
}

class hls_over_http : public ::testing::TestWithParam<over_http_case> {};

TEST_P(hls_over_http, ffmpeg_reads_the_stores_frames) {
    const over_http_case &c = GetParam();
    const std::string img = c.image();
    hlstest::hls_listener web(img);
    const std::string url = web.url(range(k_t0 + c.from, k_t0 + c.to));
    const std::string out = dir() + "/" + c.name + ".mp4";
    tool("export " + quote(img) + " --from " + std::to_string(k_t0 + c.from) + " --to " +
         std::to_string(k_t0 + c.to) + " " + quote(out) + " --force");
    const auto want_v = frame_md5(out, true);
    ASSERT_GT(want_v.size(), 50u);
    EXPECT_EQ(frame_md5(url, true), want_v);
    // Each picture at its store time: the segments join on one clock.
    std::vector<int64_t> want_t;
    for (const auto &[a, b] : c.pictures)
        for (uint64_t t = a; t < b; t += 40) want_t.push_back(int64_t(t - c.pictures.front().first));
    EXPECT_EQ(shown_ms(url), want_t);

    std::vector<std::string> want_a;
    for (const auto &[a, b] : c.audio) {
        const std::string part = dir() + "/" + c.name + "_audio.mp4";
        tool("export " + quote(img) + " --from " + std::to_string(k_t0 + a) + " --to " + std::to_string(k_t0 + b) +
             " " + quote(part) + " --video-channel - --force");
        for (const std::string &m : frame_md5(part, false)) want_a.push_back(m);
    }
    if (!c.audio.empty()) {
        ASSERT_GT(want_a.size(), 100u);
        EXPECT_EQ(frame_md5(url, false), want_a);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ranges, hls_over_http,
    ::testing::Values(over_http_case{"across_the_gap", demo_image, 0, 13000, {{0, 5000}, {8000, 13000}},
                                     {{0, 5000}, {8000, 13000}}},
                      over_http_case{"one_run", demo_image, 2000, 5000, {{2000, 5000}}, {{2000, 5000}}},
                      over_http_case{"bframes", bframe_image, 0, 6000, {}, {{0, 6000}}},
                      over_http_case{"h265_bframes", h265_image, 0, 6000, {}, {{0, 6000}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
