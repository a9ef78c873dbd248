// The fragmented writer's entries on small recordings: boundaries, memory
// output against the file, refusals; the reader on damaged fragments.
#include <gtest/gtest.h>

#include <unistd.h>

#include "boxfile.h"
#include "frag_kit.h"
#include "mp4_bytes.h"
#include "write_helpers.h"

namespace {

using namespace boxtest;

// The process id in the name keeps test processes that run side by side from writing over each
// other's files. Within one process the caller's name has to be unique.
std::string tmp_path(const std::string &name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name + ".mp4";
}

// 90 kHz video at 25 fps, a key frame every 10, B-frame-like offsets; AAC
// at 48 kHz.
std::vector<frag_track_in> small_tracks(size_t frames = 50) {
    frag_track_in v;
    v.kind = "h264";
    v.sps = test_sps();
    v.pps = test_pps();
    v.time_scale = 90000;
    // Sizes run from 40 to 118 bytes and each payload is made from its index, so a swapped or
    // shifted sample shows in a comparison. Offsets are never negative, because the writer refuses
    // those. In frame units, samples 2 and 3 decode at 2 and 3 but show at 4 and 3, which gives
    // the reordering.
    for (size_t i = 0; i < frames; ++i)
        v.samples.push_back({marked(static_cast<uint32_t>(40 + i % 7 * 13), static_cast<uint32_t>(i)), i % 10 == 0,
                             i * 3600, i % 10 == 0 ? 3600 : static_cast<int32_t>((i % 3) * 3600), 3600});
    frag_track_in a;
    a.kind = "aac";
    a.asc = {0x11, 0x90};
    a.time_scale = 48000;
    // Whole-number division from left to right cuts the video length to full seconds first. 50
    // frames give 180000 / 90000 = 2 s and 96000 / 1024 = 93 audio frames; 30 frames give 1 s and
    // 46; 12 frames give 0 s and no audio at all. Tests that count audio samples rely on this
    // rounding.
    for (size_t i = 0; i < frames * 3600 / 90000 * 48000 / 1024; ++i)
        a.samples.push_back({marked(static_cast<uint32_t>(20 + i % 5), static_cast<uint32_t>(1000 + i)), true,
                             i * 1024, 0, 1024});
    return {v, a};
}

// Top-level boxes of a type.
std::vector<box> find_all(const bytes &f, const std::string &type) {
    std::vector<box> out;
    for (const box &b : children(f, 0, f.size()))
        if (b.type == type) out.push_back(b);
    return out;
}

// Records the same samples twice, into a file and into memory, and requires the joined segments to
// equal the file byte for byte. Along the way it checks that each segment describes its own place,
// length and time correctly.
TEST(frag_write, memory_segments_are_the_file) {
    const auto tracks = small_tracks();
    const std::string path = tmp_path("frag_mem_vs_file");
    mp4_frag_param p{MP4_FRAG_AT_KEY | MP4_FRAG_SIDX, 0};
    mp4_frag *fw = mp4_frag_create(path.c_str(), &p);
    ASSERT_NE(fw, nullptr);
    ASSERT_EQ(frag_write(fw, tracks), 0);
    // No finish call comes before this: destroying a file writer also completes the file, last
    // fragment and index included.
    ASSERT_EQ(mp4_frag_destroy(fw), 0);

    // Only the memory writer has to ask for the closing index. The file has one without the flag,
    // so the two outputs would differ at the end if this were left out.
    p.flags |= MP4_FRAG_MFRA;
    mp4_frag *mw = mp4_frag_create(nullptr, &p);
    ASSERT_NE(mw, nullptr);
    ASSERT_EQ(frag_write(mw, tracks), 0);
    // Finish closes the last open fragment and queues the index, so it has to run before the
    // segments are taken, and they must be taken before the writer is destroyed.
    ASSERT_EQ(mp4_frag_finish(mw), 0);
    const auto segs = take_segments(mw);
    ASSERT_EQ(mp4_frag_destroy(mw), 0);

    ASSERT_GE(segs.size(), 7u); // init, 5 fragments, mfra
    bytes joined;
    uint32_t seq = 0;
    uint64_t next_ms = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        const mp4_frag_segment &s = segs[i].first;
        // A segment's offset counts from the start of the whole recording, so it must equal the
        // bytes joined so far.
        EXPECT_EQ(s.offset, joined.size()) << i;
        EXPECT_EQ(s.len, segs[i].second.size()) << i;
        const uint32_t kind = i == 0 ? MP4_FRAG_SEG_INIT : i + 1 == segs.size() ? MP4_FRAG_SEG_INDEX : MP4_FRAG_SEG_MEDIA;
        EXPECT_EQ(s.kind, kind) << i;
        if (kind == MP4_FRAG_SEG_MEDIA) {
            EXPECT_EQ(s.sequence, ++seq);
            EXPECT_EQ(s.key, 1);
            // Times start from 0 although the first picture has a composition offset of 40 ms.
            EXPECT_EQ(s.start_ms, next_ms) << i; // 400 ms each: 10 frames of 40 ms
            EXPECT_EQ(s.duration_ms, 400u) << i;
            next_ms += s.duration_ms;
        }
        joined.insert(joined.end(), segs[i].second.begin(), segs[i].second.end());
    }
    bytes file = read_file(path);
    // Both sides get the same masking, so the fields mask_times blanks out are not compared while
    // everything else is.
    mask_times(file);
    mask_times(joined);
    EXPECT_EQ(joined, file);
    std::remove(path.c_str());
}

