// Recordings of real encoder output, checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "boxfile.h"
#include "fail_writes.h"
#include "mp4_file.h"
#include "streams.h"
#include "tmpfs.h"

#ifndef BOXFILE_STREAMS_DIR
#error "BOXFILE_STREAMS_DIR must name the directory make_streams.sh filled"
#endif

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

struct entry {
    std::string name, kind;
    double rate = 0;
};

std::map<std::string, entry> manifest() {
    std::map<std::string, entry> m;
    std::ifstream f(k_dir + "/manifest");
    std::string name, kind, rate;
    while (f >> name >> kind >> rate) m[name] = {name, kind, std::stod(rate)};
    return m;
}

// What the writer was given for one track.
struct track_plan {
    std::vector<sample_in> samples;
    std::vector<uint32_t> ticks; // as stored
    bool audio = false;
};

// One stream of ffprobe's compact output as key=value pairs.
using fields = std::map<std::string, std::string>;

std::vector<fields> probe(const std::string &args, const std::string &file) {
    std::string out = run("ffprobe -v error " + args + " -of compact=p=0 '" + file + "'");
    std::vector<fields> rows;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        fields f;
        std::stringstream ls(line);
        std::string kv;
        while (std::getline(ls, kv, '|')) {
            auto eq = kv.find('=');
            if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (!f.empty()) rows.push_back(f);
    }
    return rows;
}

struct recording {
    std::string path;
    std::vector<track_plan> tracks; // in creation order = stream index
};

// Writes the video (if any) from tick video_start and the audio (if any)
// from tick audio_start, interleaved by time.
recording record(const std::string &out, const entry *ve, const entry *ae, uint32_t video_start,
                 uint32_t audio_start) {
    recording rec;
    rec.path = ::testing::TempDir() + std::to_string(getpid()) + "_" + out; // other runs may share the directory
    mp4_file *file = mp4_file_create(rec.path.c_str(), "wb+", 3);
    EXPECT_NE(file, nullptr);
    if (!file) return rec;
    video_stream v;
    audio_stream a;
    mp4_track *vt = nullptr, *at = nullptr;
    if (ve) {
        v = load_video(k_dir + "/" + ve->name + "." + ve->kind, ve->kind == "h265");
        EXPECT_FALSE(v.units.empty());
        vt = create_video_track(file, v);
        EXPECT_NE(vt, nullptr);
        rec.tracks.push_back({});
    }
    if (ae) {
        a = load_adts(k_dir + "/" + ae->name + ".aac");
        EXPECT_FALSE(a.frames.empty());
        at = create_audio_track(file, a);
        EXPECT_NE(at, nullptr);
        rec.tracks.push_back({});
        rec.tracks.back().audio = true;
    }
    size_t vi = 0, ai = 0;
    auto vtick = [&](size_t i) { return video_start + static_cast<uint32_t>(std::lround(i * 1000.0 / ve->rate)); };
    auto atick = [&](size_t i) { return audio_start + static_cast<uint32_t>(std::lround(i * 1024000.0 / a.rate)); };
    while ((vt && vi < v.units.size()) || (at && ai < a.frames.size())) {
        bool take_video = vt && vi < v.units.size() && (!at || ai >= a.frames.size() || vtick(vi) <= atick(ai));
        mp4_track *t = take_video ? vt : at;
        sample_in &in = take_video ? v.units[vi] : a.frames[ai];
        uint32_t tick = take_video ? vtick(vi++) : atick(ai++);
        mp4_sample s{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, tick};
        EXPECT_EQ(mp4_file_write_sample(t, &s), 0);
        track_plan &plan = rec.tracks[take_video ? 0 : rec.tracks.size() - 1];
        plan.samples.push_back(in);
        plan.ticks.push_back(s.tick);
    }
    EXPECT_EQ(mp4_file_destroy(file), 0);
    return rec;
}

double media_seconds(const track_plan &t) { return (t.ticks.back() - t.ticks.front() + 62) / 1000.0; }

