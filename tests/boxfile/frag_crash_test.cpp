// A fragmented recording cut short: at every fragment boundary and inside
// fragments, by SIGKILL of the writing process, and by a full device. The
// reader and ffprobe read exactly the complete fragments.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boxfile.h"
#include "frag_kit.h"
#include "streams.h"
#include "tmpfs.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

std::string tmp_path(const std::string &name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name + ".mp4";
}

uint64_t file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<frag_track_in> recording_tracks() {
    std::vector<frag_track_in> tracks;
    frag_track_in v;
    v.kind = "h264";
    v.samples = read_timed(k_dir + "/ref_pyramid_ntsc.mp4", "h264", &v.time_scale);
    video_stream vs = load_video(k_dir + "/ref_pyramid_ntsc.h264", false);
    v.sps = vs.sps;
    v.pps = vs.pps;
    tracks.push_back(std::move(v));
    tracks.push_back(audio_track_in(k_dir + "/refa_48000.aac"));
    return tracks;
}

// What a reader must find: the samples of each track among the first n of
// the interleave.
std::vector<std::vector<const timed_sample *>> first_samples(const std::vector<frag_track_in> &tracks, size_t n) {
    std::vector<std::vector<const timed_sample *>> out(tracks.size());
    const std::vector<sent> order = interleave(tracks);
    for (size_t i = 0; i < n && i < order.size(); ++i)
        out[order[i].track].push_back(&tracks[order[i].track].samples[order[i].index]);
    return out;
}

// Reads every track of the cut file in order; the result of the read after
// the last sample of each goes to end_codes.
void expect_reads(const std::string &path, const std::vector<frag_track_in> &tracks,
                  const std::vector<std::vector<const timed_sample *>> &want, int32_t end_code,
                  const std::string &what) {
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) {
        // Only a file cut inside its initialisation segment may not open.
        for (const auto &w : want) EXPECT_TRUE(w.empty()) << what;
        return;
    }
    for (size_t k = 0; k < tracks.size(); ++k) {
        mp4_track *t = mp4_file_open_track(f, tracks[k].kind.c_str(), static_cast<uint32_t>(tracks[k].kind.size()));
        ASSERT_NE(t, nullptr) << what;
        mp4_sample s{};
        size_t n = 0;
        int32_t r;
        while ((r = mp4_file_read_sample(t, &s)) == 0) {
            ASSERT_LT(n, want[k].size()) << what << " " << tracks[k].kind;
            EXPECT_EQ(bytes(s.data, s.data + s.len), want[k][n]->data) << what << " " << tracks[k].kind << " " << n;
            mp4_sample_timing tm{};
            ASSERT_EQ(mp4_track_sample_timing(t, static_cast<uint32_t>(n + 1), &tm), 0);
            EXPECT_EQ(tm.decode_time, want[k][n]->dts) << what << " " << n;
            EXPECT_EQ(tm.composition_offset, want[k][n]->cto) << what << " " << n;
            ++n;
        }
        mp4_file_clear_sample(&s);
        EXPECT_EQ(n, want[k].size()) << what << " " << tracks[k].kind;
        EXPECT_EQ(r, end_code) << what << " " << tracks[k].kind;
    }
    mp4_file_destroy(f);
}

// ffprobe's packet sizes per stream.
std::vector<std::vector<uint64_t>> probe_sizes(const std::string &path, size_t streams) {
    std::vector<std::vector<uint64_t>> out(streams);
    std::string text = run("ffprobe -v quiet -show_entries packet=stream_index,size -of csv=p=0 '" + path + "'");
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        size_t idx = std::stoul(line.substr(0, comma));
        if (idx < streams) out[idx].push_back(std::stoull(line.substr(comma + 1)));
    }
    return out;
}

void expect_probe(const std::string &path, const std::vector<std::vector<const timed_sample *>> &want,
                  const std::string &what) {
    const auto got = probe_sizes(path, want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        std::vector<uint64_t> sizes;
        for (const timed_sample *s : want[k]) sizes.push_back(s->data.size());
        EXPECT_EQ(got[k], sizes) << what << " stream " << k;
    }
}

