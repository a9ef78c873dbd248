// The media buffer: samples reach the file a buffer at a time (samples
// larger than the buffer on their own), and a write that fails leaves the
// recording as it was at the last buffer written: the file finished after
// it is the file a recorder would have made with only those samples.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "boxfile.h"
#include "fail_writes.h"
#include "log_capture.h"
#include "mp4_bytes.h"
#include "mp4_file.h"
#include "write_helpers.h"

namespace {

using namespace boxtest;

struct step {
    bool video;
    uint32_t size;
    bool key;
    uint32_t tick;     // milliseconds entry
    uint64_t time;     // exact entry: decoding time in the track's scale
    int32_t offset;    // exact entry: composition offset
};

constexpr uint32_t k_big = k_mp4_media_buf + k_mp4_media_buf / 3; // larger than the buffer

// Video of 2 to 200 KB (every 13th larger than the buffer, not the last, a key frame
// every 10) interleaved with 400-byte audio frames by time.
const std::vector<step> &plan() {
    static const std::vector<step> p = [] {
        std::vector<step> out;
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (uint32_t vi = 0, ai = 0; vi < 40 || ai < 60;) {
            const uint32_t vt = 1000 + 33 * vi, at = 1000 + 21 * ai;
            if (vi < 40 && (ai >= 60 || vt <= at)) {
                uint32_t size = vi % 13 == 5 ? k_big : 2000 + (next() >> 8) % 200000;
                int32_t off = vi % 4 == 1 ? 0 : 6000;
                out.push_back({true, size, vi % 10 == 0, vt, uint64_t{vi} * 3000, off});
                ++vi;
            } else {
                out.push_back({false, 380 + (next() >> 8) % 40, true, at, uint64_t{ai} * 1024, 0});
                ++ai;
            }
        }
        return out;
    }();
    return p;
}

struct outcome {
    std::vector<int32_t> results; // per step tried
    int32_t destroyed = 0;
};

// Records the steps of plan() marked in take, in order; stops at the first
// failure when stop is set. hook: the buffer's write function.
outcome record(const std::string &path, bool exact, const std::vector<bool> &take, bool stop, mp4__pwrite_fn hook) {
    outcome o;
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    EXPECT_NE(f, nullptr);
    if (!f) return o;
    mp4__file_set_pwrite(f, hook);
    bytes sps = test_sps(), pps = test_pps(), asc = {0x12, 0x10};
    mp4_h264_data s{&s, &s, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    mp4_h264_data p{&p, &p, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    mp4_aac_data a{&a, &a, 0, 0, 0, 2, asc.data()};
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    mp4_track *vt = exact ? mp4_file_create_track3(f, &hc, nullptr, nullptr, "h264", 4, 90000)
                          : mp4_file_create_track(f, &hc, nullptr, "h264", 4);
    mp4_track *at = exact ? mp4_file_create_track3(f, nullptr, nullptr, &ac, "aac", 3, 0)
                          : mp4_file_create_track(f, nullptr, &ac, "aac", 3);
    EXPECT_TRUE(vt && at);
    for (size_t i = 0; i < plan().size(); ++i) {
        if (!take[i]) continue;
        const step &st = plan()[i];
        bytes d = marked(st.size, static_cast<uint32_t>(i));
        int32_t ret;
        if (exact) {
            mp4_sample_time smp{st.size, d.data(), st.key ? 1 : 0, st.time, st.offset, 0};
            ret = mp4_file_write_sample_time(st.video ? vt : at, &smp);
        } else {
            mp4_sample smp{st.size, d.data(), st.key ? 1 : 0, st.tick};
            ret = mp4_file_write_sample(st.video ? vt : at, &smp);
        }
        o.results.push_back(ret);
        if (ret != 0 && stop) break;
    }
    o.destroyed = mp4_file_destroy(f);
    return o;
}

// The file with the times of writing (mvhd, tkhd, mdhd) cleared.
bytes without_times(bytes f) {
    for (const char *path : {"moov/mvhd", "moov/trak:0/tkhd", "moov/trak:0/mdia/mdhd", "moov/trak:1/tkhd",
                             "moov/trak:1/mdia/mdhd"}) {
        auto b = find(f, path);
        if (!b) continue;
        const uint64_t at = b->body() + 4, n = f[b->body()] == 1 ? 16 : 8;
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n), 0);
    }
    return f;
}

std::string temp_path(const char *what) {
    return ::testing::TempDir() + "boxfile_buffer_" + std::to_string(getpid()) + "_" + what + ".mp4";
}

// Writes go out a buffer at a time, in order and back to back; a sample
// larger than the buffer goes out on its own, in one write.
TEST(media_buffer, writes_a_buffer_at_a_time) {
    const std::string path = temp_path("calls");
    fail_writes::reset(0);
    outcome o = record(path, false, std::vector<bool>(plan().size(), true), false, fail_writes::write);
    ASSERT_EQ(o.destroyed, 0);
    uint64_t media = 0, bigs = 0;
    for (const step &s : plan()) {
        media += s.size;
        bigs += s.size > k_mp4_media_buf;
    }
    const auto &calls = fail_writes::now().calls;
    EXPECT_LE(calls.size(), media / k_mp4_media_buf + 2 * bigs + 1);
    uint64_t at = k_mp4_mdat_start, big_calls = 0;
    for (const write_call &c : calls) {
        EXPECT_EQ(c.offset, at);
        at += c.len;
        if (c.len > k_mp4_media_buf) {
            EXPECT_EQ(c.len, k_big);
            ++big_calls;
        }
    }
    EXPECT_EQ(big_calls, bigs);
    EXPECT_EQ(at, k_mp4_mdat_start + media);
    bytes f = read_file(path);
    auto mdat = find(f, "mdat");
    ASSERT_TRUE(mdat);
    EXPECT_EQ(mdat->size, 8 + media);
    std::remove(path.c_str());
}

enum which_call { first_call, second_call, big_call, last_call }; // writes of the buffer, or of a big sample

struct failure_case {
    const char *name;
    which_call call;
    bool short_first; // the failing write gets part of the buffer out first
    bool stop;        // the recorder stops at the failure (else it goes on)
    bool exact;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class media_buffer_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(media_buffer_failure, file_is_the_one_made_without_the_lost_samples) {
    const failure_case &c = GetParam();
    const std::vector<step> &p = plan();
    const std::string path_a = temp_path("failed"), path_b = temp_path("model");
    const std::vector<bool> all(p.size(), true);

    // Which write fails: from the calls of a run without failure.
    fail_writes::reset(0);
    ASSERT_EQ(record(path_a, c.exact, all, false, fail_writes::write).destroyed, 0);
    const std::vector<write_call> calls = fail_writes::now().calls;
    ASSERT_GE(calls.size(), 4u);
    // The first or second write of the buffer, the first of a sample
    // larger than it, or the last one (the buffer written by destroy).
    int k = 0, flushes = 0;
    for (size_t i = 0; i < calls.size() && k == 0; ++i) {
        const bool big = calls[i].len > k_mp4_media_buf;
        if (!big) ++flushes;
        if ((c.call == big_call && big) || (c.call == first_call && flushes == 1) || (c.call == second_call && flushes == 2))
            k = static_cast<int>(i) + 1;
    }
    if (c.call == last_call) k = static_cast<int>(calls.size());
    ASSERT_GT(k, 0);
    ASSERT_EQ(calls[k - 1].len > k_mp4_media_buf, c.call == big_call);

    orvex_test::log_capture cap;
    fail_writes::reset(k, c.short_first);
    outcome o = record(path_a, c.exact, all, c.stop, fail_writes::write);
    const uint64_t failed_at = fail_writes::now().failed_at;
    ASSERT_NE(failed_at, UINT64_MAX);

    // The first refusal is the sample whose write failed; the samples
    // accepted before it from the failed write's offset on are lost.
    size_t refused = o.results.size();
    for (size_t i = 0; i < o.results.size(); ++i)
        if (o.results[i] != 0) {
            refused = i;
            break;
        }
    std::vector<bool> kept(p.size(), false);
    uint64_t pos = k_mp4_mdat_start;
    for (size_t i = 0; i < o.results.size(); ++i) {
        if (i < refused) {
            kept[i] = pos + p[i].size <= failed_at;
            pos += p[i].size;
        } else {
            kept[i] = o.results[i] == 0;
        }
    }
    if (c.call == last_call) {
        // Every sample was accepted: the finishing flush reports the loss.
        EXPECT_EQ(refused, p.size());
        EXPECT_EQ(o.destroyed, -EIO);
        EXPECT_TRUE(cap.has({"err: mp4_file_write_tree() failed when write the buffered samples with syserr[Input/output error]"}));
    } else {
        ASSERT_LT(refused, p.size());
        EXPECT_EQ(o.results[refused], -EIO);
        EXPECT_EQ(o.destroyed, 0);
        EXPECT_TRUE(cap.has({c.call == big_call ? "failed when fwrite() with syserr[Input/output error]"
                                                : "failed when write the buffered samples with syserr[Input/output error]"}));
        // Only what was left in the buffer is lost (a big sample's own
        // write leaves nothing behind it).
        if (c.call == big_call) {
            for (size_t i = 0; i < refused; ++i) EXPECT_TRUE(kept[i]) << i;
        }
        if (c.call == first_call) {
            EXPECT_FALSE(kept[0]);
        }
    }
    if (!c.stop) {
        EXPECT_EQ(o.results.size(), p.size());
    }

    // The model: the same recorder given only the samples that were kept.
    fail_writes::reset(0);
    outcome m = record(path_b, c.exact, kept, false, nullptr);
    for (int32_t r : m.results) EXPECT_EQ(r, 0);
    ASSERT_EQ(m.destroyed, 0);
    bytes a = read_file(path_a), b = read_file(path_b);
    ASSERT_TRUE(find(a, "moov") && find(a, "mdat"));
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(without_times(a) == without_times(b)) << "the finished files differ";

    // Our reader gets every kept sample back.
    mp4_file *r = mp4_file_create(path_a.c_str(), "rb", 2);
    ASSERT_NE(r, nullptr);
    size_t n_kept_video = 0, n_kept_audio = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (kept[i]) (p[i].video ? n_kept_video : n_kept_audio) += 1;
    for (const char *kind : {"h264", "aac"}) {
        const bool video = kind[0] == 'h';
        mp4_track *t = mp4_file_open_track(r, kind, static_cast<uint32_t>(strlen(kind)));
        if ((video ? n_kept_video : n_kept_audio) == 0) {
            EXPECT_EQ(t, nullptr) << kind; // a track without samples is left out
            continue;
        }
        ASSERT_NE(t, nullptr) << kind;
        mp4_sample got{};
        for (size_t i = 0; i < p.size(); ++i) {
            if (!kept[i] || p[i].video != video) continue;
            ASSERT_EQ(mp4_file_read_sample(t, &got), 0) << kind << " " << i;
            ASSERT_TRUE(bytes(got.data, got.data + got.len) == marked(p[i].size, static_cast<uint32_t>(i))) << i;
        }
        EXPECT_EQ(mp4_file_read_sample(t, &got), 1);
        mp4_file_clear_sample(&got);
    }
    mp4_file_destroy(r);
    std::remove(path_a.c_str());
    std::remove(path_b.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    cases, media_buffer_failure,
    ::testing::Values(failure_case{"first_write_recorder_stops", first_call, false, true, false},
                      failure_case{"second_write_half_out_recorder_goes_on", second_call, true, false, false},
                      failure_case{"big_sample_recorder_goes_on", big_call, false, false, false},
                      failure_case{"at_destroy", last_call, false, true, false},
                      failure_case{"exact_second_write_recorder_goes_on", second_call, false, false, true},
                      failure_case{"exact_at_destroy_half_out", last_call, true, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
