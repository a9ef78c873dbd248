// Exact times and reordered pictures against ffmpeg's own MP4 of the same
// streams (make_streams.sh, kinds "ref" and "refa"): the reader gives the
// times ffprobe gives, and a file written from them with the exact entry
// probes packet by packet like ffmpeg's.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "boxfile.h"
#include "streams.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

// Scans the manifest's three whitespace-separated columns for the name. A missing name or file
// gives "", which then fails the comparison with the probed rate.
std::string manifest_rate(const std::string &name) {
    std::ifstream f(k_dir + "/manifest");
    std::string n, kind, rate;
    while (f >> n >> kind >> rate)
        if (n == name) return rate;
    return "";
}

using fields = std::map<std::string, std::string>;

// Runs ffprobe and splits its compact output, one row per line, into key and value at the first
// '='. The file name goes between single quotes, so it must not contain one. Pieces without '='
// are dropped, and so are rows left empty.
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

// A stream's packets in ffprobe's own time base.
struct probed {
    int64_t tb_num = 0, tb_den = 1;
    std::string avg_frame_rate;
    struct packet {
        int64_t pts, dts;
        bool key;
    };
    std::vector<packet> packets;
};

// Takes the time base from the first stream but the packets of the whole file, so it suits files
// with a single track. A file without streams throws at at(0), and a packet without a numeric pts
// or dts throws in stoll.
probed probe_stream(const std::string &file) {
    probed p;
    fields s = probe("-show_entries stream=time_base,avg_frame_rate", file).at(0);
    const std::string tb = s.at("time_base");
    p.tb_num = std::stoll(tb.substr(0, tb.find('/')));
    p.tb_den = std::stoll(tb.substr(tb.find('/') + 1));
    p.avg_frame_rate = s.at("avg_frame_rate");
    for (const fields &f : probe("-show_entries packet=pts,dts,flags", file))
        p.packets.push_back({std::stoll(f.at("pts")), std::stoll(f.at("dts")), f.at("flags")[0] == 'K'});
    return p;
}

// t1 * num1 / den1 == t2 * num2 / den2, exactly.
bool same_time(int64_t t1, const probed &a, int64_t t2, const probed &b) {
    // Cross-multiplied in 128 bits, so nothing is rounded and large times do not overflow. For
    // example 3003 at 1/90000 equals 1001 at 1/30000, since 3003 * 30000 and 1001 * 90000 are both
    // 90090000.
    return static_cast<__int128>(t1) * a.tb_num * b.tb_den == static_cast<__int128>(t2) * b.tb_num * a.tb_den;
}

struct read_sample {
    bytes data;
    bool key;
    mp4_sample_timing timing;
};

// Every sample of the file's track of that kind, with its times.
std::vector<read_sample> read_track(const std::string &path, const char *kind) {
    std::vector<read_sample> out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    // EXPECT with an explicit return, because gtest's ASSERT macros work only in functions
    // returning void.
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    mp4_track *t = mp4_file_open_track(f, kind, static_cast<uint32_t>(std::strlen(kind)));
    EXPECT_NE(t, nullptr);
    for (uint32_t n = 1; t; ++n) {
        mp4_sample_info info{};
        if (mp4_track_sample_query(t, 0, n, &info) != 0) break;
        // The query gives the size first, so the buffer can be allocated before the read fills it.
        read_sample s{bytes(info.size), info.is_sync != 0, {}};
        EXPECT_EQ(mp4_track_sample_read(t, n, info.size, s.data.data(), &info), 0);
        EXPECT_EQ(mp4_track_sample_timing(t, n, &s.timing), 0);
        out.push_back(std::move(s));
        if (info.is_last) break;
    }
    mp4_file_destroy(f);
    return out;
}

// An ASSERT in here leaves only this helper and the calling test runs on, which is why the test
// checks for empty samples again before it indexes them.
void expect_reader_matches_probe(const std::vector<read_sample> &got, const probed &p) {
    ASSERT_EQ(got.size(), p.packets.size());
    for (size_t k = 0; k < got.size(); ++k) {
        const mp4_sample_timing &t = got[k].timing;
        // Holds only if ffprobe's time base is exactly one unit of the track's time scale, so the
        // times below can be compared without conversion.
        ASSERT_EQ(int64_t{t.time_scale} * p.tb_num, p.tb_den) << "time scale";
        EXPECT_EQ(t.presentation_time, p.packets[k].pts) << "packet " << k;
        // The reader counts decode times from 0 while ffprobe may start below it, so the first dts
        // is added. With a first dts of -2002, a decode time of 1001 must probe as -1001.
        EXPECT_EQ(static_cast<int64_t>(t.decode_time) + p.packets[0].dts, p.packets[k].dts) << "packet " << k;
    }
}

