// Recording speed: the writer against a plain write of the same bytes and
// against ffmpeg muxing the same streams into MP4, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_corpus.h"
#include "boxfile.h"
#include "ratio_reporter.h"

namespace {

using namespace boxbench;

const std::string k_out = k_dir + "/out.mp4";

void BM_boxfile_record(benchmark::State &state) {
    corpus &c = data();
    for (auto _ : state) {
        mp4_file *f = mp4_file_create(k_out.c_str(), "wb+", 3);
        mp4_track *vt = create_video_track(f, c.video);
        mp4_track *at = create_audio_track(f, c.audio);
        if (!f || !vt || !at) {
            state.SkipWithError("cannot create the file");
            return;
        }
        for (const auto &it : c.order) {
            sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
            mp4_sample smp{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, it.tick};
            if (mp4_file_write_sample(it.is_video ? vt : at, &smp) != 0) {
                state.SkipWithError("write failed");
                break;
            }
        }
        if (mp4_file_destroy(f) != 0) state.SkipWithError("destroy failed");
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_plain_write(benchmark::State &state) {
    corpus &c = data();
    for (auto _ : state) {
        FILE *f = std::fopen(k_out.c_str(), "wb");
        for (const auto &it : c.order) {
            const bytes &b = it.is_video ? c.video.units[it.index].data : c.audio.frames[it.index].data;
            std::fwrite(b.data(), 1, b.size(), f);
        }
        std::fclose(f);
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_ffmpeg_copy(benchmark::State &state) {
    corpus &c = data();
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -r 25 -i '" + k_dir + "/video.h264' -i '" + k_dir +
                      "/audio.aac' -c copy -f mp4 '" + k_out + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

BENCHMARK(BM_boxfile_record)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_plain_write)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ffmpeg_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_corpus();
    double ours = rep.time_of("BM_boxfile_record"), plain = rep.time_of("BM_plain_write"),
           ff = rep.time_of("BM_ffmpeg_copy");
    if (ours > 0 && plain > 0)
        std::printf("boxfile / plain write: %.2fx (goal: at most 1.30x)\n", ours / plain);
    if (ours > 0 && ff > 0) std::printf("boxfile / ffmpeg -c copy: %.2fx (goal: below 1.00x)\n", ours / ff);
    benchmark::Shutdown();
    return 0;
}