// The checks every recording must pass.
void check_common(const recording &rec) {
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -i '" + rec.path + "' -f null -"), "");
    auto packets = probe("-show_entries packet=stream_index,pos,size,flags", rec.path);
    bytes file = read_file(rec.path);
    std::vector<size_t> next(rec.tracks.size(), 0);
    for (const fields &p : packets) {
        size_t si = std::stoul(p.at("stream_index"));
        ASSERT_LT(si, rec.tracks.size());
        const track_plan &t = rec.tracks[si];
        size_t k = next[si]++;
        ASSERT_LT(k, t.samples.size());
        size_t pos = std::stoul(p.at("pos")), size = std::stoul(p.at("size"));
        ASSERT_EQ(size, t.samples[k].data.size()) << "stream " << si << " packet " << k;
        ASSERT_LE(pos + size, file.size());
        EXPECT_TRUE(std::equal(file.begin() + pos, file.begin() + pos + size, t.samples[k].data.begin()))
            << "stream " << si << " packet " << k;
        EXPECT_EQ(p.at("flags")[0] == 'K', t.samples[k].key) << "stream " << si << " packet " << k;
    }
    for (size_t i = 0; i < rec.tracks.size(); ++i) EXPECT_EQ(next[i], rec.tracks[i].samples.size()) << i;
}

struct expect_video {
    const char *name, *codec, *profile;
    int width, height;
};

void PrintTo(const expect_video &e, std::ostream *os) { *os << e.name; }

class video_recording : public ::testing::TestWithParam<expect_video> {};

TEST_P(video_recording, probes_as_encoded) {
    const expect_video &e = GetParam();
    auto m = manifest();
    ASSERT_TRUE(m.count(e.name)) << e.name;
    recording rec = record(std::string(e.name) + ".mp4", &m[e.name], nullptr, 1000, 0);
    ASSERT_EQ(rec.tracks.size(), 1u);
    auto s = probe("-show_entries stream=codec_name,codec_tag_string,profile,width,height,nb_frames,duration,avg_frame_rate",
                   rec.path);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["codec_name"], e.codec);
    // H.265 as hvc1, the entry every player and browser takes.
    EXPECT_EQ(s[0]["codec_tag_string"], std::string(e.codec) == "hevc" ? "hvc1" : "avc1");
    EXPECT_EQ(s[0]["profile"], e.profile);
    EXPECT_EQ(std::stoi(s[0]["width"]), e.width);
    EXPECT_EQ(std::stoi(s[0]["height"]), e.height);
    EXPECT_EQ(std::stoul(s[0]["nb_frames"]), rec.tracks[0].samples.size());
    EXPECT_NEAR(std::stod(s[0]["duration"]), media_seconds(rec.tracks[0]), 0.0015);
    check_common(rec);
    std::remove(rec.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    streams, video_recording,
    ::testing::Values(expect_video{"h264_baseline_320x240", "h264", "Constrained Baseline", 320, 240},
                      expect_video{"h264_main_640x360", "h264", "Main", 640, 360},
                      expect_video{"h264_high_1280x720", "h264", "High", 1280, 720},
                      expect_video{"h264_high_174x98", "h264", "High", 174, 98},
                      expect_video{"h265_main_320x240", "hevc", "Main", 320, 240},
                      expect_video{"h265_main10_176x144", "hevc", "Main 10", 176, 144}),
    [](const auto &info) { return std::string(info.param.name); });

struct expect_audio {
    const char *name;
    int rate, channels;
};

void PrintTo(const expect_audio &e, std::ostream *os) { *os << e.name; }

class audio_recording : public ::testing::TestWithParam<expect_audio> {};