// Checks where fragments are cut, through the durations of the media segments. Video frames last
// 40 ms and key frames come every 400 ms, for 2000 ms in total, so the durations of each case add
// up to 2000.
TEST(frag_write, boundaries) {
    struct {
        const char *name;
        uint32_t flags, fragment_ms;
        bool flush_at_17;
        std::vector<uint64_t> durations_ms; // of the media segments
    } cases[] = {
        {"key frames", MP4_FRAG_AT_KEY, 0, false, {400, 400, 400, 400, 400}},
        {"every 600 ms", 0, 600, false, {600, 600, 600, 200}},
        {"key frames after 600 ms", MP4_FRAG_AT_KEY, 600, false, {800, 800, 400}},
        {"on request only", 0, 0, true, {680, 1320}},
        {"key frames and a request", MP4_FRAG_AT_KEY, 0, true, {400, 280, 120, 400, 400, 400}},
    };
    const auto tracks = small_tracks();
    for (const auto &c : cases) {
        mp4_frag_param p{c.flags, c.fragment_ms};
        mp4_frag *w = mp4_frag_create(nullptr, &p);
        ASSERT_NE(w, nullptr);
        size_t video = 0;
        ASSERT_EQ(frag_write(w, tracks,
                             [&](mp4_frag *fw, size_t i) {
                                 // The callback gets only a position in the write order, so the
                                 // order is worked out again to learn the track; it depends on the
                                 // tracks alone and comes out the same. The track test stands
                                 // first so that audio samples do not advance the count, and the
                                 // count equals 17 just once per case.
                                 if (interleave(tracks)[i].track == 0 && ++video == 17 && c.flush_at_17) {
                                     EXPECT_EQ(mp4_frag_flush(fw), 0);
                                 }
                             }),
                  0);
        ASSERT_EQ(mp4_frag_finish(w), 0);
        std::vector<uint64_t> got;
        // Segments stay queued until they are taken, so they can all be collected after the
        // recording has ended.
        for (const auto &s : take_segments(w))
            if (s.first.kind == MP4_FRAG_SEG_MEDIA) got.push_back(s.first.duration_ms);
        EXPECT_EQ(got, c.durations_ms) << c.name;
        mp4_frag_destroy(w);
    }
}

