// Fragmented export of a store's time range, to a file and to memory
// segments: the same samples, bytes and presentation times as the
// progressive export of the same range, which ffmpeg decodes without a
// word; the segments come in order and joined read as the file.
// Streams: imported by orvex-store from the boxfile fixture (H.264 and
// H.265 with B-frames, 29.97 fps) and the demo data.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "boxfile.h"
#include "filedev.h"
#include "store_export.h"
#include "store_rec.h"
#include "run_dir.h"
#include "tool_run.h"

namespace {

using namespace tooltest;

// Imports one video and one audio stream into a fresh store image with the command line tool, then
// exports a time range three ways: progressive to a file, fragmented to a file, and fragmented
// through a callback whose bytes are joined into a third file. The progressive file is the
// reference: its samples, ffprobe's packet lines and the result totals must be matched by the
// other two. The tool and ffmpeg run as child processes, the exports in this process on a
// read-only device. A second test covers a callback that stops early or is not set.
const std::string k_tool = ORVEX_STORE_TOOL;

// Each run has a directory of its own (by pid): it goes when the run ends.
const testkit::run_dir k_dir("export_frag");
const std::string &dir() { return k_dir.path(); }

// Equality goes member by member, so comparing two lists checks payload, sync flag, time and time
// scale together; a different scale fails even where the seconds agree.
struct sample {
    std::vector<uint8_t> data;
    bool key;
    int64_t pts; // track units, as presented
    uint32_t scale;
    bool operator==(const sample &) const = default;
};

// Reads samples from number 1 until the query fails or a sample says it is the last. A file that
// does not open fails the test, but a missing track only gives an empty list, so the caller makes
// sure the reference list is not empty before it compares.
std::vector<sample> read_track(const std::string &path, const char *kind) {
    std::vector<sample> out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    EXPECT_NE(f, nullptr) << path;
    if (!f) return out;
    mp4_track *t = mp4_file_open_track(f, kind, static_cast<uint32_t>(std::strlen(kind)));
    for (uint32_t n = 1; t; ++n) {
        mp4_sample_info info{};
        mp4_sample_timing tm{};
        if (mp4_track_sample_query(t, 0, n, &info) != 0) break;
        // The query supplies the size the buffer needs before the read fills it; both zeros are
        // replaced from the timing below.
        sample s{std::vector<uint8_t>(info.size), info.is_sync != 0, 0, 0};
        EXPECT_EQ(mp4_track_sample_read(t, n, info.size, s.data.data(), &info), 0);
        EXPECT_EQ(mp4_track_sample_timing(t, n, &tm), 0);
        s.pts = tm.presentation_time;
        s.scale = tm.time_scale;
        out.push_back(std::move(s));
        if (info.is_last) break;
    }
    mp4_file_destroy(f);
    return out;
}

// ffprobe's presentation times of a stream, in seconds as it prints them.
std::vector<std::string> probe_pts(const std::string &path, int stream) {
    run_result r = run("ffprobe -v error -select_streams " + std::to_string(stream) +
                       " -show_entries packet=pts_time,size,flags -of csv=p=0 " + quote(path));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    std::string line;
    // One packet per line, with its size and flags as well as its time, so all three are compared.
    // A line counts once its newline arrives; empty ones are dropped.
    for (char c : r.out) {
        if (c == '\n') {
            if (!line.empty()) out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// Owns the device and the store on it. dev stays null when either step fails, so the tests assert
// it before use. The store is destroyed first because it works through the callbacks in ctrl.
struct store {
    smss_dev_ctrl ctrl{};
    smss_dev *dev = nullptr;
    explicit store(const std::string &path) {
        ctrl.seg_index_window_num = 64;
        ctrl.cluster_info_cache_num = 64;
        if (filedev_open(&ctrl, path.c_str(), 0, FILEDEV_READONLY) == 0) dev = smss_create(&ctrl);
    }
    ~store() {
        if (dev) smss_destroy(dev);
        filedev_close(&ctrl);
    }
};

struct export_case {
    const char *name, *video, *audio; // files of the fixture or the demo
    uint64_t from_ms, to_ms;          // past the store's first time
    uint32_t fragment_ms;
};

class export_frag : public ::testing::TestWithParam<export_case> {};

TEST_P(export_frag, file_and_memory_hold_the_progressive_exports_samples) {
    const export_case &c = GetParam();
    const std::string img = dir() + "/" + c.name + ".img";
    std::remove(img.c_str()); // a store left there would be kept by format
    ASSERT_EQ(run(quote(k_tool) + " format " + quote(img) + " --size 16M").code, 0);
    run_result imp = run(quote(k_tool) + " import " + quote(img) + " --video " + quote(c.video) + " --audio " +
                         quote(c.audio));
    ASSERT_EQ(imp.code, 0) << imp.err;

    store s(img);
    ASSERT_NE(s.dev, nullptr);
    std::vector<smss_cluster_info> busy;
    std::string err;
    ASSERT_TRUE(orvex_rec::list_clusters(s.dev, busy, err)) << err;
    uint64_t first = UINT64_MAX;
    // The case's limits are offsets, while the store keeps absolute times. If clusters start at
    // 5000 and 5020, first becomes 5000 and limits of 400 and 900 ask for 5400 to 5900.
    for (const auto &cl : busy) first = std::min<uint64_t>(first, cl.first_seg_time);

    auto request = [&](const std::string &out) {
        orvex_rec::export_request req;
        req.from = first + c.from_ms;
        req.to = first + c.to_ms;
        req.out = out;
        return req;
    };
    const std::string prog = dir() + "/" + c.name + ".mp4", frag = dir() + "/" + c.name + ".frag.mp4",
                      joined = dir() + "/" + c.name + ".joined.mp4";
    orvex_rec::export_result pr, fr, mr;
    orvex_rec::export_request req = request(prog);
    ASSERT_EQ(orvex_rec::export_range(s.dev, req, pr, err), 0) << err;
    req = request(frag);
    req.fragmented = true;
    req.fragment_ms = c.fragment_ms;
    ASSERT_EQ(orvex_rec::export_range(s.dev, req, fr, err), 0) << err;

    // To memory: segments in order, offsets adding up, nothing on the disk.
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> kinds;
    req = request("");
    req.fragmented = true;
    req.fragment_ms = c.fragment_ms;
    req.on_segment = [&](const mp4_frag_segment &seg, const uint8_t *data, uint32_t len) {
        // The bytes gathered so far are the offset the next segment must name: after segments of
        // 700 and 300 bytes the third has to say 1000.
        EXPECT_EQ(seg.offset, bytes.size());
        EXPECT_EQ(seg.len, len);
        kinds.push_back(seg.kind);
        bytes.insert(bytes.end(), data, data + len);
        return true;
    };
    ASSERT_EQ(orvex_rec::export_range(s.dev, req, mr, err), 0) << err;
    // One initialisation segment and at least two media segments, so the joins between media
    // segments are exercised too.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), uint32_t{MP4_FRAG_SEG_INIT});
    for (size_t i = 1; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], uint32_t{MP4_FRAG_SEG_MEDIA}) << i;
    std::FILE *f = std::fopen(joined.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    for (const orvex_rec::export_result *r : {&fr, &mr}) {
        EXPECT_EQ(r->video_samples, pr.video_samples);
        EXPECT_EQ(r->audio_samples, pr.audio_samples);
        EXPECT_EQ(r->first, pr.first);
        EXPECT_EQ(r->last, pr.last);
    }
    ASSERT_GT(pr.video_samples, 0u);
    ASSERT_GT(pr.audio_samples, 0u);
    const bool hevc = std::string(c.video).ends_with(".h265");
    for (const char *kind : {hevc ? "h265" : "h264", "aac"}) {
        const std::vector<sample> want = read_track(prog, kind);
        ASSERT_FALSE(want.empty()) << kind;
        EXPECT_EQ(read_track(frag, kind), want) << kind;
        EXPECT_EQ(read_track(joined, kind), want) << kind;
    }
    for (int stream = 0; stream < 2; ++stream) {
        const auto want = probe_pts(prog, stream);
        EXPECT_EQ(probe_pts(frag, stream), want) << "stream " << stream;
        EXPECT_EQ(probe_pts(joined, stream), want) << "stream " << stream;
    }
    for (const std::string &p : {frag, joined}) {
        // ffmpeg can report damaged frames and still exit with 0, so its output must be empty as
        // well.
        run_result dec = run("ffmpeg -nostdin -v error -i " + quote(p) + " -f null -");
        EXPECT_EQ(dec.code, 0);
        EXPECT_EQ(dec.err + dec.out, "") << p;
        // hvc1 and avc1 are the sample entry types that keep the parameter sets in the entry, not
        // in the samples.
        run_result tag = run("ffprobe -v error -select_streams v -show_entries stream=codec_tag_string -of csv=p=0 " +
                             quote(p));
        EXPECT_EQ(tag.out, hevc ? "hvc1\n" : "avc1\n") << p;
    }
}

// Each name becomes both a test name suffix, where gtest takes only letters, digits and
// underscores and wants no duplicates, and the stem of the case's files in the shared directory.
INSTANTIATE_TEST_SUITE_P(
    ranges, export_frag,
    ::testing::Values(export_case{"bframes_whole", ORVEX_REF_STREAMS "/ref_pyramid_ntsc.h264",
                                  ORVEX_REF_STREAMS "/refa_48000.aac", 0, 100000, 0},
                      export_case{"bframes_middle", ORVEX_REF_STREAMS "/ref_pyramid_ntsc.h264",
                                  ORVEX_REF_STREAMS "/refa_48000.aac", 400, 900, 0},
                      export_case{"hevc_bframes_middle", ORVEX_REF_STREAMS "/ref5_pyramid_ntsc.h265",
                                  ORVEX_REF_STREAMS "/refa_48000.aac", 400, 1100, 0},
                      export_case{"hevc_opengop_every_500ms", ORVEX_REF_STREAMS "/ref5_opengop_25.h265",
                                  ORVEX_REF_STREAMS "/refa_48000.aac", 0, 100000, 500},
                      export_case{"demo_every_2s", ORVEX_DEMO_DATA "/demo.h264", ORVEX_DEMO_DATA "/demo.aac", 500,
                                  4200, 2000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(export_frag, a_receiver_that_stops_ends_the_export) {
    const std::string img = dir() + "/stop.img";
    std::remove(img.c_str()); // a store left there would be kept by format
    ASSERT_EQ(run(quote(k_tool) + " format " + quote(img) + " --size 8M").code, 0);
    ASSERT_EQ(run(quote(k_tool) + " import " + quote(img) + " --video " ORVEX_DEMO_DATA "/demo.h264 --audio " ORVEX_DEMO_DATA
                  "/demo.aac").code,
              0);
    store s(img);
    ASSERT_NE(s.dev, nullptr);
    orvex_rec::export_request req;
    req.fragmented = true;
    int calls = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2); calls staying at 2 shows
    // that no segment was offered after the refusal.
    req.on_segment = [&](const mp4_frag_segment &, const uint8_t *, uint32_t) { return ++calls < 2; };
    orvex_rec::export_result res;
    std::string err;
    EXPECT_NE(orvex_rec::export_range(s.dev, req, res, err), 0);
    EXPECT_EQ(err, "the receiver of the segments stopped the export");
    EXPECT_EQ(calls, 2);
    // The same request with no receiver and no output path. err still holds the first message, so
    // this refusal has to replace it.
    req.on_segment = nullptr;
    EXPECT_NE(orvex_rec::export_range(s.dev, req, res, err), 0);
    EXPECT_EQ(err, "a fragmented export to memory needs a receiver of its segments");
}

} // namespace
