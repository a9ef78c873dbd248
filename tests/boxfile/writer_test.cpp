// The writer on synthetic samples: layout, tables, time rules, refusals,
// finalisation and failing devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boxfile.h"
#include "log_capture.h"
#include "mp4_bytes.h"
#include "mp4_file.h"
#include "streams.h"

namespace {

using boxtest::bytes;
using boxtest::find;
using boxtest::read_table;
using boxtest::u32;

// Takes two digits at a time, so an odd last digit is dropped: "123" gives the single byte 0x12.
bytes hex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Parameter sets of a 160x120 baseline stream from libx264.
const bytes k_sps = hex("6742c00bd902847e5c0440000003004000000c83c50a92");
const bytes k_pps = hex("68cb83cb20");
const bytes k_asc = {0x12, 0x10}; // AAC LC, 44100 Hz, 2 channels

// Valid H.264 and AAC configurations for tests to use or spoil. Each list is a ring of one node
// that points to itself, and the nodes point into this object's own vectors, so a copy would still
// refer to the original until link() is called on it.
struct configs {
    bytes sps = k_sps, pps = k_pps, asc = k_asc;
    mp4_h264_data s{}, p{};
    mp4_aac_data a{};
    mp4_h264_config h264{};
    mp4_aac_config aac{};
    configs() { link(); }
    // Must run again after sps, pps or asc is assigned, since the vector may have moved and its
    // length changed. It also restores every count, length and list pointer, so a test that spoils
    // one of those must not call it afterwards.
    void link() {
        s = {&s, &s, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
        p = {&p, &p, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
        a = {&a, &a, 0, 0, 0, static_cast<uint32_t>(asc.size()), asc.data()};
        h264 = {{1, &s}, {1, &p}};
        aac = {1, &a};
    }
};

// A length-prefixed access unit of n bytes whose content marks it.
bytes unit(uint32_t n, uint8_t mark) {
    // n must be at least 5: four bytes of big-endian length, then the byte set at b[4]. For n =
    // 100 the prefix says 96, and 95 mark bytes follow the 0x65.
    bytes b(n, mark);
    uint32_t body = n - 4;
    b[0] = static_cast<uint8_t>(body >> 24);
    b[1] = static_cast<uint8_t>(body >> 16);
    b[2] = static_cast<uint8_t>(body >> 8);
    b[3] = static_cast<uint8_t>(body);
    // In H.264 this is the header of an IDR slice. The tests set the key flag apart from it, so a
    // unit sent with key 0 carries the same byte.
    b[4] = 0x65;
    return b;
}

// Every test gets a new file open for writing. A test that destroys the file itself must set the
// pointer to null, as finish() does, or TearDown would destroy it a second time.
struct writer : ::testing::Test {
    std::string path;
    configs cfg;
    mp4_file *file = nullptr;
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time from sharing a
        // file.
        path = ::testing::TempDir() + "boxfile_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mp4";
        file = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        if (file) mp4_file_destroy(file);
        std::remove(path.c_str());
    }
    // The data is taken by value because mp4_sample holds a pointer to writable bytes; the copy
    // lives until the call returns.
    int32_t put(mp4_track *t, bytes data, uint32_t tick, int key = 1, uint32_t *stored = nullptr) {
        mp4_sample s{static_cast<uint32_t>(data.size()), data.data(), key, tick};
        int32_t r = mp4_file_write_sample(t, &s);
        // The writer may change the tick in the caller's sample, so the stored value is read from
        // s after the call.
        if (stored) *stored = s.tick;
        return r;
    }
    // Destroying the file is what writes its tables, so it has to happen before the bytes are read
    // back.
    bytes finish() {
        EXPECT_EQ(mp4_file_destroy(file), 0);
        file = nullptr;
        return boxtest::read_file(path);
    }
    mp4_track *video() { return mp4_file_create_track(file, &cfg.h264, nullptr, "h264", 4); }
    mp4_track *audio() { return mp4_file_create_track(file, nullptr, &cfg.aac, "aac", 3); }
};

// A missing box fails the test but yields an empty table, so the caller's comparison still runs
// instead of following an empty result. In a path, "trak:1" is the second trak, counted from 0.
std::vector<std::vector<uint32_t>> rows(const bytes &f, const std::string &path) {
    auto b = find(f, path);
    EXPECT_TRUE(b) << path;
    return b ? read_table(f, *b).rows : std::vector<std::vector<uint32_t>>{};
}

// The offset counts from the end of the version and flags word. In mvhd, 8 is the time scale and
// 12 the duration; in tkhd the duration is at 16.
uint32_t field(const bytes &f, const std::string &path, size_t at) {
    auto b = find(f, path);
    EXPECT_TRUE(b) << path;
    return b ? u32(boxtest::full_body(f, *b) + at) : 0;
}

TEST_F(writer, three_samples_layout) {
    mp4_track *v = video();
    ASSERT_NE(v, nullptr);
    bytes a = unit(100, 1), b = unit(200, 2), c = unit(300, 3);
    ASSERT_EQ(put(v, a, 1000), 0);
    ASSERT_EQ(put(v, b, 1040, 0), 0);
    ASSERT_EQ(put(v, c, 1080, 0), 0);
    bytes f = finish();
    // The media starts at a fixed 0x400000, with the metadata in the space before it, so the file
    // ends 100 + 200 + 300 bytes later.
    ASSERT_EQ(f.size(), 0x400000u + 600);
    auto top = boxtest::children(f, 0, f.size());
    ASSERT_EQ(top.size(), 5u);
    const char *order[] = {"ftyp", "moov", "skip", "wide", "mdat"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(top[i].type, order[i]);
    EXPECT_EQ(top[0].size, 32u);
    EXPECT_EQ(top[1].offset, 32u);
    // The 8-byte wide box and the 8-byte mdat header sit right before the media; skip fills the
    // space between moov and them.
    EXPECT_EQ(top[3].offset, 0x400000u - 16);
    EXPECT_EQ(top[4].offset, 0x400000u - 8);
    EXPECT_EQ(top[4].size, 8u + 600);

    // On a millisecond track each entry is the distance from the sample before. The first sample
    // has none before it and gets 62 here, so the durations below are 62 + 40 + 40 = 142.
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stts"), (std::vector<std::vector<uint32_t>>{{1, 62}, {2, 40}}));
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stsc"), (std::vector<std::vector<uint32_t>>{{1, 1, 1}}));
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stsz"), (std::vector<std::vector<uint32_t>>{{100}, {200}, {300}}));
    // Each sample is a chunk of its own, as the single stsc row says, so every sample has an
    // offset: the second starts after 100 bytes, the third after 100 + 200.
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stco"),
              (std::vector<std::vector<uint32_t>>{{0x400000}, {0x400000 + 100}, {0x400000 + 300}}));
    // Sample numbers in this table start at 1; only the first sample was sent with the key flag.
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stss"), (std::vector<std::vector<uint32_t>>{{1}}));
    EXPECT_EQ(field(f, "moov/mvhd", 12), 142u);
    EXPECT_EQ(field(f, "moov/mvhd", 8), 1000u);
    EXPECT_EQ(field(f, "moov/mvhd", 92), 2u); // next_track_ID
    EXPECT_EQ(field(f, "moov/trak/tkhd", 16), 142u);
    // Width and height in tkhd are 16.16 fixed point, hence the shift. They come from the SPS, as
    // the test passes no size anywhere.
    EXPECT_EQ(field(f, "moov/trak/tkhd", 72), 160u << 16);
    EXPECT_EQ(field(f, "moov/trak/tkhd", 76), 120u << 16);
    EXPECT_EQ(field(f, "moov/trak/mdia/mdhd", 12), 142u);
    EXPECT_FALSE(find(f, "moov/trak/edts")); // the only track starts at the origin
    auto avc1 = find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
    ASSERT_TRUE(avc1);
    // In a video sample entry the width is 32 bytes from the start of the box, header included,
    // and the height follows it. Both are plain 16-bit integers here.
    EXPECT_EQ(boxtest::u16(&f[avc1->offset + 32]), 160u);
    EXPECT_EQ(boxtest::u16(&f[avc1->offset + 34]), 120u);
    auto avcc = find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_TRUE(avcc);
    // An 8-byte header, 7 bytes of fixed fields and counts, then each parameter set behind a
    // 16-bit length: 8 + 7 + 2 + 23 + 2 + 5 = 47.
    EXPECT_EQ(avcc->size, 8u + 7 + 2 + k_sps.size() + 2 + k_pps.size());
    auto hdlr = find(f, "moov/trak/mdia/hdlr");
    ASSERT_TRUE(hdlr);
    EXPECT_EQ(hdlr->size, 54u);
    // The handler type comes after the 8-byte header, the version word and one reserved word.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[hdlr->offset + 16]), 4), "vide");
    // The media, sample by sample.
    EXPECT_EQ(bytes(f.begin() + 0x400000, f.begin() + 0x400000 + 100), a);
    // Comparing up to f.end() also shows that nothing follows the last sample.
    EXPECT_EQ(bytes(f.begin() + 0x400000 + 300, f.end()), c);
}

TEST_F(writer, video_waits_for_a_key_frame_audio_does_not) {
    mp4_track *v = video();
    mp4_track *au = audio();
    ASSERT_TRUE(v && au);
    // The return value is 0 although the sample is not stored, so a caller cannot tell a dropped
    // sample from a kept one by it.
    ASSERT_EQ(put(v, unit(50, 1), 1000, 0), 0); // dropped
    ASSERT_EQ(put(au, unit(20, 9), 1010, 0), 0);
    ASSERT_EQ(put(v, unit(60, 2), 1040, 1), 0);
    ASSERT_EQ(put(v, unit(70, 3), 1080, 0), 0);
    ASSERT_EQ(put(v, unit(80, 4), 1120, 1), 0);
    // This tick is below the last video tick, 1120, and is still fine: order is kept per track,
    // and the track's own last tick is 1010.
    ASSERT_EQ(put(au, unit(20, 9), 1033, 0), 0);
    bytes f = finish();
    EXPECT_EQ(rows(f, "moov/trak:0/mdia/minf/stbl/stsz"), (std::vector<std::vector<uint32_t>>{{60}, {70}, {80}}));
    // Numbering starts after the dropped sample: the units of 60 and 80 bytes are samples 1 and 3.
    EXPECT_EQ(rows(f, "moov/trak:0/mdia/minf/stbl/stss"), (std::vector<std::vector<uint32_t>>{{1}, {3}}));
    EXPECT_EQ(rows(f, "moov/trak:1/mdia/minf/stbl/stsz"), (std::vector<std::vector<uint32_t>>{{20}, {20}}));
    EXPECT_FALSE(find(f, "moov/trak:1/mdia/minf/stbl/stss"));
    EXPECT_TRUE(find(f, "moov/trak:1/mdia/minf/smhd"));
    // The volume is a 16-bit 8.8 number in the upper half of this word, so 0x0100 is 1.0.
    EXPECT_EQ(field(f, "moov/trak:1/tkhd", 32) >> 16, 0x0100u); // volume
    EXPECT_TRUE(find(f, "moov/trak:1/mdia/minf/stbl/stsd/mp4a/esds"));
    // Samples interleave in the order written.
    EXPECT_EQ(rows(f, "moov/trak:1/mdia/minf/stbl/stco"),
              (std::vector<std::vector<uint32_t>>{{0x400000}, {0x400000 + 20 + 60 + 70 + 80}}));
}

TEST_F(writer, tick_rules) {
    // ticks are what the caller passes, stored what put() reads back after each call, and stts the
    // rows of the finished file.
    struct row {
        const char *name;
        std::vector<uint32_t> ticks;
        std::vector<uint32_t> stored;
        std::vector<std::vector<uint32_t>> stts;
    };
    // A tick that is not above the last one becomes the last plus 1: 1020 after 1040 is stored as
    // 1041, and the next distance is 1080 - 1041 = 39. A jump over the 32-bit end counts as going
    // forward: 0xFFFFFFE0 to 8 is 40. The first entry is 62, or the tick itself in the rows that
    // start near zero: 30 gives 30, and 0, stored as 1, gives 1.
    const row rows_[] = {
        {"lower tick", {1000, 1040, 1020, 1080}, {1000, 1040, 1041, 1080}, {{1, 62}, {1, 40}, {1, 1}, {1, 39}}},
        {"equal tick", {1000, 1040, 1040}, {1000, 1040, 1041}, {{1, 62}, {1, 40}, {1, 1}}},
        {"wrap", {0xFFFFFFE0u, 0x00000008u}, {0xFFFFFFE0u, 0x00000008u}, {{1, 62}, {1, 40}}},
        {"start at 0", {0, 40, 80}, {1, 40, 80}, {{1, 1}, {1, 39}, {1, 40}}},
        {"start at 30", {30, 70}, {30, 70}, {{1, 30}, {1, 40}}},
    };
    for (const row &r : rows_) {
        SCOPED_TRACE(r.name);
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        mp4_track *v = mp4_file_create_track(f, &cfg.h264, nullptr, "h264", 4);
        for (size_t i = 0; i < r.ticks.size(); ++i) {
            uint32_t stored = 0;
            ASSERT_EQ(put(v, unit(10, 1), r.ticks[i], 1, &stored), 0);
            EXPECT_EQ(stored, r.stored[i]) << i;
        }
        ASSERT_EQ(mp4_file_destroy(f), 0);
        bytes b = boxtest::read_file(path);
        EXPECT_EQ(rows(b, "moov/trak/mdia/minf/stbl/stts"), r.stts);
    }
}

// Spans past 32 bits of milliseconds: the durations are 64-bit (mdhd,
// tkhd and mvhd of version 1 where needed, version 0 below), nothing fails
// at finish, and the reader and ffprobe give the whole span. The ticks wrap
// round the 32-bit clock on the way; the audio starts 500 ms after the video.
TEST_F(writer, spans_past_32_bits) {
    struct row {
        const char *name;
        std::vector<uint64_t> times; // of the video's samples; each step below 2^31
    };
    const row rows_[] = {
        {"2^32 - 1", {1, 1494024192, 2492727296, 0xFFFFFFFFull}},
        {"2^32", {1, 1494024192, 2492727296, 1ull << 32}},
        {"2^33", {62, 2000000000, 4000000000, 6000000000, 8000000000, 1ull << 33}},
        {"5 * 10^9 in steps of 10^9", {62, 1000000062, 2000000062, 3000000062, 4000000062, 5000000062}},
    };
    for (const row &r : rows_) {
        SCOPED_TRACE(r.name);
        std::remove(path.c_str());
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        mp4_track *v = mp4_file_create_track(f, &cfg.h264, nullptr, "h264", 4);
        mp4_track *au = mp4_file_create_track(f, nullptr, &cfg.aac, "aac", 3);
        ASSERT_TRUE(v && au);
        for (uint64_t t : r.times) {
            const uint32_t tick = static_cast<uint32_t>(t);
            uint32_t stored = 0;
            ASSERT_EQ(put(v, unit(10, 1), tick, 1, &stored), 0);
            EXPECT_EQ(stored, tick); // every step is taken as it is
            ASSERT_EQ(put(au, unit(8, 2), tick + 500, 0), 0);
        }
        ASSERT_EQ(mp4_file_destroy(f), 0);

        // A first sample lasts its tick, at most 62 ms.
        const uint64_t first = r.times[0] > 62 ? r.times[0] - 62 : 0;
        const uint64_t video = r.times.back() - first;
        const uint64_t audio = r.times.back() - r.times[0] + 62;
        const uint64_t audio_empty = r.times[0] + 500 - 62 - first;
        const uint64_t movie = std::max(video, audio_empty + audio);
        bytes b = boxtest::read_file(path);
        // The duration field of either version, and the version.
        auto header = [&](const std::string &box, size_t v0_at, size_t v1_at) {
            auto x = find(b, box);
            EXPECT_TRUE(x) << box;
            if (!x) return std::pair<int, uint64_t>{-1, 0};
            const int version = b[x->body()];
            const uint8_t *p = boxtest::full_body(b, *x);
            return std::pair<int, uint64_t>{version, version == 1 ? boxtest::u64(p + v1_at) : u32(p + v0_at)};
        };
        using vd = std::pair<int, uint64_t>;
        auto of = [](uint64_t d) { return vd{d > UINT32_MAX ? 1 : 0, d}; };
        EXPECT_EQ(header("moov/trak:0/mdia/mdhd", 12, 20), of(video));
        EXPECT_EQ(header("moov/trak:0/tkhd", 16, 24), of(video));
        EXPECT_EQ(header("moov/trak:1/mdia/mdhd", 12, 20), of(audio));
        EXPECT_EQ(header("moov/trak:1/tkhd", 16, 24), of(audio_empty + audio));
        EXPECT_EQ(header("moov/mvhd", 12, 20), of(movie));
        // The tkhd keeps its flags (enabled, in movie) in either version.
        auto tkhd = find(b, "moov/trak:0/tkhd");
        ASSERT_TRUE(tkhd);
        EXPECT_EQ(u32(&b[tkhd->body()]) & 0xFFFFFFu, 3u);

        // The reader: the movie's duration and the last sample's start.
        mp4_file *rf = mp4_file_create(path.c_str(), "rb", 2);
        ASSERT_NE(rf, nullptr);
        EXPECT_EQ(mp4_file_get_duration(rf), static_cast<int64_t>(movie));
        mp4_track *rv = mp4_file_open_track(rf, "h264", 4);
        ASSERT_NE(rv, nullptr);
        mp4_sample_info last{};
        ASSERT_EQ(mp4_track_sample_query(rv, 0, static_cast<uint32_t>(r.times.size()), &last), 0);
        EXPECT_EQ(last.time_ms, r.times[r.times.size() - 2] - first);
        mp4_file_destroy(rf);
        const std::string probe =
            boxtest::run("ffprobe -v quiet -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'");
        EXPECT_NEAR(std::strtod(probe.c_str(), nullptr), static_cast<double>(movie) / 1000, 0.01) << probe;
    }
}

// The sample is accepted all the same. The log line quotes the tick as the caller gave it, 900,
// beside the track's last one.
TEST_F(writer, lower_tick_is_logged) {
    orvex_test::log_capture cap;
    mp4_track *v = video();
    ASSERT_EQ(put(v, unit(10, 1), 1000), 0);
    ASSERT_EQ(put(v, unit(10, 1), 900), 0);
    EXPECT_TRUE(cap.has({"mp4_file_write_sample(track[", "sample->time_stamp = 900, track->last_time_stamp = 1000",
                         "src/frameworks/lib/orvex/boxfile/mp4_lib:"}));
}

TEST_F(writer, later_track_gets_an_empty_edit) {
    mp4_track *v = video();
    mp4_track *au = audio();
    // Audio starts 300 ms before the first key frame.
    for (uint32_t t = 700; t < 1500; t += 20) ASSERT_EQ(put(au, unit(30, 9), t), 0);
    // All the audio is written before any video, so the edit below must come from the ticks and
    // not from the order of the calls.
    for (uint32_t t = 1000; t <= 1400; t += 40) ASSERT_EQ(put(v, unit(100, 1), t), 0);
    bytes f = finish();
    auto elst = find(f, "moov/trak:0/edts/elst");
    ASSERT_TRUE(elst);
    auto e = read_table(f, *elst).rows; // read as one word per entry: 3 words each
    const uint8_t *p = boxtest::full_body(f, *elst);
    // Two entries of three words each follow the count: duration, media time and rate. The first
    // takes offsets 4 to 15, so the second starts at 16.
    ASSERT_EQ(u32(p), 2u);
    EXPECT_EQ(u32(p + 4), 300u);          // empty edit
    EXPECT_EQ(u32(p + 8), 0xFFFFFFFFu);   // media_time -1
    uint32_t vdur = field(f, "moov/trak:0/mdia/mdhd", 12);
    // Eleven samples 40 ms apart span 400 ms, and the first sample's 62 is added.
    EXPECT_EQ(vdur, 400u + 62);
    EXPECT_EQ(u32(p + 16), vdur);
    EXPECT_EQ(u32(p + 20), 0u);
    // The track's duration in tkhd includes the empty edit; the media's own in mdhd does not.
    EXPECT_EQ(field(f, "moov/trak:0/tkhd", 16), 300 + vdur);
    EXPECT_FALSE(find(f, "moov/trak:1/edts"));
    uint32_t adur = field(f, "moov/trak:1/mdia/mdhd", 12);
    // Forty samples from 700 to 1480 span 780 ms, plus 62. That gives 842, more than the 300 + 462
    // = 762 of the video, so audio sets the movie's length.
    EXPECT_EQ(adur, 780u + 62);
    // The movie lasts as long as its longest track.
    EXPECT_EQ(field(f, "moov/mvhd", 12), std::max(adur, 300 + vdur));
}

TEST_F(writer, finalisation_runs_once) {
    mp4_track *v = video();
    ASSERT_EQ(put(v, unit(100, 1), 1000), 0);
    ASSERT_EQ(put(v, unit(100, 1), 1040), 0);
    ASSERT_EQ(mp4_file_write_tree(file), 0);
    bytes once = boxtest::read_file(path);
    // The second call reports success and changes nothing. The bytes taken after the first one
    // must also match the file after finish(), which shows that destroying does not write the
    // tables again.
    ASSERT_EQ(mp4_file_write_tree(file), 0);
    EXPECT_EQ(put(v, unit(100, 1), 1080), -2); // finished files take no more samples
    EXPECT_EQ(mp4_file_create_track(file, nullptr, &cfg.aac, "aac", 3), nullptr);
    bytes f = finish();
    EXPECT_EQ(f, once);
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stsz").size(), 2u);
}

TEST_F(writer, tracks_of_a_file_being_read_take_no_samples) {
    mp4_track *v = video();
    ASSERT_EQ(put(v, unit(100, 1), 1000), 0);
    bytes f = finish();
    // The same path is opened again in place of the finished file, and file holds it so that
    // TearDown closes it if an assertion ends the test early.
    file = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(file, nullptr);
    mp4_track *t = mp4_file_open_track(file, "h264", 4);
    ASSERT_NE(t, nullptr);
    orvex_test::log_capture cap;
    EXPECT_EQ(put(t, unit(100, 2), 2000), -2);
    EXPECT_TRUE(cap.has({"err: mp4_file_write_sample(track[", "failed because the file is not open for writing."}));
    EXPECT_EQ(mp4_file_destroy(file), 0);
    file = nullptr;
    // Neither the refused sample nor destroying a file opened for reading changes a byte of it.
    EXPECT_EQ(boxtest::read_file(path), f);
}

TEST_F(writer, tracks_without_samples_are_left_out) {
    mp4_track *v = video();
    // The audio track is created and gets no sample, so the file must end up with the video trak
    // alone.
    ASSERT_NE(audio(), nullptr);
    ASSERT_EQ(put(v, unit(100, 1), 1000), 0);
    bytes f = finish();
    EXPECT_TRUE(find(f, "moov/trak:0"));
    EXPECT_FALSE(find(f, "moov/trak:1"));
    EXPECT_TRUE(find(f, "moov/trak:0/mdia/minf/vmhd"));
}

TEST_F(writer, a_file_without_samples_is_still_finished) {
    ASSERT_NE(video(), nullptr);
    bytes f = finish();
    EXPECT_TRUE(find(f, "moov/mvhd"));
    EXPECT_FALSE(find(f, "moov/trak"));
    EXPECT_EQ(field(f, "moov/mvhd", 12), 0u);
    // Only the header of mdat is left, with no media behind it.
    EXPECT_EQ(find(f, "mdat")->size, 8u);
}

TEST_F(writer, open_modes) {
    struct row {
        const char *mode;
        uint32_t len;
        bool ok;
    };
    // The length decides how much of the mode is looked at: "wb+" with 2 is "wb" and is refused. A
    // terminating null may be counted, so "wb+" with 4 passes, while another fourth character does
    // not.
    const row rows_[] = {{"wb+", 3, true}, {"wb+\0", 4, true}, {"wb", 2, false}, {"r", 1, false},
                         {"wb+x", 4, false}, {"wb+", 2, false}, {"wb+", 0, false}};
    for (const row &r : rows_) {
        mp4_file *f = mp4_file_create(path.c_str(), r.mode, r.len);
        EXPECT_EQ(f != nullptr, r.ok) << r.mode << " " << r.len;
        if (f) mp4_file_destroy(f);
    }
    orvex_test::log_capture cap;
    EXPECT_EQ(mp4_file_create(nullptr, "wb+", 3), nullptr);
    EXPECT_EQ(mp4_file_create(path.c_str(), "wb", 2), nullptr);
    // The mode is good here and opening the file itself fails, which has a message of its own with
    // the system's error text.
    EXPECT_EQ(mp4_file_create("/nonexistent-dir/x.mp4", "wb+", 3), nullptr);
    EXPECT_TRUE(cap.has({"err: mp4_file_create(file_name[", "open_mode[", "{wb}], open_mode_len[2]) failed when fopen() with un-support mode."}));
    EXPECT_TRUE(cap.has({"failed when fopen() with syserr[No such file or directory]"}));
}

TEST_F(writer, refusals_at_track_creation) {
    // spoil changes one thing in a fresh configs, and message is the part of the log line that
    // tells which check refused it.
    struct row {
        const char *name;
        void (*spoil)(configs &);
        const char *type;
        const char *message;
    };
    // Rows that replace bytes call link() so that the nodes see the new vector. Rows that change a
    // length, a count or a list pointer must not, because link() would put the good value back.
    const row rows_[] = {
        {"aac too short", [](configs &c) { c.a.len = 1; }, "aac", "failed when mfmt_audio_aac_config_decode()"},
        {"aac no list", [](configs &c) { c.aac.list = nullptr; }, "aac", "failed when create track with aac->count[1]"},
        {"aac HE object type", [](configs &c) { c.asc = {0x2A, 0x10}; c.link(); }, "aac", "cannot describe"},
        {"aac rate index 13", [](configs &c) { c.asc = {0x16, 0x90}; c.link(); }, "aac", "cannot describe"},
        {"aac channel config 0", [](configs &c) { c.asc = {0x12, 0x00}; c.link(); }, "aac", "cannot describe"},
        {"no sps", [](configs &c) { c.h264.sps.count = 0; }, "h264", "sps_count[0], pps_count[1]"},
        {"no pps", [](configs &c) { c.h264.pps.list = nullptr; }, "h264", "sps_count[1], pps_count[1]"},
        {"bad sps", [](configs &c) { c.sps = {0x67, 0x42, 0, 0x0b, 0xff}; c.link(); }, "h264",
         "failed when mfmt_video_h264_decode_sps()"},
        {"pps as sps", [](configs &c) { c.sps = c.pps; c.link(); }, "h264", "failed when mfmt_video_h264_decode_sps()"},
        // Its size decodes, but not the chroma format and bit depths that a
        // High-profile sample entry repeats: the file could not be finished.
        {"high sps without its chroma fields", [](configs &c) { c.sps = hex("476473007300686d73010000"); c.link(); },
         "h264", "failed when mfmt_video_h264_decode_sps()"},
        {"unknown type", [](configs &) {}, "h266", "failed  because type is not support."},
        {"h265 needs track2", [](configs &) {}, "h265", "failed  because type is not support."},
    };
    for (const row &r : rows_) {
        SCOPED_TRACE(r.name);
        orvex_test::log_capture cap;
        configs c;
        r.spoil(c);
        // Both configurations are passed every time and the type picks the one that counts, so the
        // aac rows fail although their h264 part is valid.
        EXPECT_EQ(mp4_file_create_track(file, &c.h264, &c.aac, r.type, static_cast<uint32_t>(std::strlen(r.type))), nullptr);
        EXPECT_TRUE(cap.has({"err: mp4_file_create_track(", r.message})) << (cap.count() ? cap.lines()[0] : "");
    }
    // Nothing of the refused tracks remains: the file is an empty movie.
    bytes f = finish();
    EXPECT_FALSE(find(f, "moov/trak"));
}

TEST_F(writer, count_limits_of_avcc) {
    // 32 SPS nodes (a real ring) are refused, 31 accepted.
    std::vector<mp4_h264_data> nodes(32);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Adding 31 modulo 32 steps one node back, so node 0 has node 31 before it and the ring is
        // closed.
        nodes[i] = {&nodes[(i + 31) % 32], &nodes[(i + 1) % 32], 0, 0, static_cast<uint32_t>(k_sps.size()),
                    const_cast<uint8_t *>(k_sps.data())};
    }
    mp4_h264_config c{{32, nodes.data()}, {1, &cfg.p}};
    EXPECT_EQ(mp4_file_create_track(file, &c, nullptr, "h264", 4), nullptr);
    // The avcC box has 5 bits for the number of SPS, so 31 is the most it can state. The ring
    // still has 32 nodes here; the count alone says how many are used. That this call succeeds
    // also shows that the refused one did not take the file's only video slot.
    c.sps.count = 31;
    EXPECT_NE(mp4_file_create_track(file, &c, nullptr, "h264", 4), nullptr);
}

TEST_F(writer, one_track_per_kind) {
    ASSERT_NE(video(), nullptr);
    ASSERT_NE(audio(), nullptr);
    // A file takes one video and one audio track, and a second of either kind gives null even with
    // the same valid configuration.
    EXPECT_EQ(video(), nullptr);
    EXPECT_EQ(audio(), nullptr);
}

TEST_F(writer, sample_arguments) {
    mp4_track *v = video();
    orvex_test::log_capture cap;
    // The length is fine for a prefix but the data is null, so the third call below is refused for
    // its data.
    mp4_sample s{4, nullptr, 1, 0};
    EXPECT_EQ(mp4_file_write_sample(nullptr, &s), -3);
    EXPECT_EQ(mp4_file_write_sample(v, nullptr), -3);
    EXPECT_EQ(mp4_file_write_sample(v, &s), -3);
    // Four bytes hold the length prefix and no content, so a sample of this size is refused even
    // with valid data.
    bytes four(4, 0);
    s.data = four.data();
    EXPECT_EQ(mp4_file_write_sample(v, &s), -3);
    EXPECT_TRUE(cap.has({"err: mp4_file_write_sample(track[", "{len[4],tick[0]}]) failed with invalid param."}));
    // A null file is an error for these two calls, while clearing a null sample is allowed and
    // returns 0.
    EXPECT_EQ(mp4_file_destroy(nullptr), -2);
    EXPECT_EQ(mp4_file_write_tree(nullptr), -2);
    EXPECT_EQ(mp4_file_clear_sample(nullptr), 0);
}

// A device that takes no byte (and has no blocks to reserve): a sample
// larger than the buffer fails at once; smaller ones are accepted until
// the one that makes the buffer go out, which reports the failed write.
TEST(writer_device, dev_full_fails_cleanly) {
    orvex_test::log_capture cap;
    configs cfg;
    mp4_file *f = mp4_file_create("/dev/full", "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *v = mp4_file_create_track(f, &cfg.h264, nullptr, "h264", 4);
    ASSERT_NE(v, nullptr);
    // One byte more than the buffer holds, so the sample cannot wait there and the device's error
    // comes back from this very call.
    bytes big = unit(k_mp4_media_buf + 1, 1);
    mp4_sample b{static_cast<uint32_t>(big.size()), big.data(), 1, 1000};
    EXPECT_EQ(mp4_file_write_sample(v, &b), -ENOSPC);
    EXPECT_TRUE(cap.has({"failed when fwrite() with syserr[No space left on device]"}));
    bytes data = unit(1000, 1);
    uint32_t accepted = 0;
    int32_t ret = 0;
    // The bound is twice what the buffer can hold, so the loop ends even if no write ever fails.
    for (uint32_t i = 0; i < 2 * k_mp4_media_buf / 1000 && ret == 0; ++i) {
        mp4_sample s{1000, data.data(), 1, 1000 + 40 * i};
        if ((ret = mp4_file_write_sample(v, &s)) == 0) ++accepted;
    }
    EXPECT_EQ(ret, -ENOSPC);
    // As many whole units of 1000 bytes as fit in the buffer are accepted; the next one forces the
    // buffer out and gets the error.
    EXPECT_EQ(accepted, k_mp4_media_buf / 1000);
    EXPECT_TRUE(cap.has({"failed when write the buffered samples with syserr[No space left on device]"}));
    EXPECT_EQ(mp4_file_destroy(f), -5); // the metadata cannot be written either
}

// A device that fills up mid-recording: the samples written before stay
// and the file is finished, because the metadata space was reserved.
TEST(writer_device, file_size_limit_keeps_the_recording) {
    std::string path = ::testing::TempDir() + "boxfile_fsize_" + std::to_string(getpid()) + ".mp4";
    configs cfg;
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the write
    // fails with EFBIG instead, and the writer can report it.
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. The 25000 bytes of room after the media start hold two samples of 10000 and half of a
    // third.
    struct rlimit lim = old;
    lim.rlim_cur = 0x400000 + 25000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    mp4_track *v = mp4_file_create_track(f, &cfg.h264, nullptr, "h264", 4);
    int32_t ret = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < 10 && ret == 0; ++i) {
        bytes data = unit(10000, static_cast<uint8_t>(i));
        mp4_sample s{10000, data.data(), 1, 1000 + 40 * i};
        ret = mp4_file_write_sample(v, &s);
        if (ret == 0) ++written;
    }
    EXPECT_EQ(ret, -EFBIG);
    EXPECT_EQ(written, 2u);
    // The limit is still in force here, so finishing the file has to do without growing it.
    EXPECT_EQ(mp4_file_destroy(f), 0);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
    bytes b = boxtest::read_file(path);
    EXPECT_EQ(b.size(), 0x400000u + 20000); // the partial third sample is cut off
    EXPECT_EQ(rows(b, "moov/trak/mdia/minf/stbl/stsz"), (std::vector<std::vector<uint32_t>>{{10000}, {10000}}));
    EXPECT_EQ(find(b, "mdat")->size, 8u + 20000);
    std::remove(path.c_str());
}

// Names of 248 to 255 characters (the longest a name can be) whose media
// moves at the end: the copy gets a short name of its own in the same
// directory, then takes the recording's name and the mode a file created in
// place has (an existing recording keeps its mode). A small head makes a few
// hundred samples outgrow it.
TEST(writer_move, long_names_keep_the_recording_and_its_mode) {
    const std::string dir = ::testing::TempDir() + "boxfile_long_names_" + std::to_string(getpid()) + "/";
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    // With this mask a new file gets 0666 & ~027 = 0640, the mode expected below for recordings
    // that did not exist before.
    mode_t old_mask = umask(027);
    configs cfg;
    // The round with 256 does not use a longer name: it repeats the 255-character one left by the
    // round before, to cover recording over an existing file.
    for (size_t len = 248; len <= 256; ++len) {
        SCOPED_TRACE(len);
        const bool existing = len == 256; // the longest name again, already there with its own mode
        const std::string name = std::string((existing ? 255 : len) - 4, 'r') + ".mp4";
        const std::string path = dir + name;
        if (existing) {
            // 0604 differs from the 0640 that a new file would get, so a lost mode shows.
            ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        }
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        // Must come before any sample is written. The tables then have 4096 bytes in front of the
        // media.
        ASSERT_EQ(mp4__file_set_media_start(f, 4096), 0);
        mp4_track *a = mp4_file_create_track(f, nullptr, &cfg.aac, "aac", 3);
        ASSERT_NE(a, nullptr);
        std::vector<bytes> sent;
        for (uint32_t i = 0; i < 400; ++i) {
            sent.push_back(unit(20 + i % 13, static_cast<uint8_t>(i)));
            // The i % 2 makes the distances alternate between 24 and 22, so no two stts entries
            // merge: 400 entries of 8 bytes, with 400 sizes of 4 bytes in stsz, take 4800 bytes
            // and cannot fit in the 4096.
            mp4_sample s{static_cast<uint32_t>(sent.back().size()), sent.back().data(), 1, 1000 + 23 * i + i % 2};
            ASSERT_EQ(mp4_file_write_sample(a, &s), 0) << i;
        }
        ASSERT_EQ(mp4_file_destroy(f), 0);
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
        // The listing must hold this one name, so each round depends on the earlier recordings
        // having been removed.
        EXPECT_EQ(names, std::vector<std::string>{name}); // nothing left beside it
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, existing ? 0604u : 0640u);
        bytes b = boxtest::read_file(path);
        ASSERT_TRUE(find(b, "moov") && find(b, "mdat"));
        EXPECT_GT(find(b, "mdat")->offset, 4096u); // it did move
        mp4_file *r = mp4_file_create(path.c_str(), "rb", 2);
        ASSERT_NE(r, nullptr);
        mp4_track *t = mp4_file_open_track(r, "aac", 3);
        ASSERT_NE(t, nullptr);
        mp4_sample got{};
        for (const bytes &want : sent) {
            // The same sample is passed to every read and cleared once after the last. Return
            // value 1 means the track has ended.
            ASSERT_EQ(mp4_file_read_sample(t, &got), 0);
            ASSERT_EQ(bytes(got.data, got.data + got.len), want);
        }
        EXPECT_EQ(mp4_file_read_sample(t, &got), 1);
        mp4_file_clear_sample(&got);
        mp4_file_destroy(r);
        // The 255-character recording stays for the last round; remove_all takes it away with the
        // directory.
        if (len < 255) std::remove(path.c_str());
    }
    umask(old_mask);
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// Sends one sample with a decode time, the offset from it to the time shown, and a duration. With
// the default duration of 0 the writer works out the length of the last sample itself.
int32_t put_time(mp4_track *t, bytes data, uint64_t dts, int32_t offset, int key = 1, uint32_t duration = 0) {
    mp4_sample_time s{static_cast<uint32_t>(data.size()), data.data(), key, dts, offset, duration};
    return mp4_file_write_sample_time(t, &s);
}

} // namespace

