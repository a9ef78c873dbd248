// Fragmented recordings of real encoder output: every packet as ffprobe
// reads it, ffmpeg decoding without a word, the reader giving back the
// bytes and times, memory output equal to the file.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <unistd.h>

#include "boxfile.h"
#include "frag_kit.h"
#include "streams.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

std::string tmp_path(const std::string &name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name + ".mp4";
}

using fields = std::map<std::string, std::string>;

std::vector<fields> probe(const std::string &args, const std::string &file) {
    std::string out = run("ffprobe -v error " + args + " -of compact=p=0 '" + file + "'");
    std::vector<fields> rows;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        fields f;
        std::stringstream ls(line);
        for (std::string kv; std::getline(ls, kv, '|');) {
            auto eq = kv.find('=');
            if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (!f.empty()) rows.push_back(f);
    }
    return rows;
}

struct packet {
    int64_t pts, dts, duration;
    bool key;
    uint64_t size;
    bool operator==(const packet &) const = default;
};

std::ostream &operator<<(std::ostream &o, const packet &p) {
    return o << "{pts " << p.pts << ", dts " << p.dts << ", duration " << p.duration << ", " << (p.key ? "K" : "_")
             << ", " << p.size << " B}";
}

// ffprobe's packets of stream index in its time base, and that base's
// denominator.
std::vector<packet> probe_packets(const std::string &file, int index, int64_t *tb_den = nullptr) {
    const std::string sel = "-select_streams " + std::to_string(index) + " ";
    if (tb_den) {
        const std::string tb = probe(sel + "-show_entries stream=time_base", file).at(0).at("time_base");
        *tb_den = std::stoll(tb.substr(tb.find('/') + 1));
    }
    std::vector<packet> out;
    for (const fields &f : probe(sel + "-show_entries packet=pts,dts,duration,flags,size", file))
        out.push_back({std::stoll(f.at("pts")), std::stoll(f.at("dts")),
                       f.at("duration") == "N/A" ? -1 : std::stoll(f.at("duration")),
                       f.at("flags")[0] == 'K', std::stoull(f.at("size"))});
    return out;
}

// What ffprobe must read of a track written with these samples: times
// less the edit that starts the presentation at the first picture of the
// first fragment.
std::vector<packet> expected_packets(const frag_track_in &t) {
    uint64_t edit = 0;
    if (t.kind != "aac") {
        uint64_t min_pts = UINT64_MAX;
        for (size_t i = 0; i < t.samples.size() && (i == 0 || !t.samples[i].key); ++i)
            min_pts = std::min<uint64_t>(min_pts, t.samples[i].dts + static_cast<uint32_t>(t.samples[i].cto));
        edit = min_pts - t.samples[0].dts;
    }
    std::vector<packet> out;
    for (size_t i = 0; i < t.samples.size(); ++i) {
        const timed_sample &s = t.samples[i];
        const int64_t dur = i + 1 < t.samples.size() ? int64_t(t.samples[i + 1].dts - s.dts) : s.duration;
        out.push_back({int64_t(s.dts + s.cto) - int64_t(edit), int64_t(s.dts) - int64_t(edit), dur, s.key,
                       s.data.size()});
    }
    return out;
}

std::string decode_errors(const std::string &path) {
    return run("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null -");
}

struct combo {
    const char *name;
    const char *video; // a "ref" MP4 of make_streams.sh, or an H.265 stream
    const char *audio; // ADTS
    uint32_t flags;
    uint32_t fragment_ms;
};

