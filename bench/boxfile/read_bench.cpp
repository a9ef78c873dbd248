// Reading speed: every sample of a 100+ MB recording through the reader,
// against raw preads of the same byte ranges and ffmpeg's stream copy to
// nowhere, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "boxfile.h"
#include "ratio_reporter.h"
#include "streams.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_BENCH_DIR;
const std::string k_file = k_dir + "/read.mp4";

struct range {
    uint64_t offset;
    uint32_t size;
};

// Records the bench streams once and lists the byte ranges of the samples.
const std::vector<range> &ranges() {
    static std::vector<range> r = [] {
        if (std::system(("'" BOXFILE_BENCH_SCRIPT "' '" + k_dir + "'").c_str()) != 0) std::abort();
        video_stream v = load_video(k_dir + "/video.h264", false);
        audio_stream a = load_adts(k_dir + "/audio.aac");
        mp4_file *f = mp4_file_create(k_file.c_str(), "wb+", 3);
        mp4_track *vt = create_video_track(f, v);
        mp4_track *at = create_audio_track(f, a);
        size_t vi = 0, ai = 0;
        while (vi < v.units.size() || ai < a.frames.size()) {
            uint32_t vtk = 1000 + static_cast<uint32_t>(vi * 40);
            uint32_t atk = 1000 + static_cast<uint32_t>(std::lround(ai * 1024000.0 / a.rate));
            bool isv = vi < v.units.size() && (ai >= a.frames.size() || vtk <= atk);
            sample_in &in = isv ? v.units[vi++] : a.frames[ai++];
            mp4_sample smp{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, isv ? vtk : atk};
            mp4_file_write_sample(isv ? vt : at, &smp);
        }
        if (mp4_file_destroy(f) != 0) std::abort();
        std::vector<range> out;
        mp4_file *rf = mp4_file_create(k_file.c_str(), "rb", 2);
        for (const char *k : {"h264", "aac"}) {
            mp4_track *t = mp4_file_open_track(rf, k, static_cast<uint32_t>(std::strlen(k)));
            mp4_sample_info info{};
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
    ranges();
    for (auto _ : state) {
        mp4_file *f = mp4_file_create(k_file.c_str(), "rb", 2);
        uint64_t got = 0;
        for (const char *k : {"h264", "aac"}) {
            mp4_track *t = mp4_file_open_track(f, k, static_cast<uint32_t>(std::strlen(k)));
            mp4_sample s{};
            while (t && mp4_file_read_sample(t, &s) == 0) got += s.len;
            mp4_file_clear_sample(&s);
        }
        mp4_file_destroy(f);
        if (got != total_bytes()) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_raw_pread(benchmark::State &state) {
    const auto &r = ranges();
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

void BM_ffmpeg_copy_null(benchmark::State &state) {
    ranges();
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -i '" + k_file + "' -c copy -f null -";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

BENCHMARK(BM_boxfile_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_raw_pread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ffmpeg_copy_null)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nfile: %zu samples, %.1f MB of media\n", ranges().size(), total_bytes() / 1e6);
    double ours = rep.time_of("BM_boxfile_read"), raw = rep.time_of("BM_raw_pread"),
           ff = rep.time_of("BM_ffmpeg_copy_null");
    if (ours > 0 && raw > 0) std::printf("boxfile read / raw pread: %.2fx\n", ours / raw);
    if (ours > 0 && ff > 0) std::printf("boxfile read / ffmpeg -c copy -f null: %.2fx\n", ours / ff);
    std::remove(k_file.c_str());
    benchmark::Shutdown();
    return 0;
}