// I P B B at 25 fps in 90 kHz units: every table in the track's own
// scale, offsets as runs, the edit starting at the first picture shown,
// the last sample one frame long (the SPS says 25 fps).
TEST_F(writer, exact_track_tables) {
    mp4_track *v = mp4_file_create_track3(file, &cfg.h264, nullptr, nullptr, "h264", 4, 0);
    ASSERT_NE(v, nullptr);
    // Counted from the first decode time, the pictures are shown at 3600, 14400, 7200 and 10800,
    // so the second one sent is the last one shown. The start at 50000 does not appear in the
    // tables.
    const int32_t offsets[] = {3600, 10800, 0, 0};
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(put_time(v, unit(10, uint8_t(i)), 50000 + 3600 * i, offsets[i], i == 0), 0);
    bytes f = finish();
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    EXPECT_EQ(rows(f, stbl + "stts"), (std::vector<std::vector<uint32_t>>{{4, 3600}}));
    EXPECT_EQ(rows(f, stbl + "ctts"), (std::vector<std::vector<uint32_t>>{{1, 3600}, {1, 10800}, {2, 0}}));
    EXPECT_EQ(field(f, "moov/trak/mdia/mdhd", 8), 90000u);
    // Four frames of 3600 are 14400 units, and 14400 / 90 gives the 160 ms found in tkhd and mvhd.
    EXPECT_EQ(field(f, "moov/trak/mdia/mdhd", 12), 14400u);
    EXPECT_EQ(field(f, "moov/trak/tkhd", 16), 160u); // ms, the movie's scale
    EXPECT_EQ(field(f, "moov/mvhd", 12), 160u);
    auto elst = find(f, "moov/trak/edts/elst");
    ASSERT_TRUE(elst);
    // One entry: 0xa0 is 160 ms in the movie's scale, while 0xe10 is a media time of 3600 in the
    // track's own scale, the offset of the first picture. The last word is a rate of 1.0.
    EXPECT_EQ(bytes(f.begin() + elst->offset + 12, f.begin() + elst->offset + elst->size),
              hex("00000001" "000000a0" "00000e10" "00010000"));
}