TEST(frag_crash, cut_at_every_boundary_and_inside_fragments) {
    const std::vector<frag_track_in> tracks = recording_tracks();
    const std::string path = tmp_path("frag_cut_src");
    mp4_frag_param param{0, 200};
    mp4_frag *w = mp4_frag_create(path.c_str(), &param);
    ASSERT_NE(w, nullptr);
    // Boundaries: the file size after each fragment and the samples before it.
    std::vector<std::pair<uint64_t, size_t>> bounds;
    ASSERT_EQ(frag_write(w, tracks,
                         [&](mp4_frag *, size_t i) {
                             uint64_t size = file_size(path);
                             if (bounds.empty() ? size > 0 : size != bounds.back().first) bounds.push_back({size, i});
                         }),
              0);
    ASSERT_EQ(mp4_frag_flush(w), 0);
    const size_t all = interleave(tracks).size();
    bounds.push_back({file_size(path), all});
    ASSERT_EQ(mp4_frag_destroy(w), 0);
    ASSERT_GE(bounds.size(), 5u);
    const uint64_t whole = file_size(path);

    // The writer of the same recording stopped dead at byte len: a child
    // whose file size limit is len, killed by SIGXFSZ at the write that
    // reaches past it, with the file as the writer left it at that moment.
    const std::string cut = tmp_path("frag_cut");
    auto cut_at = [&](uint64_t len) {
        std::remove(cut.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit core{0, 0}, fsize{len, len};
            setrlimit(RLIMIT_CORE, &core);
            setrlimit(RLIMIT_FSIZE, &fsize);
            signal(SIGXFSZ, SIG_DFL);
            mp4_frag *cw = mp4_frag_create(cut.c_str(), &param);
            if (!cw || frag_write(cw, tracks) != 0) _exit(2);
            mp4_frag_flush(cw);
            mp4_frag_destroy(cw);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(len >= whole || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)) << "cut at " << len;
        ASSERT_EQ(file_size(cut), std::min(len, whole));
    };
    uint64_t prev = 0;
    size_t prev_n = 0;
    for (const auto &[end, n] : bounds) {
        // Inside the fragment (or the head) that ends here: only what came before.
        for (uint64_t len : {prev + 1, prev + 8, prev + 13, (prev + end) / 2, end - 9, end - 1}) {
            if (len <= prev || len >= end) continue;
            cut_at(len);
            const std::string what = "cut at " + std::to_string(len);
            const auto want = first_samples(tracks, prev_n);
            expect_reads(cut, tracks, want, MP4_ERR_TRUNCATED, what);
            expect_probe(cut, want, what);
        }
        cut_at(end);
        const std::string what = "cut at the boundary " + std::to_string(end);
        const auto want = first_samples(tracks, n);
        expect_reads(cut, tracks, want, 1, what);
        expect_probe(cut, want, what);
        prev = end;
        prev_n = n;
    }
    // The mfra behind the last fragment: cut inside it, everything reads.
    cut_at(whole - 3);
    expect_reads(cut, tracks, first_samples(tracks, all), MP4_ERR_TRUNCATED, "cut inside the mfra");
    expect_reads(path, tracks, first_samples(tracks, all), 1, "the whole file");
    expect_probe(path, first_samples(tracks, all), "the whole file");
    std::remove(cut.c_str());
    std::remove(path.c_str());
}

// The same recording over and over, decoding times running on.
std::vector<frag_track_in> looped(const std::vector<frag_track_in> &tracks, int times) {
    std::vector<frag_track_in> out = tracks;
    for (frag_track_in &t : out) {
        const uint64_t span = t.samples.back().dts + t.samples.back().duration - t.samples.front().dts;
        const std::vector<timed_sample> one = t.samples;
        for (int r = 1; r < times; ++r)
            for (timed_sample s : one) {
                s.dts += span * static_cast<uint64_t>(r);
                t.samples.push_back(std::move(s));
            }
    }
    return out;
}

