// Reading: round trips of the writer's files, lookups, seeking, and files
// that lie about their sizes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "boxfile.h"
#include "log_capture.h"
#include "mp4_bytes.h"
#include "write_helpers.h"

namespace {

using namespace boxtest;

// Names unique to the process: other runs of the tests may share the directory.
std::string temp(const char *name) {
    // The path depends only on the name and the process, so two calls with one name give the same
    // file and a later save replaces an earlier one.
    return ::testing::TempDir() + "boxfile_read_" + std::to_string(getpid()) + "_" + name + ".mp4";
}

// Opening the stream truncates, so a shorter file saved over a longer one keeps no old tail. Empty
// bytes give a file of length zero, which bad_arguments relies on.
void save(const std::string &path, const bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Owns the file handle and closes it at the end of the scope. The tests remove the path before
// that, which POSIX allows while the file is open. When the create fails, file stays null and
// open() returns null as well.
struct reader {
    mp4_file *file = nullptr;
    explicit reader(const std::string &path) { file = mp4_file_create(path.c_str(), "rb", 2); }
    ~reader() {
        if (file) mp4_file_destroy(file);
    }
    // The kind is passed with its length, without the terminating zero: 4 for "h264", 3 for "aac".
    mp4_track *open(const char *kind) { return file ? mp4_file_open_track(file, kind, static_cast<uint32_t>(std::strlen(kind))) : nullptr; }
};

// Video 40 ms apart with key frames at the given numbers, audio 20 ms apart,
// both starting at one origin (first ticks 40 and 20: uniform deltas).
std::vector<plan_item> uniform_plan(uint32_t video_n, std::vector<uint32_t> keys, uint32_t audio_n) {
    std::vector<plan_item> plan;
    uint32_t vi = 0, ai = 0;
    while (vi < video_n || ai < audio_n) {
        uint32_t vt = 40 * (vi + 1), at = 20 * (ai + 1);
        // Merges the two streams by time, with video first on a tie: audio 20, video 40, audio 40,
        // audio 60, video 80. When one stream has run out, the rest of the other follows.
        bool v = vi < video_n && (ai >= audio_n || vt <= at);
        if (v) {
            // keys holds 1-based sample numbers while vi counts from 0.
            bool key = std::find(keys.begin(), keys.end(), vi + 1) != keys.end();
            // Neighbouring samples differ in size, so reading one sample too early or too late
            // shows up in the length as well as in the bytes.
            plan.push_back({true, 100 + vi % 50, key, vt});
            ++vi;
        } else {
            plan.push_back({false, 20 + ai % 7, false, at});
            ++ai;
        }
    }
    return plan;
}

TEST(read, round_trip_bytes_keys_and_times) {
    std::string path = temp("round_trip");
    // Audio starts 300 ms before video; ticks arrive with jitter.
    std::vector<plan_item> plan;
    // The term i % 3 makes the deltas 24, 24, 21 and so on (ticks 5000, 5024, 5048, 5069), so the
    // times cannot be stored as one uniform run.
    for (uint32_t i = 0; i < 60; ++i) plan.push_back({false, 30 + i, false, 5000 + i * 23 + (i % 3)});
    // The plan lists the video after all of the audio, although the audio runs to 6359 and the
    // video starts at 5300.
    for (uint32_t i = 0; i < 40; ++i) plan.push_back({true, 200 + 3 * i, i % 10 == 0, 5300 + i * 40});
    std::vector<written> w = write_file(path, plan, true, true);
    ASSERT_EQ(w.size(), 100u);
    // Both tracks are read back relative to this one origin, 4938: the first audio sample has tick
    // 62 and the first video sample 362, which keeps the 300 ms between them.
    uint32_t origin = 5000 - 62;
    reader r(path);
    ASSERT_NE(r.file, nullptr);
    for (bool video : {true, false}) {
        mp4_track *t = r.open(video ? "h264" : "aac");
        ASSERT_NE(t, nullptr);
        mp4_sample s{};
        size_t k = 0;
        // w holds both tracks in one list, so the samples of the other track are skipped and k
        // counts within the track for the messages.
        for (const written &x : w) {
            if (x.video != video) continue;
            ASSERT_EQ(mp4_file_read_sample(t, &s), 0) << k;
            EXPECT_EQ(bytes(s.data, s.data + s.len), x.data) << k;
            // Audio samples must read as key samples even though the plan marks them false.
            EXPECT_EQ(s.key != 0, video ? x.key : true) << k;
            EXPECT_EQ(s.tick, x.tick - origin) << k;
            ++k;
        }
        // The end of a track is the value 1, not an error, and asking again gives the same answer.
        EXPECT_EQ(mp4_file_read_sample(t, &s), 1);
        EXPECT_EQ(mp4_file_read_sample(t, &s), 1);
        mp4_file_clear_sample(&s);
        EXPECT_EQ(s.len, 0u);
    }
    // The longest track: video, 300 ms late, from its first tick - 62 to its last.
    EXPECT_EQ(mp4_file_get_duration(r.file), 300 + (5300 + 39 * 40) - (5300 - 62));
    mp4_file_info info{};
    ASSERT_EQ(mp4_file_get_info(r.file, &info), 0);
    // Only the 40 video samples are counted here, not all 100.
    EXPECT_EQ(info.sample_count, 40u);
    // The file ends with its last media byte: 0x400000 bytes, then audio sizes 30 to 89 (3570
    // bytes) and video sizes 200 to 317 (10340 bytes).
    EXPECT_EQ(info.file_size, 0x400000u + 60 * 30 + 59 * 60 / 2 + 40 * 200 + 3 * 39 * 40 / 2);
    // Neither a kind that this file does not hold nor an unknown one yields a track.
    EXPECT_EQ(r.open("h265"), nullptr);
    EXPECT_EQ(r.open("mpeg2"), nullptr);
    std::remove(path.c_str());
}

TEST(read, samples_cut_off_after_the_open_report_eio) {
    std::string path = temp("cut_after_open");
    std::vector<plan_item> plan;
    for (uint32_t i = 0; i < 20; ++i) plan.push_back({true, 1000, i == 0, 40 * (i + 1)});
    std::vector<written> w = write_file(path, plan, true, false);
    ASSERT_EQ(w.size(), 20u);
    reader r(path);
    ASSERT_NE(r.file, nullptr);
    mp4_track *t = r.open("h264");
    ASSERT_NE(t, nullptr);
    mp4_file_info info{};
    ASSERT_EQ(mp4_file_get_info(r.file, &info), 0);
    // The media ends the file here: cut into the last sample but one.
    ASSERT_EQ(info.file_size, 0x400000u + 20 * 1000);
    // Cutting after the open matters, because the sample tables were read while the file was
    // whole. Of the 20000 media bytes 18500 remain: 18 full samples and half of the 19th.
    ASSERT_EQ(truncate(path.c_str(), off_t(info.file_size - 1500)), 0);
    mp4_sample s{};
    for (size_t k = 0; k < 18; ++k) {
        ASSERT_EQ(mp4_file_read_sample(t, &s), 0) << k;
        EXPECT_EQ(bytes(s.data, s.data + s.len), w[k].data) << k;
    }
    EXPECT_EQ(mp4_file_read_sample(t, &s), -EIO) << "a sample past the end is not read as zeros";
    mp4_file_clear_sample(&s);
    std::remove(path.c_str());
}

TEST(read, sequential_ticks_are_running_sums) {
    std::string path = temp("ticks");
    write_file(path, uniform_plan(10, {1}, 0), true, false);
    reader r(path);
    mp4_track *t = r.open("h264");
    ASSERT_NE(t, nullptr);
    mp4_sample s{};
    ASSERT_EQ(mp4_file_read_sample(t, &s), 0);
    // A tick read in sequence is the end of the sample, so the first one is 40 and not 0.
    EXPECT_EQ(s.tick, 40u);
    ASSERT_EQ(mp4_file_read_sample(t, &s), 0);
    EXPECT_EQ(s.tick, 80u);
    mp4_file_clear_sample(&s);
    std::remove(path.c_str());
}

TEST(read, queries_by_number_and_time) {
    std::string path = temp("query");
    write_file(path, uniform_plan(90, {1, 31, 61}, 0), true, false);
    reader r(path);
    mp4_track *t = r.open("h264");
    ASSERT_NE(t, nullptr);
    struct row {
        int32_t type;
        uint32_t value, sample;
    };
    // Type 0 takes the number as it is. Type 1 goes back to the nearest key frame (45 to 31). Type
    // 2 keeps a key frame (31 stays 31), but otherwise goes one key frame further back than type 1
    // (70 to 31), stopping at the first. Types 3, 4 and 5 do the same from a time: 2000 and 2999
    // both lead to sample 51, which starts at 2000, so the rows pin a lookup by whole seconds.
    const row rows[] = {{0, 45, 45}, {1, 45, 31}, {2, 45, 1},  {0, 31, 31}, {1, 31, 31}, {2, 31, 31},
                        {1, 20, 1},  {2, 20, 1},  {1, 70, 61}, {2, 70, 31}, {0, 90, 90}, {1, 1, 1},
                        {3, 2999, 51}, {3, 2000, 51}, {4, 2999, 31}, {5, 2999, 1}, {3, 0, 1}};
    for (const row &x : rows) {
        mp4_sample_info info{};
        ASSERT_EQ(mp4_track_sample_query(t, x.type, x.value, &info), 0) << x.type << " " << x.value;
        EXPECT_EQ(info.sample_no, x.sample) << x.type << " " << x.value;
        // The query reports the start of a sample, 40 ms before the tick that mp4_file_read_sample
        // gives for it.
        EXPECT_EQ(info.time, 40ull * (x.sample - 1));
        EXPECT_EQ(info.is_sync, x.sample == 1 || x.sample == 31 || x.sample == 61 ? 1u : 0u);
        EXPECT_EQ(info.is_last, x.sample == 90 ? 1u : 0u);
    }
    mp4_sample_info info{};
    // Sample numbers run from 1 to 90, and both sides of that range give the same code. A time
    // past the end and an unknown type have codes of their own.
    EXPECT_EQ(mp4_track_sample_query(t, 0, 91, &info), -6);
    EXPECT_EQ(mp4_track_sample_query(t, 0, 0, &info), -6);
    EXPECT_EQ(mp4_track_sample_query(t, 3, 4000, &info), -3); // past the end
    EXPECT_EQ(mp4_track_sample_query(t, 6, 1, &info), -4);
    EXPECT_EQ(mp4_track_sample_query(t, 0, 1, nullptr), -1);
    // Offsets walk the samples in file order.
    mp4_sample_info a{}, b{};
    // Adjacent samples touch because this file has only one track; samples of a second one could
    // lie between them.
    ASSERT_EQ(mp4_track_sample_query(t, 0, 10, &a), 0);
    ASSERT_EQ(mp4_track_sample_query(t, 0, 11, &b), 0);
    EXPECT_EQ(b.offset, a.offset + a.size);
    std::remove(path.c_str());
}

TEST(read, sample_read_checks_the_buffer) {
    std::string path = temp("sample_read");
    std::vector<written> w = write_file(path, uniform_plan(5, {1}, 0), true, false);
    reader r(path);
    mp4_track *t = r.open("h264");
    ASSERT_NE(t, nullptr);
    // Sized for sample 3, which is w[2] because w counts from 0.
    bytes buf(w[2].data.size());
    mp4_sample_info info{};
    // One byte too few is refused, while the exact size on the next line is enough.
    EXPECT_EQ(mp4_track_sample_read(t, 3, static_cast<uint32_t>(buf.size() - 1), buf.data(), &info), -4);
    ASSERT_EQ(mp4_track_sample_read(t, 3, static_cast<uint32_t>(buf.size()), buf.data(), &info), 0);
    EXPECT_EQ(buf, w[2].data);
    EXPECT_EQ(info.sample_no, 3u);
    // Numbers outside 1 to 5 give two different codes here, -3 above and -1 for zero, unlike the
    // query, which answers -6 to both.
    EXPECT_EQ(mp4_track_sample_read(t, 6, static_cast<uint32_t>(buf.size()), buf.data(), &info), -3);
    EXPECT_EQ(mp4_track_sample_read(t, 0, static_cast<uint32_t>(buf.size()), buf.data(), &info), -1);
    std::remove(path.c_str());
}

// After a seek the video track reads its key frame first, the audio track
// the frame playing at that key frame's time.
TEST(read, seek_to_key_frames) {
    std::string path = temp("seek");
    write_file(path, uniform_plan(200, {1, 51, 101}, 400), true, true);
    reader r(path);
    mp4_track *v = r.open("h264");
    mp4_track *a = r.open("aac");
    ASSERT_TRUE(v && a);
    struct row {
        uint32_t target, out, video_next, audio_next; // 1-based sample numbers
    };
    // Key frames 51 and 101 start at 2000 and 4000, as do audio samples 101 and 201. A target goes
    // back to the key frame at or before it: 2500 to 2000, and 1999 all the way to 0. A target
    // past the end of the 8000 ms recording goes to the last key frame.
    const row rows[] = {{2500, 2000, 51, 101}, {0, 0, 1, 1},        {5000, 4000, 101, 201},
                        {2040, 2000, 51, 101}, {1999, 0, 1, 1},     {99999, 4000, 101, 201},
                        {4000, 4000, 101, 201}};
    for (const row &x : rows) {
        // No row expects 12345, so a seek that leaves out unwritten fails, even where the answer
        // is 0.
        uint32_t out = 12345;
        ASSERT_EQ(mp4_file_seek(r.file, x.target, &out), 0);
        EXPECT_EQ(out, x.out) << x.target;
        mp4_sample s{};
        ASSERT_EQ(mp4_file_read_sample(v, &s), 0);
        EXPECT_EQ(s.tick, 40 * x.video_next) << x.target; // end of the key frame
        EXPECT_EQ(s.key, 1);
        ASSERT_EQ(mp4_file_read_sample(a, &s), 0);
        EXPECT_EQ(s.tick, 20 * x.audio_next) << x.target;
        mp4_file_clear_sample(&s);
    }
    EXPECT_EQ(mp4_file_seek(nullptr, 0, nullptr), -1);
    std::remove(path.c_str());
}

TEST(read, track_without_stss_is_all_sync) {
    std::string path = temp("no_stss");
    write_file(path, uniform_plan(0, {}, 100), false, true);
    reader r(path);
    mp4_track *a = r.open("aac");
    ASSERT_NE(a, nullptr);
    mp4_sample_info info{};
    // Type 1 looks for the key sample at or before 37 and must find 37 itself.
    ASSERT_EQ(mp4_track_sample_query(a, 1, 37, &info), 0);
    EXPECT_EQ(info.sample_no, 37u);
    EXPECT_EQ(info.is_sync, 1u);
    uint32_t out = 0;
    // With no video to hold it to key frames, the seek lands on the start of the audio sample
    // playing at 1010, number 51, which covers 1000 to 1020.
    ASSERT_EQ(mp4_file_seek(r.file, 1010, &out), 0);
    EXPECT_EQ(out, 1000u);
    std::remove(path.c_str());
}

// Hostile files: each mutation of a valid recording is refused (at open or
// at track open) or read within bounds, never a crash or a hang.
TEST(read, hostile_files) {
    std::string good = temp("hostile_src");
    write_file(good, uniform_plan(30, {1, 11, 21}, 40), true, true);
    const bytes base = read_file(good);
    // Overwrites four bytes in place, most significant first, so the file keeps its length and
    // every other offset.
    auto patch32 = [](bytes &f, uint64_t at, uint32_t v) {
        f[at] = static_cast<uint8_t>(v >> 24);
        f[at + 1] = static_cast<uint8_t>(v >> 16);
        f[at + 2] = static_cast<uint8_t>(v >> 8);
        f[at + 3] = static_cast<uint8_t>(v);
    };
    // Looks the box up in base, not in the copy being spoiled, so a row's first patch cannot
    // mislead the lookup for its next one. The path must exist in base, since the result is used
    // unchecked. off counts from the box header, not from its payload.
    auto at = [&](const char *path, uint64_t off) { return find(base, path)->offset + off; };
    // How far the reader gets: no file, no video track, a negative code while reading, or all 30
    // samples read.
    enum class expect { open_fails, track_fails, reads_fail, opens };
    struct row {
        const char *name;
        std::function<void(bytes &)> spoil;
        expect result;
    };
    // Offset 12, after the 8-byte header and the version word, is the entry count of stts, stsc
    // and stco, with entries from 16. In stsz the fixed size comes first, so its count is at 16.
    // Offset 20 is the second entry of stss, which is 11 before the patch, and the time scale of a
    // version 0 mdhd. A path with plain "trak" means the first track, the video that the loop
    // opens.
    const std::vector<row> rows = {
        {"moov size 0", [&](bytes &f) { patch32(f, at("moov", 0), 0); }, expect::open_fails},
        {"moov size 7", [&](bytes &f) { patch32(f, at("moov", 0), 7); }, expect::open_fails},
        {"moov past the file", [&](bytes &f) { patch32(f, at("moov", 0), 0x7FFFFFFF); }, expect::open_fails},
        {"moov 64-bit size below 16",
         [&](bytes &f) {
             // A size of 1 announces a 64-bit size in bytes 8 to 15. The 9 put there is smaller
             // than the 16-byte header of that form.
             patch32(f, at("moov", 0), 1);
             patch32(f, at("moov", 8), 0);
             patch32(f, at("moov", 12), 9);
         },
         expect::open_fails},
        {"child past moov", [&](bytes &f) { patch32(f, at("moov/mvhd", 0), 0x00FFFFFF); }, expect::open_fails},
        {"mdat 64-bit size below 16",
         [&](bytes &f) {
             // The same damage as for moov, but samples are located by the file offsets in stco,
             // so all 30 must still be read. The loop counts samples without comparing their
             // bytes, so overwriting the start of the media would not matter.
             patch32(f, at("mdat", 0), 1);
             patch32(f, at("mdat", 8), 0);
             patch32(f, at("mdat", 12), 9);
         },
         expect::opens},
        {"stsz count too large", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stsz", 16), 0x10000000); },
         expect::track_fails},
        {"stts count too large", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stts", 12), 0x20000000); },
         expect::track_fails},
        {"stco count too large", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stco", 12), 0x40000000); },
         expect::track_fails},
        {"stsc starts at chunk 0", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stsc", 16), 0); },
         expect::track_fails},
        {"stsc no samples per chunk", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stsc", 20), 0); },
         expect::track_fails},
        {"stsc too few chunks", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stco", 12), 3); },
         expect::track_fails},
        {"stss beyond the samples", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stss", 20), 999); },
         expect::track_fails},
        {"stss not increasing", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stss", 20), 1); },
         expect::track_fails},
        {"mdhd time scale 0", [&](bytes &f) { patch32(f, at("moov/trak/mdia/mdhd", 20), 0); }, expect::track_fails},
        {"stts times too few", [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stts", 16), 1); },
         expect::track_fails},
        {"stts run longer than any time",
         [&](bytes &f) {
             // Count times delta is 2^64 - 2^33 + 1, which still fits an unsigned 64-bit integer
             // but not a signed one.
             patch32(f, at("moov/trak/mdia/minf/stbl/stts", 16), 0xFFFFFFFF);
             patch32(f, at("moov/trak/mdia/minf/stbl/stts", 20), 0xFFFFFFFF);
         },
         expect::track_fails},
        {"chunk past the end of the file",
         [&](bytes &f) { patch32(f, at("moov/trak/mdia/minf/stbl/stco", 16), 0xFFFFFF00); }, expect::reads_fail},
        {"avcC set longer than its box",
         [&](bytes &f) { f[at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 14)] = 0xFF; }, expect::open_fails},
        {"esds length beyond its box",
         [&](bytes &f) { f[at("moov/trak:1/mdia/minf/stbl/stsd/mp4a/esds", 13)] = 0x7F; }, expect::open_fails},
        {"unknown box types are skipped",
         [&](bytes &f) {
             // Only the types change; the sizes stay, so a reader can step over both boxes.
             // Without its stss the track counts as all sync.
             std::memcpy(&f[at("skip", 4)], "uuid", 4);
             std::memcpy(&f[at("moov/trak/mdia/minf/stbl/stss", 4)], "sgpd", 4);
         },
         expect::opens},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.name);
        bytes f = base;
        x.spoil(f);
        // Each row saves to the same path. Rows that leave the loop body early do not remove the
        // file; the next row overwrites it, and the last row, which reads to the end, removes it.
        std::string path = temp("hostile");
        save(path, f);
        orvex_test::log_capture cap; // keeps the expected errors off the console
        reader r(path);
        if (x.result == expect::open_fails) {
            EXPECT_EQ(r.file, nullptr);
            continue;
        }
        ASSERT_NE(r.file, nullptr);
        // Only the video track is opened, so a row meant to fail here has to damage the first
        // trak.
        mp4_track *t = r.open("h264");
        if (x.result == expect::track_fails) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        mp4_sample s{};
        int32_t ret;
        int n = 0;
        while ((ret = mp4_file_read_sample(t, &s)) == 0) ++n;
        mp4_file_clear_sample(&s);
        if (x.result == expect::reads_fail) {
            // Any negative code will do, and the number of samples read before it is left open.
            EXPECT_LT(ret, 0);
        } else {
            EXPECT_EQ(ret, 1);
            EXPECT_EQ(n, 30) << "samples read";
        }
        std::remove(path.c_str());
    }
    std::remove(good.c_str());
}

// The recording at path with the mvhd (or a track's mdhd) turned into a
// version 1 box holding timescale and duration. The skip box after moov
// gives up the 12 bytes, so the media stays in place.
bytes with_v1_header(const bytes &base, const std::string &box_path, uint32_t timescale, uint64_t duration) {
    auto b = find(base, box_path);
    auto skip = find(base, "skip");
    // A fatal assertion cannot be used in a function that returns a value, so a failed check is
    // recorded here and base is returned unchanged. The skip box needs its 8-byte header plus the
    // 12 bytes to give up.
    EXPECT_TRUE(b && skip && skip->size >= 20);
    if (!b || !skip) return base;
    // Version 1 widens the creation time, the modification time and the duration from 4 to 8 bytes
    // each, hence 12 more. The two times stay zero.
    bytes v1(b->size + 12, 0);
    // Only the lowest size byte is written, so the new box must stay under 256 bytes; an mvhd
    // comes to 120 and an mdhd to 44.
    v1[3] = static_cast<uint8_t>(v1.size());
    std::memcpy(&v1[4], b->type.data(), 4);
    v1[8] = 1;
    auto put = [&v1](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) v1[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    };
    // The time scale follows the header (8), the version word (4) and two 8-byte times, at 28; the
    // duration fills 32 to 39.
    put(28, timescale, 4);
    put(32, duration, 8);
    // In version 0 the duration ends 20 bytes into the body: version word 4, times 8, time scale
    // 4, duration 4.
    std::copy(base.begin() + static_cast<std::ptrdiff_t>(b->body() + 20), base.begin() + static_cast<std::ptrdiff_t>(b->offset + b->size),
              v1.begin() + 40); // the fields after the duration
    bytes f(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(b->offset));
    f.insert(f.end(), v1.begin(), v1.end());
    f.insert(f.end(), base.begin() + static_cast<std::ptrdiff_t>(b->offset + b->size),
             base.begin() + static_cast<std::ptrdiff_t>(skip->offset + 8));
    // Leaves out the first 12 payload bytes of skip. Everything after them is back at its old
    // offset, so the chunk offsets in the tables still hold.
    f.insert(f.end(), base.begin() + static_cast<std::ptrdiff_t>(skip->offset + 20), base.end());
    // Adds to a 32-bit size in place. A negative amount works through unsigned wrap-around.
    auto grow = [&f](uint64_t at, int64_t by) {
        uint32_t v = u32(&f[at]) + static_cast<uint32_t>(by);
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // The skip header itself has moved 12 bytes down, so its size field is now at the old offset
    // plus 12.
    grow(skip->offset + 12, -12);
    // Visits each proper prefix of the path: for "moov/trak/mdia/mdhd" that is moov, moov/trak and
    // moov/trak/mdia. The box itself already has its new size.
    for (size_t slash = box_path.find('/'); slash != std::string::npos; slash = box_path.find('/', slash + 1))
        grow(find(base, box_path.substr(0, slash))->offset, 12); // the boxes above come before it
    return f;
}

// Durations are computed in integers: exact, and saturated where the
// file's values do not fit the result.
TEST(read, durations_of_hostile_headers) {
    std::string good = temp("duration_src");
    write_file(good, uniform_plan(10, {1}, 0), true, false);
    const bytes base = read_file(good);
    struct row {
        uint32_t timescale;
        uint64_t duration;
        int64_t movie_ms;     // mp4_file_get_duration
        uint64_t track_ms;    // mp4_file_get_info
    };
    // The result is duration * 1000 / timescale, rounded down: 10 / 7 s gives 1428. UINT64_MAX at
    // 1000 fits the unsigned track value exactly and saturates only the signed movie value. 2^53 +
    // 1 would lose its last bit in a double, and 0xFFFFFFFF * 1000 would overflow 32 bits.
    const row rows[] = {
        {1, UINT64_MAX, INT64_MAX, UINT64_MAX},
        {1000, UINT64_MAX, INT64_MAX, UINT64_MAX},
        {3, uint64_t{1} << 62, INT64_MAX, UINT64_MAX},
        {1000, (uint64_t{1} << 53) + 1, (int64_t{1} << 53) + 1, (uint64_t{1} << 53) + 1},
        {90000, 0xFFFFFFFFull, 47721858, 47721858},
        {7, 10, 1428, 1428},
    };
    std::string path = temp("duration");
    for (const row &x : rows) {
        SCOPED_TRACE(std::to_string(x.timescale) + " " + std::to_string(x.duration));
        // The inner call converts the mvhd and the outer one finds the mdhd in its result. Each
        // takes 12 bytes from skip, 24 in all.
        save(path, with_v1_header(with_v1_header(base, "moov/mvhd", x.timescale, x.duration), "moov/trak/mdia/mdhd",
                                  x.timescale, x.duration));
        reader r(path);
        ASSERT_NE(r.file, nullptr);
        EXPECT_EQ(mp4_file_get_duration(r.file), x.movie_ms);
        ASSERT_NE(r.open("h264"), nullptr);
        mp4_file_info info{};
        ASSERT_EQ(mp4_file_get_info(r.file, &info), 0);
        EXPECT_EQ(info.duration_ms, x.track_ms);
        EXPECT_EQ(info.sample_count, 10u);
    }
    std::remove(path.c_str());
    std::remove(good.c_str());
}

TEST(read, fixed_sample_size_is_honoured) {
    std::string path = temp("fixed");
    std::vector<plan_item> plan;
    // All samples have the same length, so one fixed size can describe them.
    for (uint32_t i = 0; i < 12; ++i) plan.push_back({false, 64, false, 20 * (i + 1)});
    std::vector<written> w = write_file(path, plan, false, true);
    bytes f = read_file(path);
    auto stsz = find(f, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_TRUE(stsz);
    // The fixed size is the word at 12 to 15, zero while the table is in use, so setting its low
    // byte is enough. The count at 16 stays 12.
    f[stsz->offset + 15] = 64; // sample_size 64: the table after it no longer counts
    // Spoils the per-sample sizes: a reader that still used them would take each sample to be
    // 0xEEEEEEEE bytes long.
    std::memset(&f[stsz->offset + 20], 0xEE, stsz->size - 20);
    save(path, f);
    reader r(path);
    mp4_track *t = r.open("aac");
    ASSERT_NE(t, nullptr);
    mp4_sample s{};
    for (const written &x : w) {
        ASSERT_EQ(mp4_file_read_sample(t, &s), 0);
        EXPECT_EQ(bytes(s.data, s.data + s.len), x.data);
    }
    mp4_file_clear_sample(&s);
    std::remove(path.c_str());
}

TEST(read, bad_arguments) {
    orvex_test::log_capture cap;
    EXPECT_EQ(mp4_file_create("/nonexistent/x.mp4", "rb", 2), nullptr);
    EXPECT_EQ(mp4_file_open_track(nullptr, "aac", 3), nullptr);
    mp4_sample s{};
    // The code for a null handle differs by function: -3 here, -1 for the info and the duration.
    EXPECT_EQ(mp4_file_read_sample(nullptr, &s), -3);
    mp4_file_info info{};
    EXPECT_EQ(mp4_file_get_info(nullptr, &info), -1);
    EXPECT_EQ(mp4_file_get_duration(nullptr), -1);
    std::string path = temp("not_mp4");
    // Read as a box header, these bytes give a size of 0x41414141, far more than the 100 bytes
    // present.
    save(path, bytes(100, 0x41));
    EXPECT_EQ(mp4_file_create(path.c_str(), "rb", 2), nullptr);
    // An empty file has no box header at all and must be refused too.
    save(path, {});
    EXPECT_EQ(mp4_file_create(path.c_str(), "rb", 2), nullptr);
    std::remove(path.c_str());
}

} // namespace