TEST_F(writer, exact_track_without_reordering_has_no_ctts_or_edit) {
    mp4_track *v = mp4_file_create_track3(file, &cfg.h264, nullptr, nullptr, "h264", 4, 0);
    mp4_track *a = mp4_file_create_track3(file, nullptr, nullptr, &cfg.aac, "aac", 3, 0);
    ASSERT_TRUE(v && a);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(put_time(v, unit(10, 1), 3600 * i, 0), 0);
    // Only the last frame brings a duration, since the others get theirs from the distance to the
    // next one, 1024.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(put_time(a, unit(10, 2), 1024 * i, 0, 1, i == 2 ? 500 : 0), 0);
    bytes f = finish();
    EXPECT_FALSE(find(f, "moov/trak:0/mdia/minf/stbl/ctts"));
    EXPECT_FALSE(find(f, "moov/trak:0/edts"));
    EXPECT_FALSE(find(f, "moov/trak:1/edts"));
    // Both tracks were created with 0 as the last argument; the audio scale is then the sample
    // rate of its configuration, where video gets 90000.
    EXPECT_EQ(field(f, "moov/trak:1/mdia/mdhd", 8), 44100u);
    // The caller's duration of the last frame (a short final frame).
    EXPECT_EQ(rows(f, "moov/trak:1/mdia/minf/stbl/stts"), (std::vector<std::vector<uint32_t>>{{2, 1024}, {1, 500}}));
}