TEST(frag_crash, sigkill_of_the_writer_leaves_the_complete_fragments) {
    const std::vector<frag_track_in> tracks = recording_tracks();
    std::vector<uint64_t> laps;
    for (const frag_track_in &t : tracks)
        laps.push_back(t.samples.back().dts + t.samples.back().duration - t.samples.front().dts);
    const std::vector<sent> order = interleave(tracks);
    // The r-th sample the writer gets: the recording over and over, each
    // track's times running on.
    auto nth = [&](uint64_t r, size_t &track) {
        const sent &o = order[r % order.size()];
        track = o.track;
        timed_sample s = tracks[o.track].samples[o.index];
        s.dts += (r / order.size()) * laps[o.track];
        return s;
    };
    for (int round = 0; round < 3; ++round) {
        const std::string path = tmp_path("frag_kill_" + std::to_string(round));
        std::remove(path.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            mp4_frag_param param{MP4_FRAG_AT_KEY, 0};
            mp4_frag *w = mp4_frag_create(path.c_str(), &param);
            if (!w) _exit(2);
            std::vector<int32_t> ids;
            for (const frag_track_in &t : tracks) ids.push_back(frag_add_track(w, t));
            for (uint64_t r = 0;; ++r) { // until killed
                size_t k;
                const timed_sample s = nth(r, k);
                mp4_sample_time st{static_cast<uint32_t>(s.data.size()), const_cast<uint8_t *>(s.data.data()),
                                   s.key ? 1 : 0, s.dts, s.cto, s.duration};
                if (mp4_frag_write_sample(w, ids[k], &st) != 0) _exit(3);
            }
        }
        // Kill it while it writes, once the file has passed a size that
        // differs per round (bounded wait).
        const uint64_t after = (uint64_t{1} << 20) * static_cast<uint64_t>(round + 1) + 4099u * static_cast<uint64_t>(round);
        for (int i = 0; i < 20000 && file_size(path) < after; ++i) usleep(500);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
        ASSERT_GE(file_size(path), after);

        // The reader finds a prefix of what was sent, whole fragments of it.
        mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
        ASSERT_NE(f, nullptr);
        std::vector<std::vector<bytes>> got(tracks.size());
        for (size_t k = 0; k < tracks.size(); ++k) {
            mp4_track *tr = mp4_file_open_track(f, tracks[k].kind.c_str(), static_cast<uint32_t>(tracks[k].kind.size()));
            ASSERT_NE(tr, nullptr);
            mp4_sample s{};
            int32_t r;
            while ((r = mp4_file_read_sample(tr, &s)) == 0) got[k].emplace_back(s.data, s.data + s.len);
            mp4_file_clear_sample(&s);
            EXPECT_TRUE(r == 1 || r == MP4_ERR_TRUNCATED) << r;
        }
        mp4_file_destroy(f);
        std::vector<std::vector<const timed_sample *>> want(tracks.size());
        std::vector<timed_sample> keep;
        keep.reserve(got[0].size() + got[1].size() + 1);
        std::vector<size_t> seen(tracks.size(), 0);
        size_t total = got[0].size() + got[1].size(), prefix = 0;
        for (uint64_t r = 0; prefix < total; ++r, ++prefix) {
            size_t k;
            keep.push_back(nth(r, k));
            if (seen[k] >= got[k].size()) break;
            EXPECT_EQ(got[k][seen[k]], keep.back().data) << "sample " << r;
            want[k].push_back(&keep.back());
            ++seen[k];
        }
        EXPECT_GT(total, 0u);
        EXPECT_EQ(prefix, total) << "the samples read are not one prefix of what was sent";
        expect_probe(path, want, "after SIGKILL");
        std::remove(path.c_str());
    }
}

TEST(frag_crash, full_device_keeps_the_fragments_written) {
    const std::vector<frag_track_in> tracks = looped(recording_tracks(), 100);
    tmpfs fs(::testing::TempDir() + "boxfile_frag_full_" + std::to_string(getpid()), 1 << 20);
    ASSERT_TRUE(fs.error.empty()) << "cannot mount a tmpfs for the test: " << fs.error;
    const std::string path = fs.dir + "rec.mp4";
    mp4_frag_param param{MP4_FRAG_AT_KEY | MP4_FRAG_SYNC, 0};
    mp4_frag *w = mp4_frag_create(path.c_str(), &param);
    ASSERT_NE(w, nullptr);
    // Samples before the last boundary that was written.
    size_t kept = 0;
    int32_t failed = 0;
    size_t i = 0;
    std::vector<int32_t> ids;
    for (const frag_track_in &t : tracks) ids.push_back(frag_add_track(w, t));
    const std::vector<sent> order = interleave(tracks);
    uint64_t size = 0;
    for (; i < order.size(); ++i) {
        const timed_sample &s = tracks[order[i].track].samples[order[i].index];
        mp4_sample_time st{static_cast<uint32_t>(s.data.size()), const_cast<uint8_t *>(s.data.data()), s.key ? 1 : 0,
                           s.dts, s.cto, s.duration};
        failed = mp4_frag_write_sample(w, ids[order[i].track], &st);
        if (failed != 0) break;
        if (file_size(path) != size) {
            size = file_size(path);
            kept = i;
        }
    }
    EXPECT_EQ(failed, -ENOSPC);
    // Whatever fails at the end (the mfra may not fit either), the file
    // holds the fragments written before.
    mp4_frag_destroy(w);
    expect_reads(path, tracks, first_samples(tracks, kept), 1, "full device");
    expect_probe(path, first_samples(tracks, kept), "full device");
}

} // namespace
