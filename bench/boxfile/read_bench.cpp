// Reading speed: every sample of a recording of the corpus through the
// reader, against raw preads of the same byte ranges and libavformat's
// demuxer (av_read_frame) in the same process, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "av_peer.h"
#include "bench_corpus.h"
#include "boxfile.h"
#include "ratio_reporter.h"

namespace {

using namespace boxbench;

// One recording serves all three contenders: ranges() writes it on first use, each benchmark reads
// it whole per iteration, and main deletes it after the last use.
const std::string k_file = k_dir + "/read.mp4";

struct range {
    uint64_t offset;
    uint32_t size;
};

// Records the corpus once and lists the byte ranges of the samples.
const std::vector<range> &ranges() {
    static std::vector<range> r = [] {
        corpus &c = data();
        mp4_file *f = mp4_file_create(k_file.c_str(), "wb+", 3);
        mp4_track *vt = f ? create_video_track(f, c.video) : nullptr;
        mp4_track *at = f ? create_audio_track(f, c.audio) : nullptr;
        if (!vt || !at) std::abort();
        for (const auto &it : c.order) {
            sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
            mp4_sample smp{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, it.tick};
            if (mp4_file_write_sample(it.is_video ? vt : at, &smp) != 0) std::abort();
        }
        // The recording must be closed before the reopening below, and a failure in closing it
        // ends the run.
        if (mp4_file_destroy(f) != 0) std::abort();
        std::vector<range> out;
        mp4_file *rf = mp4_file_create(k_file.c_str(), "rb", 2);
        // Lists all h264 samples before the aac ones, the order in which BM_boxfile_read asks for
        // them, so the raw preads move through the file in the same way.
        for (const char *k : {"h264", "aac"}) {
            mp4_track *t = mp4_file_open_track(rf, k, static_cast<uint32_t>(std::strlen(k)));
            mp4_sample_info info{};
            // Sample numbers start at 1, and the first query that fails ends the track.
            for (uint32_t n = 1; t && mp4_track_sample_query(t, 0, n, &info) == 0; ++n) out.push_back({info.offset, info.size});
        }
        mp4_file_destroy(rf);
        return out;
    }();
    return r;
}

uint64_t total_bytes() {
    uint64_t b = 0;
    for (const range &x : ranges()) b += x.size;
    return b;
}

void BM_boxfile_read(benchmark::State &state) {
    // Makes the file exist before the loop opens it, and keeps the recording out of the timed
    // part.
    ranges();
    for (auto _ : state) {
        mp4_file *f = mp4_file_create(k_file.c_str(), "rb", 2);
        uint64_t got = 0;
        for (const char *k : {"h264", "aac"}) {
            mp4_track *t = mp4_file_open_track(f, k, static_cast<uint32_t>(std::strlen(k)));
            mp4_sample s{};
            while (t && mp4_file_read_sample(t, &s) == 0) got += s.len;
            // s is carried through all reads of a track and cleared once, after the last.
            mp4_file_clear_sample(&s);
        }
        mp4_file_destroy(f);
        // A read that fails early also ends the loop above, so the byte count tells a full read
        // from a short one.
        if (got != total_bytes()) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_raw_pread(benchmark::State &state) {
    const auto &r = ranges();
    // pread gets the sample's size as its length, so the 8 MiB here must hold the largest sample.
    std::vector<uint8_t> buf(8 << 20);
    for (auto _ : state) {
        int fd = open(k_file.c_str(), O_RDONLY);
        for (const range &x : r)
            if (pread(fd, buf.data(), x.size, static_cast<off_t>(x.offset)) != static_cast<ssize_t>(x.size))
                state.SkipWithError("pread failed");
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

// av_demux opens the file and returns -1 if that fails, else the sum of the packet sizes, which
// has to equal the media bytes exactly.
void BM_libavformat_demux(benchmark::State &state) {
    ranges();
    for (auto _ : state)
        if (av_demux(k_file) != static_cast<int64_t>(total_bytes())) state.SkipWithError("libavformat read short");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

BENCHMARK(BM_boxfile_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_raw_pread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_libavformat_demux)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_corpus();
    // ranges() makes the recording here if a filter left out every benchmark.
    std::printf("file: %zu samples, %.1f MB of media\n", ranges().size(), total_bytes() / 1e6);
    const double ours = rep.time_of("BM_boxfile_read"), raw = rep.time_of("BM_raw_pread"),
                 av = rep.time_of("BM_libavformat_demux");
    // Speed relative to ours: the other's time over ours.
    if (ours > 0 && raw > 0) std::printf("read: raw pread time / boxfile time: %.2fx\n", raw / ours);
    // 130 ms against 100 ms for boxfile prints 1.30x. A benchmark that did not run has time 0,
    // which the tests keep out of the division.
    if (ours > 0 && av > 0) std::printf("read: libavformat time / boxfile time: %.2fx (goal: at least 1.30x)\n", av / ours);
    std::remove(k_file.c_str());
    benchmark::Shutdown();
    return 0;
}