// Compares through same_time because the two files may use different time scales; equal raw
// numbers are not required.
void expect_same_packets(const probed &ours, const probed &ref) {
    ASSERT_EQ(ours.packets.size(), ref.packets.size());
    for (size_t k = 0; k < ours.packets.size(); ++k) {
        EXPECT_TRUE(same_time(ours.packets[k].pts, ours, ref.packets[k].pts, ref))
            << "pts of packet " << k << ": " << ours.packets[k].pts << " vs " << ref.packets[k].pts;
        EXPECT_TRUE(same_time(ours.packets[k].dts, ours, ref.packets[k].dts, ref))
            << "dts of packet " << k << ": " << ours.packets[k].dts << " vs " << ref.packets[k].dts;
        EXPECT_EQ(ours.packets[k].key, ref.packets[k].key) << k;
    }
}

// Decodes the whole file and discards the result, printing errors only. The tests want an empty
// string, so any message counts as a failure.
std::string decode_errors(const std::string &path) {
    return run("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null -");
}

// The parameter is a base name shared by the .mp4, the .h264 and the manifest entry.
class exact_video : public ::testing::TestWithParam<const char *> {};

TEST_P(exact_video, packets_match_ffmpeg) {
    const std::string name = GetParam();
    const std::string ref_path = k_dir + "/" + name + ".mp4";
    const probed ref = probe_stream(ref_path);
    // Compared as text, so the manifest has to spell the rate as ffprobe does, as a fraction such
    // as 30000/1001.
    EXPECT_EQ(ref.avg_frame_rate, manifest_rate(name));
    const auto samples = read_track(ref_path, "h264");
    expect_reader_matches_probe(samples, ref);

    // The same samples and times through the exact entry; 90000 units a
    // second unless a frame is not a whole number of them.
    const video_stream v = load_video(k_dir + "/" + name + ".h264", false);
    ASSERT_FALSE(samples.empty());
    const uint32_t ref_scale = samples[0].timing.time_scale;
    // Decode times start at 0, so the second one is the length of the first frame. A single sample
    // has no second, and 1 stands in.
    const uint32_t frame = samples.size() > 1 ? static_cast<uint32_t>(samples[1].timing.decode_time) : 1;
    // A scale of 0 asks for the default of 90000. A frame of 1001 at 30000 becomes 90090000 /
    // 30000 = 3003, whole, so the default serves. At 24000 it would be 3753.75, so the reference
    // scale is kept and mul / div becomes 1 / 1.
    const uint32_t scale = uint64_t{frame} * 90000 % ref_scale == 0 ? 0 : ref_scale;
    const uint32_t mul = scale ? 1 : 90000, div = scale ? 1 : ref_scale;
    // The process id and the stream name keep tests running at the same time from writing to one
    // file.
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name + ".exact.mp4";
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_h264_data sps{nullptr, nullptr, 0, 0, uint32_t(v.sps.size()), const_cast<uint8_t *>(v.sps.data())};
    mp4_h264_data pps{nullptr, nullptr, 0, 0, uint32_t(v.pps.size()), const_cast<uint8_t *>(v.pps.data())};
    mp4_h264_config cfg{{1, &sps}, {1, &pps}};
    mp4_track *t = mp4_file_create_track3(f, &cfg, nullptr, nullptr, "h264", 4, scale);
    ASSERT_NE(t, nullptr);
    bool reordered = false;
    for (const read_sample &s : samples) {
        // Multiplies before dividing to keep the conversion exact: a decode time of 2002 at 30000
        // becomes 2002 * 90000 / 30000 = 6006.
        mp4_sample_time st{uint32_t(s.data.size()), const_cast<uint8_t *>(s.data.data()), s.key ? 1 : 0,
                           s.timing.decode_time * mul / div,
                           static_cast<int32_t>(s.timing.composition_offset * mul / div), 0};
        // Offsets that differ from the first sample's mean reordering; the ctts check further down
        // depends on this flag.
        reordered = reordered || s.timing.composition_offset != samples[0].timing.composition_offset;
        ASSERT_EQ(mp4_file_write_sample_time(t, &st), 0);
    }
    // The file is probed only after destroy has succeeded, since closing is part of what is
    // tested.
    ASSERT_EQ(mp4_file_destroy(f), 0);

    const probed ours = probe_stream(path);
    expect_same_packets(ours, ref);
    EXPECT_EQ(ours.avg_frame_rate, manifest_rate(name));
    EXPECT_EQ(decode_errors(path), "");
    if (!scale) {
        EXPECT_EQ(ours.tb_den, 90000);
    }
    // No composition offsets without reordering.
    const bytes file = read_file(path);
    EXPECT_EQ(find(file, "moov/trak/mdia/minf/stbl/ctts").has_value(), reordered);
    // The reader gives back what was written.
    const auto back = read_track(path, "h264");
    ASSERT_EQ(back.size(), samples.size());
    for (size_t k = 0; k < back.size(); ++k) {
        EXPECT_EQ(back[k].data, samples[k].data) << k;
        EXPECT_EQ(back[k].timing.composition_offset, samples[k].timing.composition_offset * mul / div) << k;
        EXPECT_EQ(back[k].timing.presentation_time, samples[k].timing.presentation_time * int64_t{mul} / div) << k;
    }
    std::remove(path.c_str());
}