TEST_F(writer, exact_entry_refusals) {
    mp4_track *v = mp4_file_create_track3(file, &cfg.h264, nullptr, nullptr, "h264", 4, 0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(put_time(v, unit(10, 1), 1000, 0), 0);
    orvex_test::log_capture cap;
    struct row {
        const char *name;
        uint64_t dts;
        int32_t offset;
    };
    // The last accepted time is 1000, so each row breaks one rule: a time must rise, an offset
    // must not be negative, and a distance must fit in 32 bits, which 1 << 32 just misses.
    const row rows_[] = {{"same time", 1000, 0},
                         {"earlier", 999, 0},
                         {"negative offset", 5000, -1},
                         {"gap past 32 bits", 1000 + (uint64_t{1} << 32), 0}};
    for (const row &r : rows_) EXPECT_EQ(put_time(v, unit(10, 1), r.dts, r.offset), MP4_ERR_ARG) << r.name;
    EXPECT_TRUE(cap.has({"mp4_file_write_sample_time(track[", "does not follow the previous one[1000]"}));
    // A millisecond entry on an exact track, a millisecond track beside it.
    EXPECT_EQ(put(v, unit(10, 1), 2000), MP4_ERR_ARG);
    // A file does not mix the two kinds of track, so this millisecond track is refused although
    // the file has no audio yet.
    EXPECT_EQ(mp4_file_create_track(file, nullptr, &cfg.aac, "aac", 3), nullptr);
    // 4600 is below the refused 5000 and is still accepted, so a refused sample does not move the
    // track's last time.
    ASSERT_EQ(put_time(v, unit(10, 2), 4600, 0), 0); // the track is unharmed
    bytes f = finish();
    // The distance is 4600 - 1000 = 3600, and the last sample gets one frame of the same length,
    // so both fall into one row.
    EXPECT_EQ(rows(f, "moov/trak/mdia/minf/stbl/stts"), (std::vector<std::vector<uint32_t>>{{2, 3600}}));
}
