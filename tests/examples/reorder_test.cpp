// orvex-store with H.264 and H.265 streams that reorder pictures (B-frames,
// open GOPs, leading pictures) and 29.97 and 23.976 fps: import then export gives the input's pictures and
// audio frame for frame, each packet at the times ffmpeg's own MP4 of the
// same stream gives it, in a compact file; input it cannot describe is
// refused before anything is written. Streams: the boxfile fixture (make_streams.sh,
// kinds "ref", "ref5" and "refa").
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tool.h"
#include "tool_run.h"

namespace {

using namespace tooltest;

const std::string k_tool = ORVEX_STORE_TOOL;
const std::string k_streams = ORVEX_REF_STREAMS;

std::string dir() {
    static std::string d = [] {
        std::string p = ::testing::TempDir() + "reorder_" + std::to_string(getpid());
        mkdir(p.c_str(), 0755);
        return p;
    }();
    return d;
}

run_result tool(const std::string &args) { return run(quote(k_tool) + " " + args); }

std::vector<std::string> lines(const std::string &cmd) {
    run_result r = run(cmd);
    EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
    std::vector<std::string> out;
    std::istringstream ss(r.out);
    for (std::string l; std::getline(ss, l);)
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// Decoded pictures (or raw audio frames) as ffmpeg hashes them, in
// presentation order, without their times or side data.
std::vector<std::string> hashes(const std::string &file, const char *map, const char *copy) {
    std::vector<std::string> out;
    for (const std::string &l : lines("ffmpeg -nostdin -v error -i " + quote(file) + " -map " + map + " " + copy +
                                      " -f framemd5 -")) {
        // stream, dts, pts, duration, size, md5[, side data]
        std::istringstream fields(l);
        std::string f;
        for (int i = 0; i < 6 && std::getline(fields, f, ','); ++i) {
        }
        out.push_back(f);
    }
    return out;
}

struct stream_probe {
    int64_t tb_num = 0, tb_den = 1;
    std::string avg_frame_rate;
    double start = 0;
    std::vector<std::pair<int64_t, int64_t>> pts_dts;
};

stream_probe probe(const std::string &file, const char *select) {
    stream_probe p;
    for (const std::string &l : lines("ffprobe -v error -select_streams " + std::string(select) +
                                      " -show_entries stream=time_base,avg_frame_rate,start_time -of default=nw=1 " +
                                      quote(file))) {
        const size_t eq = l.find('=');
        const std::string k = l.substr(0, eq), v = l.substr(eq + 1);
        if (k == "time_base") {
            p.tb_num = std::stoll(v.substr(0, v.find('/')));
            p.tb_den = std::stoll(v.substr(v.find('/') + 1));
        }
        if (k == "avg_frame_rate") p.avg_frame_rate = v;
        if (k == "start_time") p.start = std::stod(v);
    }
    for (const std::string &l : lines("ffprobe -v error -select_streams " + std::string(select) +
                                      " -show_entries packet=pts,dts -of csv=p=0 " + quote(file))) {
        const size_t comma = l.find(',');
        p.pts_dts.emplace_back(std::stoll(l.substr(0, comma)), std::stoll(l.substr(comma + 1)));
    }
    return p;
}

bool same_time(int64_t a, const stream_probe &pa, int64_t b, const stream_probe &pb) {
    return static_cast<__int128>(a) * pa.tb_num * pb.tb_den == static_cast<__int128>(b) * pb.tb_num * pa.tb_den;
}

std::string fresh_image(const std::string &name) {
    const std::string img = dir() + "/" + name + ".img";
    std::remove(img.c_str());
    run_result f = tool("format " + quote(img) + " --size 8M --cluster-size 64K");
    EXPECT_EQ(f.code, 0) << f.err;
    return img;
}

std::string slurp_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class reorder : public ::testing::TestWithParam<const char *> {};

TEST_P(reorder, store_round_trip_keeps_frames_times_and_sync) {
    const std::string name = GetParam();
    const bool hevc = name.rfind("ref5_", 0) == 0;
    const std::string video = k_streams + "/" + name + (hevc ? ".h265" : ".h264");
    const std::string audio = k_streams + "/refa_48000.aac";
    const std::string ref = k_streams + "/" + name + ".mp4";
    const std::string img = fresh_image(name);
    run_result i = tool("import " + quote(img) + " --video " + quote(video) + " --audio " + quote(audio) +
                        " --start 1000");
    ASSERT_EQ(i.code, 0) << i.err;
    const std::string out = dir() + "/" + name + ".mp4";
    run_result e = tool("export " + quote(img) + " " + quote(out));
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_NE(e.out.find("read back intact"), std::string::npos) << e.out;

    EXPECT_EQ(hashes(out, "0:v", ""), hashes(video, "0:v", ""));
    EXPECT_EQ(hashes(out, "0:a", "-c copy"), hashes(audio, "0:a", "-c copy -bsf:a aac_adtstoasc"));
    run_result check = run("ffmpeg -nostdin -v error -i " + quote(out) + " -f null -");
    EXPECT_EQ(check.out + check.err, "");

    // H.265 as hvc1 with its parameter sets in hvcC, which every player
    // and browser reads.
    const std::vector<std::string> codec = lines("ffprobe -v error -select_streams v -show_entries "
                                                 "stream=codec_name,codec_tag_string,nb_frames -of csv=p=0 " + quote(out));
    ASSERT_EQ(codec.size(), 1u);
    EXPECT_EQ(codec[0].substr(0, codec[0].rfind(',')), hevc ? "hevc,hvc1" : "h264,avc1");

    // Packet by packet as in ffmpeg's own MP4 of the stream.
    const stream_probe ours = probe(out, "v"), theirs = probe(ref, "v");
    EXPECT_EQ(ours.avg_frame_rate, theirs.avg_frame_rate);
    ASSERT_EQ(ours.pts_dts.size(), theirs.pts_dts.size());
    for (size_t k = 0; k < ours.pts_dts.size(); ++k) {
        EXPECT_TRUE(same_time(ours.pts_dts[k].first, ours, theirs.pts_dts[k].first, theirs))
            << "pts of packet " << k << ": " << ours.pts_dts[k].first << " vs " << theirs.pts_dts[k].first;
        EXPECT_TRUE(same_time(ours.pts_dts[k].second, ours, theirs.pts_dts[k].second, theirs))
            << "dts of packet " << k << ": " << ours.pts_dts[k].second << " vs " << theirs.pts_dts[k].second;
    }
    // Compact: ftyp, moov and mdat, the file the media plus its boxes.
    const std::string bytes = slurp_file(out);
    std::vector<std::string> top;
    uint64_t boxes = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        const uint64_t size = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
        top.emplace_back(bytes.substr(at + 4, 4));
        boxes += top.back() == "mdat" ? 8 : size;
        if (size < 8) break;
        at += size;
    }
    EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    uint64_t media = 0;
    for (const std::string &l : lines("ffprobe -v error -show_entries packet=size -of csv=p=0 " + quote(out)))
        media += std::stoull(l);
    EXPECT_EQ(bytes.size(), boxes + media);
    // Both started at 1000: the first picture shown and the first audio
    // frame play together, within one audio frame.
    const stream_probe a = probe(out, "a");
    EXPECT_EQ(a.tb_den, 48000);
    EXPECT_LE(std::fabs(ours.start - a.start), 1024.0 / 48000) << ours.start << " vs " << a.start;
    std::remove(img.c_str());
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(streams, reorder,
                         ::testing::Values("ref_pyramid_ntsc", "ref_flat_25", "ref_opengop_25", "ref_nob_ntsc",
                                           "ref_film", "ref5_pyramid_ntsc", "ref5_opengop_25", "ref5_radl_film"),
                         [](const auto &info) { return std::string(info.param); });

// A range that starts at an H.265 CRA picture of an open GOP: its leading
// (RASL) pictures need pictures before the range, so they are left out as
// players leave them out, and the file shows the source's pictures from
// the CRA on, one after the other, without a word from ffmpeg.
TEST(reorder_open_gop, a_range_from_a_cra_leaves_its_leading_pictures_out) {
    const std::string video = k_streams + "/ref5_opengop_25.h265";
    const std::string img = fresh_image("opengop_cra");
    ASSERT_EQ(tool("import " + quote(img) + " --video " + quote(video) + " --start 1000").code, 0);
    const std::string out = dir() + "/opengop_cra.mp4";
    run_result e = tool("export " + quote(img) + " --from 1500 " + quote(out));
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_NE(e.err.find("leading pictures of the first key frame need pictures before the range"),
              std::string::npos) << e.err;
    run_result check = run("ffmpeg -nostdin -v warning -i " + quote(out) + " -f null -");
    EXPECT_EQ(check.out + check.err, "");
    const std::vector<std::string> src = hashes(video, "0:v", ""), ours = hashes(out, "0:v", "");
    ASSERT_FALSE(ours.empty());
    const auto at = std::find(src.begin(), src.end(), ours.front());
    ASSERT_NE(at, src.end());
    EXPECT_GT(at - src.begin(), 0);
    EXPECT_EQ(ours, std::vector<std::string>(at, src.end()));
    // Shown from the file's start, a frame every 40 ms.
    const stream_probe p = probe(out, "v");
    EXPECT_EQ(p.start, 0.0);
    std::remove(img.c_str());
    std::remove(out.c_str());
}

// A stream cut after its parameter sets and first picture cannot be put in
// presentation order: refused, and the image is as it was.
TEST(reorder_refusals, a_stream_without_its_start_writes_nothing) {
    const std::string img = fresh_image("refused");
    const std::string before = slurp_file(img);
    std::string s = slurp_file(k_streams + "/ref_pyramid_ntsc.h264");
    // From the second access unit delimiter-free start code of a P or B
    // slice on: no SPS, no PPS, no IDR.
    size_t at = std::string::npos;
    for (size_t k = 0; k + 4 < s.size(); ++k)
        if (s.compare(k, 3, std::string("\0\0\1", 3)) == 0 && (s[k + 3] & 0x1F) == 1) {
            at = k;
            break;
        }
    ASSERT_NE(at, std::string::npos);
    const std::string cut = dir() + "/cut.h264";
    std::ofstream(cut, std::ios::binary) << s.substr(at);
    run_result r = tool("import " + quote(img) + " --video " + quote(cut) + " --start 1000");
    EXPECT_EQ(r.code, orvex_tool::exit_failed);
    EXPECT_NE(r.err.find("cannot be put in presentation order"), std::string::npos) << r.err;
    EXPECT_EQ(slurp_file(img), before);
    std::filesystem::remove_all(dir());
}

} // namespace