TEST_P(audio_recording, probes_as_encoded) {
    const expect_audio &e = GetParam();
    auto m = manifest();
    ASSERT_TRUE(m.count(e.name)) << e.name;
    recording rec = record(std::string(e.name) + ".mp4", nullptr, &m[e.name], 0, 500);
    auto s = probe("-show_entries stream=codec_name,profile,sample_rate,channels,nb_frames,duration", rec.path);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["codec_name"], "aac");
    EXPECT_EQ(s[0]["profile"], "LC");
    EXPECT_EQ(std::stoi(s[0]["sample_rate"]), e.rate);
    EXPECT_EQ(std::stoi(s[0]["channels"]), e.channels);
    EXPECT_EQ(std::stoul(s[0]["nb_frames"]), rec.tracks[0].samples.size());
    EXPECT_NEAR(std::stod(s[0]["duration"]), media_seconds(rec.tracks[0]), 0.0015);
    check_common(rec);
    std::remove(rec.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(streams, audio_recording,
                         ::testing::Values(expect_audio{"aac_44100_2", 44100, 2}, expect_audio{"aac_48000_1", 48000, 1},
                                           expect_audio{"aac_22050_2", 22050, 2}, expect_audio{"aac_8000_1", 8000, 1},
                                           expect_audio{"aac_48000_6", 48000, 6},
                                           expect_audio{"aac_96000_2", 96000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

struct expect_sync {
    const char *name, *video, *audio;
    uint32_t video_start, audio_start;
};

void PrintTo(const expect_sync &e, std::ostream *os) { *os << e.name; }

class av_recording : public ::testing::TestWithParam<expect_sync> {};

// Audio and video keep their real offset: ffprobe's start times differ by
// exactly the gap between the first samples.
TEST_P(av_recording, streams_start_apart_by_the_real_gap) {
    const expect_sync &e = GetParam();
    auto m = manifest();
    recording rec = record(std::string(e.name) + ".mp4", &m[e.video], &m[e.audio], e.video_start, e.audio_start);
    auto s = probe("-show_entries stream=codec_type,start_time,nb_frames", rec.path);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["codec_type"], "video");
    EXPECT_EQ(s[1]["codec_type"], "audio");
    double gap = (static_cast<double>(e.video_start) - e.audio_start) / 1000.0;
    EXPECT_NEAR(std::stod(s[0]["start_time"]) - std::stod(s[1]["start_time"]), gap, 0.0005);
    EXPECT_NEAR(std::min(std::stod(s[0]["start_time"]), std::stod(s[1]["start_time"])), 0.0, 0.0005);
    auto f = probe("-show_entries format=duration", rec.path);
    ASSERT_FALSE(f.empty());
    double longest = 0;
    for (size_t i = 0; i < 2; ++i) {
        const track_plan &t = rec.tracks[i];
        double start = (static_cast<double>(i == 0 ? e.video_start : e.audio_start) -
                        std::min(e.video_start, e.audio_start)) / 1000.0;
        longest = std::max(longest, start + media_seconds(t));
    }
    EXPECT_NEAR(std::stod(f[0]["duration"]), longest, 0.0015);
    check_common(rec);
    std::remove(rec.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    streams, av_recording,
    ::testing::Values(expect_sync{"audio_first", "h264_main_640x360", "aac_44100_2", 1300, 1000},
                      expect_sync{"video_first", "h264_baseline_320x240", "aac_48000_1", 5000, 5250},
                      expect_sync{"together", "h265_main_320x240", "aac_22050_2", 2000, 2000},
                      expect_sync{"hevc_audio_first", "h265_main10_176x144", "aac_48000_6", 800, 500}),
    [](const auto &info) { return std::string(info.param.name); });

// The device fills up mid-recording: the writer reports it, and the file
// keeps every sample written before and plays without an error.
TEST(full_device, recording_survives_a_file_size_limit) {
    auto m = manifest();
    video_stream v = load_video(k_dir + "/h264_main_640x360.h264", false);
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_full_device.mp4";
    mp4_file *file = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    mp4_track *t = create_video_track(file, v);
    ASSERT_NE(t, nullptr);
    size_t half = 0;
    for (size_t i = 0; i < v.units.size() / 2; ++i) half += v.units[i].data.size();
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 0x400000 + half;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    size_t written = 0;
    int32_t ret = 0;
    for (size_t i = 0; i < v.units.size() && ret == 0; ++i) {
        mp4_sample smp{static_cast<uint32_t>(v.units[i].data.size()), v.units[i].data.data(), v.units[i].key ? 1 : 0,
                       static_cast<uint32_t>(1000 + 33 * i)};
        ret = mp4_file_write_sample(t, &smp);
        if (ret == 0) ++written;
    }
    int32_t destroyed = mp4_file_destroy(file);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
    EXPECT_EQ(ret, -EFBIG);
    EXPECT_EQ(destroyed, 0);
    EXPECT_GE(written, v.units.size() / 2);
    EXPECT_LT(written, v.units.size());
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null -"), "");
    auto st = probe("-show_entries stream=nb_frames", path);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(std::stoul(st[0]["nb_frames"]), written);
    std::remove(path.c_str());
}

// A video stream at 30 fps and an audio stream, each looped, interleaved
// by time as a recorder hands them over.
struct looped {
    const video_stream &v;
    const audio_stream &a;
    size_t vi = 0, ai = 0;
    struct item {
        bool video;
        const sample_in *in;
        uint32_t tick;
        mp4_sample sample() const {
            return {static_cast<uint32_t>(in->data.size()), const_cast<uint8_t *>(in->data.data()), in->key ? 1 : 0, tick};
        }
    };
    item next() {
        const uint32_t vtick = 1000 + static_cast<uint32_t>(vi * 1000 / 30);
        const uint32_t atick = 1000 + static_cast<uint32_t>(ai * 1024000 / a.rate);
        if (vtick <= atick) return {true, &v.units[vi++ % v.units.size()], vtick};
        return {false, &a.frames[ai++ % a.frames.size()], atick};
    }
};

struct reader {
    mp4_file *file = nullptr;
    explicit reader(const std::string &path) { file = mp4_file_create(path.c_str(), "rb", 2); }
    ~reader() {
        if (file) mp4_file_destroy(file);
    }
};

// The reader gives back every sample of a video track (video_kind) and an
// audio track: bytes, key flags and times.
void expect_reads_back(const recording &rec, const char *video_kind) {
    ASSERT_EQ(rec.tracks.size(), 2u);
    reader r(rec.path);
    ASSERT_NE(r.file, nullptr);
    uint32_t origin = std::min(rec.tracks[0].ticks[0], rec.tracks[1].ticks[0]) - 62;
    for (size_t i = 0; i < 2; ++i) {
        const char *kind = i == 0 ? video_kind : "aac";
        mp4_track *t = mp4_file_open_track(r.file, kind, static_cast<uint32_t>(std::strlen(kind)));
        ASSERT_NE(t, nullptr);
        mp4_sample s{};
        for (size_t k = 0; k < rec.tracks[i].samples.size(); ++k) {
            ASSERT_EQ(mp4_file_read_sample(t, &s), 0);
            ASSERT_EQ(bytes(s.data, s.data + s.len), rec.tracks[i].samples[k].data) << i << " " << k;
            EXPECT_EQ(s.key != 0, rec.tracks[i].samples[k].key) << i << " " << k;
            EXPECT_EQ(s.tick, rec.tracks[i].ticks[k] - origin) << i << " " << k;
        }
        EXPECT_EQ(mp4_file_read_sample(t, &s), 1);
        mp4_file_clear_sample(&s);
    }
}

// A nearly full device at create: where the 4 MiB head cannot be reserved,
// the metadata goes after the media. Either way the recording is finished
// with every sample the writer accepted, and the first one it refuses says
// so. A device with no room at all refuses the create.
struct full_disk_case {
    const char *name;
    uint64_t fs_bytes;
    int64_t leave; // fill the file system up to this many free bytes; -1: leave it empty
    bool head_first; // the reserved head fits
    bool refused;
};

void PrintTo(const full_disk_case &c, std::ostream *os) { *os << c.name; }

class full_disk : public ::testing::TestWithParam<full_disk_case> {};

TEST_P(full_disk, recording_ends_readable) {
    const full_disk_case &c = GetParam();
    tmpfs fs(::testing::TempDir() + "boxfile_full_" + c.name + "_" + std::to_string(getpid()), c.fs_bytes);
    ASSERT_TRUE(fs.error.empty()) << "cannot mount a tmpfs for the test: " << fs.error;
    if (c.leave >= 0) {
        ASSERT_TRUE(fs.fill(static_cast<uint64_t>(c.leave)));
    }
    video_stream v = load_video(k_dir + "/h264_main_640x360.h264", false);
    audio_stream a = load_adts(k_dir + "/aac_48000_1.aac");
    ASSERT_FALSE(v.units.empty() || a.frames.empty());
    recording rec;
    rec.path = fs.dir + "rec.mp4";
    errno = 0;
    mp4_file *file = mp4_file_create(rec.path.c_str(), "wb+", 3);
    if (c.refused) {
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(run("ls -A '" + fs.dir + "'"), "filler\n"); // nothing left behind
        if (file) mp4_file_destroy(file);
        return;
    }
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    mp4_track *vt = create_video_track(file, v), *at = create_audio_track(file, a);
    ASSERT_TRUE(vt && at);
    rec.tracks.resize(2);
    rec.tracks[1].audio = true;
    // Until the first refusal: a recorder stops there and finishes the file.
    int32_t ret = 0;
    looped feed{v, a};
    while (ret == 0) {
        looped::item it = feed.next();
        mp4_sample smp = it.sample();
        ret = mp4_file_write_sample(it.video ? vt : at, &smp);
        if (ret == 0) {
            rec.tracks[it.video ? 0 : 1].samples.push_back(*it.in);
            rec.tracks[it.video ? 0 : 1].ticks.push_back(smp.tick);
        }
        ASSERT_LT(feed.vi, 100000u) << "the device never filled up";
    }
    EXPECT_EQ(ret, -ENOSPC);
    ASSERT_EQ(mp4_file_destroy(file), 0);
    ASSERT_GT(rec.tracks[0].samples.size(), 0u);
    ASSERT_GT(rec.tracks[1].samples.size(), 0u);
    bytes f = read_file(rec.path);
    auto moov = find(f, "moov");
    auto mdat = find(f, "mdat");
    ASSERT_TRUE(moov && mdat);
    EXPECT_EQ(moov->offset < mdat->offset, c.head_first);
    EXPECT_EQ(std::max(moov->offset + moov->size, mdat->offset + mdat->size), f.size()); // no reserve left over
    check_common(rec);
    expect_reads_back(rec, "h264");
}

INSTANTIATE_TEST_SUITE_P(
    sizes, full_disk,
    ::testing::Values(full_disk_case{"tmpfs_1m", 1 << 20, -1, false, false},
                      full_disk_case{"tmpfs_2m", 2 << 20, -1, false, false},
                      full_disk_case{"tmpfs_3m", 3 << 20, -1, false, false},
                      full_disk_case{"tmpfs_4m", 4 << 20, -1, false, false},
                      full_disk_case{"tmpfs_4m_and_a_bit", (4 << 20) + (64 << 10), -1, false, false},
                      full_disk_case{"tmpfs_5m", 5 << 20, -1, true, false},
                      full_disk_case{"filled_to_300k", 16 << 20, 300 << 10, false, false},
                      full_disk_case{"filled", 16 << 20, 0, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A write of the media buffer fails (the device reports an I/O error):
// the recording keeps exactly the samples of the buffers written before,
// and plays and reads back as such. The failure is reported by the sample
// whose write of the buffer failed, or by destroy for the last buffer.
class media_buffer_failed : public ::testing::TestWithParam<bool> {};

TEST_P(media_buffer_failed, recording_keeps_the_buffers_written) {
    const bool at_destroy = GetParam();
    video_stream v = load_video(k_dir + "/h264_main_640x360.h264", false);
    audio_stream a = load_adts(k_dir + "/aac_48000_1.aac");
    ASSERT_FALSE(v.units.empty() || a.frames.empty());
    recording rec;
    rec.path = ::testing::TempDir() + std::to_string(getpid()) + "_buffer_failed.mp4";
    mp4_file *file = mp4_file_create(rec.path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    fail_writes::reset(at_destroy ? 0 : 2);
    mp4__file_set_pwrite(file, fail_writes::write);
    mp4_track *vt = create_video_track(file, v), *at = create_audio_track(file, a);
    ASSERT_TRUE(vt && at);
    // The streams looped to about 3 MB; each sample's place in the media,
    // to tell which reached the file.
    struct sent {
        bool video;
        const sample_in *in;
        uint32_t tick;
        uint64_t pos;
    };
    std::vector<sent> accepted;
    uint64_t pos = k_mp4_mdat_start;
    int32_t ret = 0;
    for (looped feed{v, a}; feed.vi < 20 * v.units.size() && ret == 0;) {
        looped::item it = feed.next();
        mp4_sample smp = it.sample();
        if ((ret = mp4_file_write_sample(it.video ? vt : at, &smp)) == 0) {
            accepted.push_back({it.video, it.in, smp.tick, pos});
            pos += it.in->data.size();
        }
    }
    if (at_destroy) {
        ASSERT_EQ(ret, 0);
        fail_writes::now().fail_call = static_cast<int>(fail_writes::now().calls.size()) + 1;
        EXPECT_EQ(mp4_file_destroy(file), -EIO);
    } else {
        EXPECT_EQ(ret, -EIO);
        EXPECT_EQ(mp4_file_destroy(file), 0);
    }
    const uint64_t kept_end = fail_writes::now().failed_at;
    ASSERT_GT(kept_end, k_mp4_mdat_start);
    rec.tracks.resize(2);
    rec.tracks[1].audio = true;
    size_t lost = 0;
    for (const sent &s : accepted) {
        if (s.pos + s.in->data.size() > kept_end) {
            ++lost;
            continue;
        }
        rec.tracks[s.video ? 0 : 1].samples.push_back(*s.in);
        rec.tracks[s.video ? 0 : 1].ticks.push_back(s.tick);
    }
    EXPECT_GT(lost, 0u);
    ASSERT_GT(rec.tracks[0].samples.size(), 0u);
    ASSERT_GT(rec.tracks[1].samples.size(), 0u);
    bytes f = read_file(rec.path);
    auto mdat = find(f, "mdat");
    ASSERT_TRUE(mdat);
    EXPECT_EQ(mdat->offset + mdat->size, kept_end);
    EXPECT_EQ(f.size(), kept_end); // nothing of the failed write is left behind
    check_common(rec);
    expect_reads_back(rec, "h264");
    std::remove(rec.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(when, media_buffer_failed, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "at_destroy" : "mid_recording"); });

// ---- reading -----------------------------------------------------------

// Every recording reads back sample by sample: bytes, key flags, times.
TEST(media_read, recordings_round_trip) {
    auto m = manifest();
    recording rec = record("round_trip.mp4", &m["h265_main10_176x144"], &m["aac_48000_6"], 800, 500);
    expect_reads_back(rec, "h265");
    std::remove(rec.path.c_str());
}

struct probe_packet {
    uint64_t pos, size;
    int64_t dts;
    bool key;
};

// Packets of each stream, by codec type ("video", "audio"), with the time
// scale of the stream.
std::map<std::string, std::pair<uint32_t, std::vector<probe_packet>>> probe_packets(const std::string &path) {
    std::map<std::string, std::pair<uint32_t, std::vector<probe_packet>>> out;
    std::map<int, std::string> kind;
    for (const fields &f : probe("-show_entries stream=index,codec_type,time_base", path)) {
        int idx = std::stoi(f.at("index"));
        kind[idx] = f.at("codec_type");
        const std::string &tb = f.at("time_base");
        out[kind[idx]].first = static_cast<uint32_t>(std::stoul(tb.substr(tb.find('/') + 1)));
    }
    for (const fields &f : probe("-show_entries packet=stream_index,pos,size,dts,flags", path))
        out[kind[std::stoi(f.at("stream_index"))]].second.push_back(
            {std::stoull(f.at("pos")), std::stoull(f.at("size")), std::stoll(f.at("dts")), f.at("flags")[0] == 'K'});
    return out;
}

class ffmpeg_file : public ::testing::TestWithParam<const char *> {};

// Files of another muxer read like ffprobe reads them.
TEST_P(ffmpeg_file, reads_as_ffprobe_does) {
    std::string path = k_dir + "/" + GetParam() + ".mp4";
    auto packets = probe_packets(path);
    ASSERT_EQ(packets.size(), 2u);
    bytes file = read_file(path);
    reader r(path);
    ASSERT_NE(r.file, nullptr);
    std::string vcodec = probe("-select_streams v -show_entries stream=codec_name", path).at(0).at("codec_name");
    for (const auto &[kind, tp] : packets) {
        SCOPED_TRACE(kind);
        const char *type = kind == "audio" ? "aac" : vcodec == "hevc" ? "h265" : "h264";
        mp4_track *t = mp4_file_open_track(r.file, type, static_cast<uint32_t>(std::strlen(type)));
        ASSERT_NE(t, nullptr);
        const auto &pk = tp.second;
        mp4_sample s{};
        for (size_t k = 0; k < pk.size(); ++k) {
            mp4_sample_info info{};
            ASSERT_EQ(mp4_track_sample_query(t, 0, static_cast<uint32_t>(k + 1), &info), 0);
            EXPECT_EQ(info.offset, pk[k].pos) << k;
            EXPECT_EQ(info.size, pk[k].size) << k;
            EXPECT_EQ(info.is_sync != 0, pk[k].key) << k;
            EXPECT_EQ(static_cast<int64_t>(info.time) - static_cast<int64_t>(0), pk[k].dts - pk[0].dts) << k;
            EXPECT_EQ(info.is_last != 0, k + 1 == pk.size());
            ASSERT_EQ(mp4_file_read_sample(t, &s), 0);
            ASSERT_EQ(s.len, pk[k].size);
            EXPECT_TRUE(std::equal(s.data, s.data + s.len, file.begin() + static_cast<std::ptrdiff_t>(pk[k].pos))) << k;
        }
        EXPECT_EQ(mp4_file_read_sample(t, &s), 1);
        mp4_file_clear_sample(&s);
    }
    double duration = std::stod(probe("-show_entries format=duration", path).at(0).at("duration"));
    EXPECT_NEAR(static_cast<double>(mp4_file_get_duration(r.file)), duration * 1000, 1.0);

    // Seeking lands on the last key frame at or before the target, as
    // ffprobe lists them, and the next read is that key frame.
    const auto &[vscale, vp] = packets.at("video");
    mp4_track *v = mp4_file_open_track(r.file, vcodec == "hevc" ? "h265" : "h264", 4);
    ASSERT_NE(v, nullptr);
    for (uint32_t target : {0u, 300u, 700u, 1000u, 1400u, 60000u}) {
        const probe_packet *want = nullptr;
        for (const probe_packet &p : vp)
            if (p.key && static_cast<uint64_t>(p.dts - vp[0].dts) * 1000 / vscale <= target) want = &p;
        ASSERT_NE(want, nullptr);
        uint32_t out = 0;
        ASSERT_EQ(mp4_file_seek(r.file, target, &out), 0);
        EXPECT_EQ(out, static_cast<uint64_t>(want->dts - vp[0].dts) * 1000 / vscale) << target;
        mp4_sample s{};
        ASSERT_EQ(mp4_file_read_sample(v, &s), 0);
        EXPECT_EQ(s.len, want->size) << target;
        EXPECT_TRUE(std::equal(s.data, s.data + s.len, file.begin() + static_cast<std::ptrdiff_t>(want->pos))) << target;
        mp4_file_clear_sample(&s);
    }
}

INSTANTIATE_TEST_SUITE_P(streams, ffmpeg_file,
                         ::testing::Values("ff_h264_aac", "ff_h264_aac_faststart", "ff_h265_aac", "ff_h264_high"),
                         [](const auto &info) { return std::string(info.param); });

// Enough samples that moov outgrows the 4 MiB in front of the media: the
// media moves behind it, the recording keeps its name and its bytes.
// A recording of n small AAC frames whose tables take 16 bytes per frame
// (deltas alternate 23 and 24 ms). Returns the media bytes written.
struct many {
    uint64_t media = 0;
    uint32_t frames = 0;
    int32_t refusal = 0; // of the frame after the last one, when refusals are expected
};

many record_many(mp4_file *file, const audio_stream &a, uint32_t n, bool until_refused = false) {
    mp4_track *t = create_audio_track(file, a);
    EXPECT_NE(t, nullptr);
    many r;
    for (uint32_t i = 0; t && i < n; ++i) {
        const sample_in &in = a.frames[i % a.frames.size()];
        mp4_sample s{static_cast<uint32_t>(in.data.size()), const_cast<uint8_t *>(in.data.data()), 1,
                     1000 + 23 * i + i / 2};
        int32_t ret = mp4_file_write_sample(t, &s);
        if (until_refused && ret != 0) {
            r.refusal = ret;
            break;
        }
        EXPECT_EQ(ret, 0);
        r.media += in.data.size();
        r.frames += 1;
    }
    return r;
}

// The media bytes of the n frames in order from the start of mdat's
// payload, and the reader's last frame ending where mdat ends.
void expect_frames_in_mdat(const std::string &path, const bytes &f, const box &mdat, const audio_stream &a,
                           uint32_t n) {
    uint64_t at = mdat.body();
    for (uint32_t i = 0; i < n; ++i) {
        const bytes &want = a.frames[i % a.frames.size()].data;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), f.begin() + static_cast<std::ptrdiff_t>(at))) << i;
        at += want.size();
    }
    reader r(path);
    ASSERT_NE(r.file, nullptr);
    mp4_track *rt = mp4_file_open_track(r.file, "aac", 3);
    ASSERT_NE(rt, nullptr);
    mp4_sample_info info{};
    ASSERT_EQ(mp4_track_sample_query(rt, 0, n, &info), 0);
    EXPECT_EQ(info.offset + info.size, mdat.offset + mdat.size);
}

TEST(media_move, moov_past_4_mib) {
    audio_stream a = load_adts(k_dir + "/aac_8000_1.aac");
    ASSERT_FALSE(a.frames.empty());
    std::string dir = ::testing::TempDir() + "boxfile_move_" + std::to_string(getpid()) + "/";
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    // The longest name a file can have: the copy needs one of its own.
    const std::string name = std::string(251, 'L') + ".mp4";
    std::string path = dir + name;
    mode_t mask = umask(022);
    mp4_file *file = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    const uint32_t n = 280000;
    uint64_t media = record_many(file, a, n).media;
    ASSERT_EQ(mp4_file_destroy(file), 0);
    umask(mask);
    EXPECT_EQ(run("ls -A '" + dir + "'"), name + "\n"); // no copy left behind
    struct stat mode{};
    ASSERT_EQ(stat(path.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0644u); // as if created in place
    auto st = probe("-show_entries stream=codec_name,nb_frames", path);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["codec_name"], "aac");
    EXPECT_EQ(std::stoul(st[0]["nb_frames"]), n);
    bytes f = read_file(path);
    auto moov = find(f, "moov");
    auto mdat = find(f, "mdat");
    ASSERT_TRUE(moov && mdat);
    EXPECT_GT(moov->size, 0x400000u);
    EXPECT_EQ(mdat->size, 8 + media);
    EXPECT_EQ(find(f, "skip")->size, 8u);
    EXPECT_EQ(mdat->offset + mdat->size, f.size());
    expect_frames_in_mdat(path, f, *mdat, a, n);
    run("rm -rf '" + dir + "'");
}

// The device has no room for the copy of the media at the end: the
// metadata goes behind the media, in place, into the room the writer kept
// for it once the metadata outgrew the head. The recording keeps its name
// and every frame, and no copy is left behind.
TEST(media_move, full_device_puts_the_metadata_behind_the_media) {
    audio_stream a = load_adts(k_dir + "/aac_8000_1.aac");
    ASSERT_FALSE(a.frames.empty());
    const uint32_t n = 280000;
    uint64_t media = 0;
    for (uint32_t i = 0; i < n; ++i) media += a.frames[i % a.frames.size()].data.size();
    // Room for the recording and 16 bytes of tables per frame, not for a copy.
    tmpfs fs(::testing::TempDir() + "boxfile_move_full_" + std::to_string(getpid()), 0x400000 + media + 16 * n + (2 << 20));
    ASSERT_TRUE(fs.error.empty()) << "cannot mount a tmpfs for the test: " << fs.error;
    std::string path = fs.dir + "long.mp4";
    mp4_file *file = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(record_many(file, a, n).media, media);
    ASSERT_EQ(mp4_file_destroy(file), 0);
    EXPECT_EQ(run("ls -A '" + fs.dir + "'"), "long.mp4\n");
    auto st = probe("-show_entries stream=codec_name,nb_frames", path);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["codec_name"], "aac");
    EXPECT_EQ(std::stoul(st[0]["nb_frames"]), n);
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null -"), "");
    bytes f = read_file(path);
    auto moov = find(f, "moov");
    auto mdat = find(f, "mdat");
    auto skip = find(f, "skip");
    ASSERT_TRUE(moov && mdat && skip);
    EXPECT_EQ(skip->offset, 32u);
    EXPECT_EQ(mdat->body(), 0x400000u); // the media where it was written
    EXPECT_EQ(mdat->size, 8 + media);
    EXPECT_EQ(moov->offset, mdat->offset + mdat->size);
    EXPECT_EQ(moov->offset + moov->size, f.size());
    expect_frames_in_mdat(path, f, *mdat, a, n);
}

// A device with room for the media but not for metadata beyond the head,
// neither behind the media nor in a copy: the frame that would need it is
// refused, and the recording finishes in its usual layout with every frame
// before it.
TEST(media_move, full_device_stops_where_the_head_is_full) {
    audio_stream a = load_adts(k_dir + "/aac_8000_1.aac");
    ASSERT_FALSE(a.frames.empty());
    // 16 bytes of tables a frame: the head is full after about 262100 frames.
    // The device has room for a few thousand frames more, not for 4 MiB.
    const uint32_t n = 280000, before = 261000;
    uint64_t media = 0;
    for (uint32_t i = 0; i < before; ++i) media += a.frames[i % a.frames.size()].data.size();
    tmpfs fs(::testing::TempDir() + "boxfile_head_full_" + std::to_string(getpid()), 0x400000 + media + (1 << 20));
    ASSERT_TRUE(fs.error.empty()) << "cannot mount a tmpfs for the test: " << fs.error;
    std::string path = fs.dir + "long.mp4";
    mp4_file *file = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    many got = record_many(file, a, n, true);
    EXPECT_EQ(got.refusal, -ENOSPC);
    EXPECT_GT(got.frames, before);
    EXPECT_LT(got.frames, 263000u);
    ASSERT_EQ(mp4_file_destroy(file), 0);
    EXPECT_EQ(run("ls -A '" + fs.dir + "'"), "long.mp4\n");
    auto st = probe("-show_entries stream=nb_frames", path);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(std::stoul(st[0]["nb_frames"]), got.frames);
    bytes f = read_file(path);
    auto moov = find(f, "moov");
    auto mdat = find(f, "mdat");
    ASSERT_TRUE(moov && mdat);
    EXPECT_LT(moov->offset, mdat->offset);
    EXPECT_EQ(mdat->body(), 0x400000u);
    EXPECT_EQ(mdat->offset + mdat->size, f.size());
    expect_frames_in_mdat(path, f, *mdat, a, got.frames);
}

} // namespace