// Walks one memory writer through its whole life, so the order of the calls matters: tracks,
// samples, first fragment, taking segments, finish. Each stage is tried with calls that are not
// allowed there.
TEST(frag_write, refusals) {
    // With 12 frames the audio track has no samples; only its configuration is used here.
    const auto tracks = small_tracks(12);
    mp4_frag *w = mp4_frag_create(nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    const int32_t v = frag_add_track(w, tracks[0]);
    const int32_t a = frag_add_track(w, tracks[1]);
    ASSERT_EQ(v, 1);
    ASSERT_EQ(a, 2);
    EXPECT_LT(frag_add_track(w, tracks[0]), 0) << "a second video track";
    bytes d = marked(64, 1);
    // The length is given apart from the buffer so that a case can pass a short one; it must not
    // exceed the 64 bytes of d.
    auto put = [&](int32_t track, uint32_t len, int key, uint64_t dts, int32_t cto) {
        mp4_sample_time s{len, d.data(), key, dts, cto, 0};
        return mp4_frag_write_sample(w, track, &s);
    };
    // Success here does not mean the sample was kept: video before the first key frame is dropped
    // without an error.
    EXPECT_EQ(put(v, 64, 0, 0, 0), 0) << "dropped before the first key frame";
    EXPECT_EQ(put(v, 64, 1, 100, 0), 0);
    // Each case breaks one rule against the last accepted sample, at time 100. The gap case is
    // exactly 2^32 ticks, one more than a 32-bit duration can hold. A refused sample must not move
    // the last time: if 50 had been taken over, the next case at 100 would pass. Track numbers
    // start at 1, so 0 and 3 lie just outside the two that exist.
    struct {
        const char *name;
        int32_t track;
        uint32_t len;
        uint64_t dts;
        int32_t cto;
        int32_t want;
    } cases[] = {
        {"time going back", v, 64, 50, 0, MP4_ERR_ARG},
        {"same time", v, 64, 100, 0, MP4_ERR_ARG},
        {"gap past 32 bits", v, 64, 100 + (uint64_t{1} << 32), 0, MP4_ERR_ARG},
        {"negative offset", v, 64, 200, -1, MP4_ERR_ARG},
        {"offset on audio", a, 64, 0, 5, MP4_ERR_ARG},
        {"4 bytes", v, 4, 300, 0, MP4_ERR_ARG},
        {"track 0", 0, 64, 300, 0, MP4_ERR_ARG},
        {"track 3", 3, 64, 300, 0, MP4_ERR_ARG},
    };
    for (const auto &c : cases) EXPECT_EQ(put(c.track, c.len, 1, c.dts, c.cto), c.want) << c.name;
    mp4_sample_time null_data{64, nullptr, 1, 400, 0, 0};
    EXPECT_EQ(mp4_frag_write_sample(w, v, &null_data), MP4_ERR_ARG);
    EXPECT_EQ(mp4_frag_write_sample(w, v, nullptr), MP4_ERR_ARG);
    // The first flush also puts out the init segment, whose moov lists the tracks, so no track can
    // be added from here on.
    EXPECT_EQ(mp4_frag_flush(w), 0);
    EXPECT_EQ(frag_add_track(w, tracks[1]), MP4_ERR_STATE) << "a track after the first fragment";

    mp4_frag_segment seg{};
    // A call without a buffer reports the kind and length of the next segment and leaves it
    // queued. This is how a caller learns the size to allocate.
    EXPECT_EQ(mp4_frag_next_segment(w, &seg, nullptr, 0), MP4_ERR_SMALL);
    EXPECT_EQ(seg.kind, uint32_t{MP4_FRAG_SEG_INIT});
    // One byte too few must be refused in the same way, without losing the segment; only the call
    // with enough room removes it, after which the media segment is next.
    bytes buf(seg.len - 1);
    EXPECT_EQ(mp4_frag_next_segment(w, &seg, buf.data(), static_cast<uint32_t>(buf.size())), MP4_ERR_SMALL);
    buf.resize(seg.len);
    EXPECT_EQ(mp4_frag_next_segment(w, &seg, buf.data(), static_cast<uint32_t>(buf.size())), 0) << "still waiting";
    EXPECT_EQ(bytes(buf.begin() + 4, buf.begin() + 8), bytes({'f', 't', 'y', 'p'}));
    EXPECT_EQ(mp4_frag_next_segment(w, &seg, nullptr, 0), MP4_ERR_SMALL);
    EXPECT_EQ(seg.kind, uint32_t{MP4_FRAG_SEG_MEDIA});
    EXPECT_EQ(mp4_frag_finish(w), 0);
    EXPECT_EQ(mp4_frag_finish(w), 0) << "runs once";
    EXPECT_EQ(put(v, 64, 1, 1000, 0), MP4_ERR_STATE);
    EXPECT_EQ(mp4_frag_destroy(w), 0);

    EXPECT_EQ(mp4_frag_next_segment(nullptr, &seg, nullptr, 0), MP4_ERR_ARG);
    EXPECT_EQ(mp4_frag_flush(nullptr), MP4_ERR_ARG);
    EXPECT_EQ(mp4_frag_destroy(nullptr), MP4_ERR_ARG);
    const std::string path = tmp_path("frag_file_segments");
    mp4_frag *fw = mp4_frag_create(path.c_str(), nullptr);
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(mp4_frag_next_segment(fw, &seg, nullptr, 0), MP4_ERR_ARG) << "a file writer has no segments to take";
    EXPECT_EQ(mp4_frag_destroy(fw), 0);
    std::remove(path.c_str());
    // The file is opened at creation, so an unusable path shows up as a null writer and not at the
    // first write.
    EXPECT_EQ(mp4_frag_create("/nonexistent-dir/x.mp4", nullptr), nullptr);
}

// A small fragmented file, written once.
const bytes &good_file(std::string *path_out = nullptr) {
    static const std::string path = tmp_path("frag_hostile_src");
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. The file itself is deleted once its bytes are in memory. 30 frames give three
    // fragments of 10 video samples.
    static const bytes b = [] {
        mp4_frag_param p{MP4_FRAG_AT_KEY, 0};
        mp4_frag *w = mp4_frag_create(path.c_str(), &p);
        frag_write(w, small_tracks(30));
        mp4_frag_destroy(w);
        bytes f = read_file(path);
        std::remove(path.c_str());
        return f;
    }();
    if (path_out) *path_out = path;
    return b;
}

// Opens and reads every track of f; the samples read per track, -1 when
// the file does not open.
std::vector<int> read_all(const bytes &f, int32_t *end_code = nullptr) {
    const std::string path = tmp_path("frag_hostile");
    {
        std::FILE *o = std::fopen(path.c_str(), "wb");
        std::fwrite(f.data(), 1, f.size(), o);
        std::fclose(o);
    }
    std::vector<int> out;
    mp4_file *m = mp4_file_create(path.c_str(), "rb", 2);
    if (!m) {
        std::remove(path.c_str());
        // One element instead of one per track, so a caller can tell a file that does not open
        // from one whose tracks fail.
        return {-1};
    }
    for (const char *kind : {"h264", "aac"}) {
        mp4_track *t = mp4_file_open_track(m, kind, static_cast<uint32_t>(std::strlen(kind)));
        int n = 0;
        mp4_sample s{};
        // Starts as the code for a normal end, which is what is reported when the track does not
        // open.
        int32_t r = 1;
        while (t && (r = mp4_file_read_sample(t, &s)) == 0) ++n;
        mp4_file_clear_sample(&s);
        // Overwritten for each track, so the caller gets the code of the last one, the audio.
        if (end_code) *end_code = r;
        uint32_t out_ms = 0;
        // The results of this seek and of the info and duration calls below are ignored: on a
        // damaged file they only have to return.
        mp4_file_seek(m, 500, &out_ms);
        out.push_back(t ? n : -1);
    }
    mp4_file_info info{};
    mp4_file_get_info(m, &info);
    mp4_file_get_duration(m);
    mp4_file_destroy(m);
    std::remove(path.c_str());
    return out;
}

TEST(frag_read, hostile_fragments_end_the_index_there) {
    const bytes &good = good_file();
    const auto whole = read_all(good);
    ASSERT_EQ(whole, (std::vector<int>{30, 46}));
    // The second moof of the file is damaged; the first one's samples stay.
    const auto moofs = find_all(good, "moof");
    ASSERT_GE(moofs.size(), 3u);
    // The second fragment is chosen so that there are good samples before the damage and the
    // reader can be seen to keep them.
    const box second = moofs[1];
    const auto trafs = children(good, second.body(), second.offset + second.size);
    // Index 0 is the moof's mfhd, so the first traf is at 1.
    const box traf = trafs.at(1);
    const auto parts = children(good, traf.body(), traf.offset + traf.size);
    // Relies on the order in which the writer puts these boxes. Each body starts with a version
    // byte and three flag bytes, so the fields proper begin at body + 4. In the trun these are the
    // sample count, the data offset at + 8, and from + 12 the first sample's own fields, with its
    // size at + 16.
    const box tfhd = parts.at(0), tfdt = parts.at(1), trun = parts.at(2);
    struct patch {
        const char *name;
        uint64_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"trun counts 2^32-1 samples", trun.body() + 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"trun counts one sample more than it has", trun.body() + 7, {static_cast<uint8_t>(good[trun.body() + 7] + 1)}},
        {"trun data offset before the file", trun.body() + 8, {0x80, 0, 0, 0}},
        {"trun data offset past the file", trun.body() + 8, {0x7F, 0xFF, 0xFF, 0xFF}},
        {"sample size 2^32-1", trun.body() + 16, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"sample of 0 bytes", trun.body() + 16, {0, 0, 0, 0}},
        {"trun flags without the per-sample fields", trun.body() + 1, {0, 0, 1}},
        {"tfhd flags claim fields it lacks", tfhd.body() + 1, {0, 0, 0x3B}},
        {"tfhd of another track", tfhd.body() + 4, {0, 0, 0, 9}},
        {"tfdt of version 2", tfdt.body(), {2}},
        {"tfdt at 2^63", tfdt.body() + 4, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"traf larger than the moof", traf.offset, {0x7F, 0, 0, 0}},
        {"trun larger than the traf", trun.offset, {0x7F, 0, 0, 0}},
        {"moof of 2^32-1 bytes", second.offset, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"moof of 7 bytes", second.offset, {0, 0, 0, 7}},
        {"moof of 64-bit size 2^64-1", second.offset, {0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        // Each case starts from an undamaged copy, so the patches do not add up.
        bytes f = good;
        ASSERT_LE(c.at + c.bytes.size(), f.size()) << c.name;
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + static_cast<long>(c.at));
        const auto got = read_all(f);
        ASSERT_EQ(got.size(), 2u) << c.name;
        // Never more than the file holds, and the first fragment is kept
        // by everything that leaves the moov alone.
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_LE(got[k], whole[k]) << c.name;
            EXPECT_GE(got[k], 1) << c.name;
        }
    }
    // Cut after the first moof's header: nothing of it is read, then the
    // truncation is reported.
    int32_t end = 0;
    // 12 bytes keep the box header and the first 4 bytes of its body. The moov before it is whole,
    // so both tracks open, but they have no samples.
    bytes cut(good.begin(), good.begin() + static_cast<long>(moofs[0].offset + 12));
    EXPECT_EQ(read_all(cut, &end), (std::vector<int>{0, 0}));
    EXPECT_EQ(end, MP4_ERR_TRUNCATED);
}

} // namespace