// The generator returns the stream name as the test name, so names may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(streams, exact_video,
                         ::testing::Values("ref_pyramid_ntsc", "ref_flat_25", "ref_opengop_25", "ref_nob_ntsc",
                                           "ref_film"),
                         [](const auto &info) { return std::string(info.param); });

class exact_audio : public ::testing::TestWithParam<const char *> {};

// 1024-sample frames at the sampling rate, exactly, from the first frame on.
TEST_P(exact_audio, packets_match_ffmpeg) {
    const std::string name = GetParam();
    const probed ref = probe_stream(k_dir + "/" + name + ".m4a");
    const audio_stream a = load_adts(k_dir + "/" + name + ".aac");
    // One ADTS frame must match one reference packet, or the comparison by index below would be
    // meaningless.
    ASSERT_EQ(a.frames.size(), ref.packets.size());
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name + ".exact.mp4";
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_aac_data ad{nullptr, nullptr, 0, 0, 0, uint32_t(a.asc.size()), const_cast<uint8_t *>(a.asc.data())};
    mp4_aac_config cfg{1, &ad};
    // The scale of 0 here has to give the sampling rate, unlike video; the tb_den check below
    // holds the library to that.
    mp4_track *t = mp4_file_create_track3(f, nullptr, nullptr, &cfg, "aac", 3, 0);
    ASSERT_NE(t, nullptr);
    for (size_t k = 0; k < a.frames.size(); ++k) {
        const sample_in &in = a.frames[k];
        // Frame k starts at 1024 * k, so frame 3 is at 3072. Each frame is a sync sample with no
        // composition offset.
        mp4_sample_time st{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), 1, 1024 * k, 0, 0};
        ASSERT_EQ(mp4_file_write_sample_time(t, &st), 0);
    }
    ASSERT_EQ(mp4_file_destroy(f), 0);
    const probed ours = probe_stream(path);
    EXPECT_EQ(ours.tb_den, a.rate);
    expect_same_packets(ours, ref);
    EXPECT_EQ(decode_errors(path), "");
    const auto back = read_track(path, "aac");
    ASSERT_EQ(back.size(), a.frames.size());
    // No later decode time exists from which to work out this duration, so it is checked on its
    // own.
    EXPECT_EQ(back.back().timing.duration, 1024u); // the last frame is as long as the others
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(streams, exact_audio, ::testing::Values("refa_44100", "refa_48000"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace

#include "tmpfs.h"

namespace {

// A compact finish: ftyp, moov, mdat and nothing else, the file exactly
// the media plus its boxes, every sample where the tables say, for
// millisecond and exact tracks alike. Where no second copy fits, the
// recording is kept and finished in the reserved layout.
struct compact_case {
    const char *name;
    bool exact;
    uint64_t fs_bytes; // 0: the temporary directory
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const compact_case &c, std::ostream *os) { *os << c.name; }

class compact : public ::testing::TestWithParam<compact_case> {};

TEST_P(compact, finish_leaves_no_gap) {
    const compact_case &c = GetParam();
    // Declared at test scope so that the mounted file system outlives the recording and the reads
    // from it.
    std::unique_ptr<tmpfs> fs;
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_compact_" + c.name + ".mp4";
    if (c.fs_bytes) {
        fs = std::make_unique<tmpfs>(::testing::TempDir() + "boxfile_compact_" + std::to_string(getpid()), c.fs_bytes);
        ASSERT_TRUE(fs->error.empty()) << "cannot mount a tmpfs for the test: " << fs->error;
        path = fs->dir + "rec.mp4";
    }
    const video_stream v = load_video(k_dir + "/ref_nob_ntsc.h264", false); // in order: no offsets needed
    const audio_stream a = load_adts(k_dir + "/refa_44100.aac");
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *vt = c.exact ? create_video_track3(f, v) : create_video_track(f, v);
    mp4_track *at = c.exact ? create_audio_track3(f, a) : create_audio_track(f, a);
    ASSERT_TRUE(vt && at);
    // Sums the payload bytes of both tracks, for the exact file size check at the end.
    uint64_t media = 0;
    for (size_t k = 0; k < v.units.size(); ++k) {
        const sample_in &in = v.units[k];
        if (c.exact) {
            mp4_sample_time st{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), in.key ? 1 : 0,
                               3003 * k, 0, 0};
            ASSERT_EQ(mp4_file_write_sample_time(vt, &st), 0);
        } else {
            // Millisecond tracks get absolute times starting at 1000 rather than 0.
            mp4_sample s{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), in.key ? 1 : 0,
                         uint32_t(1000 + 33 * k)};
            ASSERT_EQ(mp4_file_write_sample(vt, &s), 0);
        }
        media += in.data.size();
    }
    for (size_t k = 0; k < a.frames.size(); ++k) {
        const sample_in &in = a.frames[k];
        if (c.exact) {
            mp4_sample_time st{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), 1, 1024 * k, 0, 0};
            ASSERT_EQ(mp4_file_write_sample_time(at, &st), 0);
        } else {
            // Computed from k each time so that rounding does not add up: frame 1 is at 1023, and
            // frame 100 at 3321, where steps of 23 would give 3300.
            mp4_sample s{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), 1,
                         uint32_t(1000 + 1024 * 1000 * k / 44100)};
            ASSERT_EQ(mp4_file_write_sample(at, &s), 0);
        }
        media += in.data.size();
    }
    const bool room = !c.fs_bytes;
    // Filling comes after the last sample, so the recording itself succeeds and only the finish
    // runs out of space.
    if (!room) { // fill the file system so that no second copy fits
        ASSERT_TRUE(fs->fill(0));
    }
    // The compact finish must fail exactly when there is no room, and destroy must still return 0
    // afterwards and leave a playable file.
    EXPECT_EQ(mp4_file_write_tree_compact(f) == 0, room);
    ASSERT_EQ(mp4_file_destroy(f), 0);

    const bytes file = read_file(path);
    const auto top = children(file, 0, file.size());
    std::vector<std::string> types;
    for (const auto &b : top) types.push_back(b.type);
    if (room) {
        EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
        ASSERT_EQ(top.size(), 3u);
        // The 8 is the mdat header, a 32-bit size and a four-character type. A single stray byte
        // between or after the boxes breaks the equality.
        EXPECT_EQ(file.size(), top[0].size + top[1].size + 8 + media);
    } else {
        // In the reserved layout skip and wide sit between moov and mdat, so the exact size check
        // does not apply.
        EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "moov", "skip", "wide", "mdat"}));
    }
    EXPECT_EQ(decode_errors(path), "");
    // Every sample reads back where the tables put it.
    for (const char *kind : {"h264", "aac"}) {
        // Reading through the tables catches chunk offsets left pointing at the old place after
        // the media moved.
        const auto back = read_track(path, kind);
        const auto &want = std::string(kind) == "h264" ? v.units : a.frames;
        ASSERT_EQ(back.size(), want.size()) << kind;
        for (size_t k = 0; k < back.size(); ++k) ASSERT_EQ(back[k].data, want[k].data) << kind << " " << k;
    }
    std::remove(path.c_str());
}

// The limited case gets 8 MiB, which must hold the whole recording before the rest is filled,
// since its sample writes are asserted.
INSTANTIATE_TEST_SUITE_P(files, compact,
                         ::testing::Values(compact_case{"milliseconds", false, 0}, compact_case{"exact", true, 0},
                                           compact_case{"no_room_for_the_copy", true, 8 << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