std::vector<frag_track_in> load_combo(const combo &c) {
    std::vector<frag_track_in> tracks;
    const std::string v = c.video;
    if (v.ends_with(".h265")) {
        tracks.push_back(video_track_in(k_dir + "/" + v, true, 3600, 90000));
    } else if (!v.empty()) {
        frag_track_in t;
        t.kind = "h264";
        t.samples = read_timed(k_dir + "/" + v + ".mp4", "h264", &t.time_scale);
        video_stream vs = load_video(k_dir + "/" + v + ".h264", false);
        t.sps = vs.sps;
        t.pps = vs.pps;
        // The stream's own frame length: ffmpeg's last sample lasts as the others.
        t.samples.back().duration = t.samples[1].duration;
        tracks.push_back(std::move(t));
    }
    if (c.audio) tracks.push_back(audio_track_in(k_dir + "/" + c.audio + ".aac"));
    return tracks;
}

class frag_media : public ::testing::TestWithParam<combo> {};

TEST_P(frag_media, packets_match_ffprobe_and_read_back) {
    const combo &c = GetParam();
    const std::vector<frag_track_in> tracks = load_combo(c);
    ASSERT_FALSE(tracks.empty());
    for (const frag_track_in &t : tracks) ASSERT_FALSE(t.samples.empty()) << t.kind;
    const std::string path = tmp_path(std::string("frag_") + c.name);
    mp4_frag_param param{c.flags, c.fragment_ms};
    mp4_frag *w = mp4_frag_create(path.c_str(), &param);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(frag_write(w, tracks), 0);
    ASSERT_EQ(mp4_frag_destroy(w), 0);

    EXPECT_EQ(decode_errors(path), "");
    for (size_t k = 0; k < tracks.size(); ++k) {
        int64_t den = 0;
        const std::vector<packet> got = probe_packets(path, static_cast<int>(k), &den);
        EXPECT_EQ(den, tracks[k].time_scale) << tracks[k].kind;
        const std::vector<packet> want = expected_packets(tracks[k]);
        ASSERT_EQ(got.size(), want.size()) << tracks[k].kind;
        for (size_t i = 0; i < got.size(); ++i) {
            packet g = got[i];
            // ffprobe gives the first AAC packet of a fragmented file no
            // duration, of ffmpeg's own files as of ours.
            if (i == 0 && tracks[k].kind == "aac" && g.duration == -1) g.duration = want[i].duration;
            EXPECT_EQ(g, want[i]) << tracks[k].kind << " packet " << i;
        }
    }

    // The reader gives back every sample with its bytes and times.
    for (const frag_track_in &t : tracks) {
        const std::vector<timed_sample> back = read_timed(path, t.kind.c_str());
        ASSERT_EQ(back.size(), t.samples.size()) << t.kind;
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].data, t.samples[i].data) << t.kind << " " << i;
            EXPECT_EQ(back[i].key, t.samples[i].key) << t.kind << " " << i;
            EXPECT_EQ(back[i].dts, t.samples[i].dts) << t.kind << " " << i;
            EXPECT_EQ(back[i].cto, t.samples[i].cto) << t.kind << " " << i;
        }
    }
    if (!HasFailure()) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    streams, frag_media,
    ::testing::Values(combo{"h264_bframes_aac48k", "ref_pyramid_ntsc", "refa_48000", MP4_FRAG_AT_KEY, 0},
                      combo{"h264_aac44k_sidx_styp", "ref_nob_ntsc", "refa_44100",
                            MP4_FRAG_AT_KEY | MP4_FRAG_SIDX | MP4_FRAG_STYP, 0},
                      combo{"h264_opengop_every_second", "ref_opengop_25", nullptr, MP4_FRAG_AT_KEY, 1000},
                      combo{"h265_aac44k", "h265_main_320x240.h265", "refa_44100", MP4_FRAG_AT_KEY, 0},
                      combo{"aac48k_by_time", "", "refa_48000", 0, 200}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// ffmpeg's own fragmented files: the reader gives every packet ffprobe
// gives, with the bytes of the progressive file they were copied from.
struct ff_case {
    const char *name;
    const char *source; // an MP4 of make_streams.sh
    const char *kind;   // track compared
    const char *args;   // ffmpeg's muxer options
    // ffmpeg's demuxer moves the presentation of signed offsets so that no
    // picture is shown before it is decoded; the reader keeps the times
    // the file gives (decode time plus offset), as browsers do.
    bool dts_shift = false;
};

class frag_ffmpeg : public ::testing::TestWithParam<ff_case> {};

TEST_P(frag_ffmpeg, reader_matches_ffprobe) {
    const ff_case &c = GetParam();
    const std::string src = k_dir + "/" + c.source + ".mp4";
    const std::string path = tmp_path(std::string("ff_") + c.name);
    ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -v error -y -i '" + src + "' -c copy " + c.args + " '" + path + "'"), "");
    const int index = std::string(c.kind) == "aac" ? 1 : 0;
    const std::vector<packet> probed = probe_packets(path, std::string(c.source).starts_with("ref_") ? 0 : index);

    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(f, nullptr);
    mp4_track *t = mp4_file_open_track(f, c.kind, static_cast<uint32_t>(std::strlen(c.kind)));
    ASSERT_NE(t, nullptr);
    std::vector<packet> ours;
    for (uint32_t n = 1;; ++n) {
        mp4_sample_info info{};
        mp4_sample_timing tm{};
        if (mp4_track_sample_query(t, 0, n, &info) != 0 || mp4_track_sample_timing(t, n, &tm) != 0) break;
        ours.push_back({tm.presentation_time, static_cast<int64_t>(tm.decode_time), tm.duration, info.is_sync != 0,
                        info.size});
        if (info.is_last) break;
    }
    // Sequential reading ends cleanly at the end of a whole file.
    mp4_sample s{};
    int32_t r = 0;
    size_t reads = 0;
    while ((r = mp4_file_read_sample(t, &s)) == 0) ++reads;
    EXPECT_EQ(r, 1);
    EXPECT_EQ(reads, ours.size());
    mp4_file_clear_sample(&s);
    mp4_file_destroy(f);

    ASSERT_EQ(ours.size(), probed.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        packet o = ours[i];
        o.dts = o.dts - ours[0].dts + probed[0].dts;
        if (c.dts_shift) o.pts = o.pts - ours[0].pts + probed[0].pts;
        if (probed[i].duration == -1) o.duration = -1;
        EXPECT_EQ(o, probed[i]) << "packet " << i;
    }
    // The bytes are those of the source.
    const std::vector<timed_sample> a = read_timed(src, c.kind), b = read_timed(path, c.kind);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].data, b[i].data) << i;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    muxers, frag_ffmpeg,
    ::testing::Values(ff_case{"keyframe_empty_moov", "ff_h264_aac", "h264", "-movflags frag_keyframe+empty_moov"},
                      ff_case{"keyframe_empty_moov_aac", "ff_h264_aac", "aac", "-movflags frag_keyframe+empty_moov"},
                      ff_case{"keyframe_samples_in_moov", "ff_h264_aac", "h264", "-movflags frag_keyframe"},
                      ff_case{"every_frame", "ff_h264_aac", "h264", "-movflags frag_every_frame+empty_moov"},
                      ff_case{"dash_sidx", "ff_h264_aac", "h264", "-movflags dash"},
                      ff_case{"dash_global_sidx", "ff_h264_aac", "aac", "-movflags dash+global_sidx"},
                      ff_case{"base_moof_no_mfra", "ff_h264_aac", "h264",
                              "-movflags frag_keyframe+empty_moov+default_base_moof+skip_trailer"},
                      ff_case{"by_duration_h265", "ff_h265_aac", "h265",
                              "-movflags empty_moov+default_base_moof -frag_duration 300000"},
                      ff_case{"bframes", "ref_pyramid_ntsc", "h264", "-movflags frag_keyframe+empty_moov"},
                      ff_case{"bframes_negative_cts", "ref_film", "h264",
                              "-movflags frag_keyframe+empty_moov+negative_cts_offsets", true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