namespace {

// The reading entries over fragments: durations, counts, seeking by time
// and lookups, for a file whose audio starts 1 s after its video.
TEST(frag_read, info_duration_seek_and_lookups) {
    auto tracks = small_tracks(50); // 2 s of video, a key frame every 400 ms
    // Moves the audio by 48000 ticks, 1 s at its own rate. The first two fragments, up to 800 ms,
    // then hold no audio samples, and the reader has to take the start from the fragment times
    // instead of counting from 0.
    for (timed_sample &s : tracks[1].samples) s.dts += 48000;
    const std::string path = tmp_path("frag_entries");
    mp4_frag_param p{MP4_FRAG_AT_KEY, 0};
    mp4_frag *w = mp4_frag_create(path.c_str(), &p);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(frag_write(w, tracks), 0);
    ASSERT_EQ(mp4_frag_destroy(w), 0);

    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(f, nullptr);
    mp4_track *v = mp4_file_open_track(f, "h264", 4);
    mp4_track *a = mp4_file_open_track(f, "aac", 3);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    mp4_file_info info{};
    ASSERT_EQ(mp4_file_get_info(f, &info), 0);
    // The file info describes the video alone, while the file duration takes the longer track: the
    // audio ends at (48000 + 93 * 1024) / 48000 s, or 2984 ms.
    EXPECT_EQ(info.sample_count, 50u);
    EXPECT_EQ(info.duration_ms, 2000u);
    const uint64_t audio_end_ms = (48000 + tracks[1].samples.size() * 1024) * 1000 / 48000;
    EXPECT_EQ(mp4_file_get_duration(f), static_cast<int64_t>(std::max<uint64_t>(2000, audio_end_ms)));

    // Sample 25 plays at 960 ms; its key frame is sample 21, at 800 ms.
    mp4_sample_info si{};
    // The second argument picks the lookup: 0 goes by sample number, 3 by time, and 4 by time but
    // back to the key frame.
    ASSERT_EQ(mp4_track_sample_query(v, 4, 1000, &si), 0); // whole seconds: 1000 ms
    EXPECT_EQ(si.sample_no, 21u);
    EXPECT_EQ(si.time_ms, 800u);
    // The audio's first sample is at its tfdt, 1 s.
    ASSERT_EQ(mp4_track_sample_query(a, 0, 1, &si), 0);
    EXPECT_EQ(si.time, 48000u);
    EXPECT_EQ(si.time_ms, 1000u);
    // 1000 ms is exactly where the audio starts, so the lookup must give the first sample.
    ASSERT_EQ(mp4_track_sample_query(a, 3, 1000, &si), 0);
    EXPECT_EQ(si.sample_no, 1u);

    uint32_t at = 0;
    // One seek moves both tracks, the video to a key frame and the audio to match it. Key frames
    // lie at 1200 and 1600 ms, so 1500 goes back to 1200, which is sample index 1200 / 40 = 30.
    ASSERT_EQ(mp4_file_seek(f, 1500, &at), 0);
    EXPECT_EQ(at, 1200u); // the key frame at or before 1.5 s
    mp4_sample s{};
    ASSERT_EQ(mp4_file_read_sample(v, &s), 0);
    EXPECT_EQ(bytes(s.data, s.data + s.len), tracks[0].samples[30].data);
    EXPECT_EQ(s.key, 1);
    // Audio goes on at the frame playing then: 1.2 s is 0.2 s into it.
    ASSERT_EQ(mp4_file_read_sample(a, &s), 0);
    // 0.2 s is 9600 ticks, and 9600 / 1024 = 9.4, so the frame with index 9 is the one playing.
    // The same sample struct serves both reads, which is why the video bytes are compared before
    // this one.
    EXPECT_EQ(bytes(s.data, s.data + s.len), tracks[1].samples[9].data);
    mp4_file_clear_sample(&s);
    mp4_file_destroy(f);
    std::remove(path.c_str());
}

} // namespace
