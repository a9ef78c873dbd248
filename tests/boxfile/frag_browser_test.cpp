// Fragmented recordings in a browser and in mp4box.js: the test writes a
// file and the same recording as memory segments, then browser/check.mjs
// parses both with mp4box.js and plays them in headless Chromium, through
// MediaSource and as <video src>. H.265 is only parsed: Debian's Chromium
// does not decode it (ffprobe and ffmpeg check it in frag_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boxfile.h"
#include "frag_kit.h"
#include "streams.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

struct browser_case {
    // Names the test instance and its directory, so it keeps to letters, digits and underscores,
    // which is all gtest accepts in a parameter name.
    const char *name;
    const char *video; // "ref" MP4 of make_streams.sh, or an H.265 stream
    const char *audio;
    uint32_t flags;
    bool browser; // Chromium decodes it
};

void save(const std::string &path, const bytes &b) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

std::string hex2(uint8_t v) {
    static const char *d = "0123456789abcdef";
    return {d[v >> 4], d[v & 15]};
}

class frag_browser : public ::testing::TestWithParam<browser_case> {};

TEST_P(frag_browser, plays_and_parses) {
    const browser_case &c = GetParam();
    std::vector<frag_track_in> tracks;
    const std::string v = c.video;
    if (v.ends_with(".h265")) {
        tracks.push_back(video_track_in(k_dir + "/" + v, true, 3600, 90000));
    } else {
        frag_track_in t;
        t.kind = "h264";
        // Sizes, times and key flags come from the reference MP4, while the parameter sets come
        // from the raw stream of the same name.
        t.samples = read_timed(k_dir + "/" + v + ".mp4", "h264", &t.time_scale);
        video_stream vs = load_video(k_dir + "/" + v + ".h264", false);
        t.sps = vs.sps;
        t.pps = vs.pps;
        // The last sample takes the duration of the second one. It counts towards the track's end,
        // and so towards the duration_s the browser is told.
        t.samples.back().duration = t.samples[1].duration;
        tracks.push_back(std::move(t));
    }
    // Video is pushed first and audio second; the manifest takes tracks[0] as the video and
    // numbers the track ids from 1 in this order.
    tracks.push_back(audio_track_in(k_dir + "/" + c.audio + ".aac"));
    for (const frag_track_in &t : tracks) ASSERT_FALSE(t.samples.empty());

    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    const std::string dir = ::testing::TempDir() + std::to_string(getpid()) + "_browser_" + c.name;
    mkdir(dir.c_str(), 0755);
    mp4_frag_param p{c.flags, 0};
    mp4_frag *fw = mp4_frag_create((dir + "/rec.mp4").c_str(), &p);
    ASSERT_NE(fw, nullptr);
    ASSERT_EQ(frag_write(fw, tracks), 0);
    ASSERT_EQ(mp4_frag_destroy(fw), 0);
    // A null path makes the writer keep its output as segments in memory. They are taken after
    // mp4_frag_finish, so that the last fragment is among them, and before the writer is
    // destroyed.
    mp4_frag *mw = mp4_frag_create(nullptr, &p);
    ASSERT_NE(mw, nullptr);
    ASSERT_EQ(frag_write(mw, tracks), 0);
    ASSERT_EQ(mp4_frag_finish(mw), 0);
    std::string segments;
    int n = 0;
    for (const auto &s : take_segments(mw)) {
        // Only media segments advance n, so the names run init.mp4, 1.m4s, 2.m4s and so on, and
        // the manifest lists them in the order they must be appended.
        const std::string name = s.first.kind == MP4_FRAG_SEG_INIT ? "init.mp4" : std::to_string(++n) + ".m4s";
        save(dir + "/" + name, s.second);
        segments += (segments.empty() ? "\"" : ", \"") + name + "\"";
    }
    ASSERT_EQ(mp4_frag_destroy(mw), 0);

    // What was written, for mp4box.js; the codecs and times for the browser.
    std::string json = "{\"tracks\": [";
    // Starts above the length of these recordings and is lowered to the shortest track, so
    // duration_s is a time up to which both tracks have samples.
    double end_s = 1e9;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const frag_track_in &t = tracks[k];
        json += std::string(k ? ", " : "") + "{\"id\": " + std::to_string(k + 1) + ", \"samples\": [";
        for (size_t i = 0; i < t.samples.size(); ++i) {
            const timed_sample &s = t.samples[i];
            // A negative composition offset wraps in the conversion to uint64_t, and the sum wraps
            // back: dts 3000 with offset -1000 gives 2000.
            json += std::string(i ? "," : "") + "{\"size\": " + std::to_string(s.data.size()) +
                    ", \"dts\": " + std::to_string(s.dts) + ", \"cts\": " + std::to_string(s.dts + uint64_t(s.cto)) +
                    ", \"sync\": " + (s.key ? "true" : "false") + "}";
        }
        json += "]}";
        const timed_sample &last = t.samples.back();
        end_s = std::min(end_s, double(last.dts + last.duration - t.samples[0].dts) / t.time_scale);
    }
    const frag_track_in &vt = tracks[0];
    // The three bytes after the SPS unit header are profile, constraint flags and level, the form
    // MediaSource expects: 67 42 c0 1e becomes avc1.42c01e. mp4a.40.2 is AAC LC.
    const std::string codecs = "avc1." + hex2(vt.sps[1]) + hex2(vt.sps[2]) + hex2(vt.sps[3]) + ",mp4a.40.2";
    json += "], \"segments\": [" + segments + "], \"mime\": \"video/mp4; codecs=\\\"" + codecs + "\\\"\"" +
            ", \"video_frames\": " + std::to_string(vt.samples.size()) +
            ", \"frame_s\": " + std::to_string(double(vt.samples[0].duration) / vt.time_scale) +
            ", \"duration_s\": " + std::to_string(end_s) + ", \"browser\": " + (c.browser ? "true" : "false") + "}";
    std::FILE *m = std::fopen((dir + "/manifest.json").c_str(), "w");
    ASSERT_NE(m, nullptr);
    std::fputs(json.c_str(), m);
    std::fclose(m);

    const std::string out = run("node " BOXFILE_BROWSER_DIR "/check.mjs '" + dir + "'");
    // The script's verdict is the end of its output; on a failure the whole output goes into the
    // message.
    EXPECT_TRUE(out.ends_with("ok\n")) << out;
    std::cout << out;
    // After a failure the directory stays, with the recording, the segments and the manifest, so
    // that check.mjs can be run on it again by hand.
    if (!HasFailure()) run("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(
    streams, frag_browser,
    ::testing::Values(browser_case{"h264_bframes_aac48k", "ref_pyramid_ntsc", "refa_48000", MP4_FRAG_AT_KEY, true},
                      browser_case{"h264_aac44k_styp_sidx", "ref_nob_ntsc", "refa_44100",
                                   MP4_FRAG_AT_KEY | MP4_FRAG_STYP | MP4_FRAG_SIDX, true},
                      browser_case{"h265_aac44k", "h265_main_320x240.h265", "refa_44100", MP4_FRAG_AT_KEY, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
