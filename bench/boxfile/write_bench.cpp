// Recording speed: the writer against libavformat's mp4 muxer in the same
// process on the same samples, and against a plain buffered write (stdio)
// of the same bytes, in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "av_peer.h"
#include "bench_corpus.h"
#include "boxfile.h"
#include "ratio_reporter.h"

namespace {

using namespace boxbench;

// Every contender writes to this one path; rounds() deletes the file after each successful
// iteration, so the next one starts without it.
const std::string k_out = k_dir + "/out.mp4";
constexpr size_t k_buffer = 1 << 20; // the writer's media buffer

// Each round writes a fresh file; removing it is not timed.
template <typename Round>
void rounds(benchmark::State &state, Round round) {
    // Fetched before the loop so that loading the streams is not timed.
    corpus &c = data();
    for (auto _ : state) {
        // A round has to finish and close its file before it returns, which brings the closing
        // work into the time.
        if (!round(c)) {
            state.SkipWithError("the recording failed");
            break;
        }
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    // Counts sample bytes, not file size, so every contender is rated on the same amount.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

bool boxfile_record(corpus &c) {
    mp4_file *f = mp4_file_create(k_out.c_str(), "wb+", 3);
    mp4_track *vt = f ? create_video_track(f, c.video) : nullptr;
    mp4_track *at = f ? create_audio_track(f, c.audio) : nullptr;
    bool ok = vt && at;
    for (size_t i = 0; ok && i < c.order.size(); ++i) {
        const auto &it = c.order[i];
        sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
        mp4_sample smp{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, it.tick};
        ok = mp4_file_write_sample(it.is_video ? vt : at, &smp) == 0;
    }
    // ok stands last so that f is destroyed even after a failed write, and a failed finish turns a
    // good recording into false.
    return f && mp4_file_destroy(f) == 0 && ok;
}

// stdio with its own buffer (buffer 0), or with one as large as the
// writer's.
bool plain_write(corpus &c, size_t buffer) {
    FILE *f = std::fopen(k_out.c_str(), "wb");
    // setvbuf has to come before any other use of the stream; given nullptr, stdio allocates the
    // buffer itself.
    bool ok = f != nullptr && (buffer == 0 || std::setvbuf(f, nullptr, _IOFBF, buffer) == 0);
    for (size_t i = 0; ok && i < c.order.size(); ++i) {
        const auto &it = c.order[i];
        const bytes &b = it.is_video ? c.video.units[it.index].data : c.audio.frames[it.index].data;
        ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    }
    // fclose flushes what is still buffered, so an error in the last bytes shows up here, and it
    // runs even when ok is false.
    return f && std::fclose(f) == 0 && ok;
}

void BM_boxfile_record(benchmark::State &state) { rounds(state, boxfile_record); }
void BM_libavformat_mux(benchmark::State &state) { rounds(state, [](corpus &c) { return av_mux(k_out, c); }); }
void BM_plain_write(benchmark::State &state) { rounds(state, [](corpus &c) { return plain_write(c, 0); }); }
void BM_plain_write_1mib(benchmark::State &state) {
    rounds(state, [](corpus &c) { return plain_write(c, k_buffer); });
}

BENCHMARK(BM_boxfile_record)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_libavformat_mux)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_plain_write)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_plain_write_1mib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_corpus();
    // Reported names carry suffixes after a slash, such as /real_time. The slash in the prefix
    // BM_plain_write/ keeps it from matching BM_plain_write_1mib when the plain one did not run.
    const double ours = rep.time_of("BM_boxfile_record"), av = rep.time_of("BM_libavformat_mux"),
                 plain = rep.time_of("BM_plain_write/"), plain_1m = rep.time_of("BM_plain_write_1mib");
    // Speed relative to ours: the other's time over ours.
    if (ours > 0 && av > 0) std::printf("write: libavformat time / boxfile time: %.2fx (goal: at least 1.00x)\n", av / ours);
    // 80 ms against 100 ms for boxfile prints 0.80x; a time of 0, from a benchmark filtered out or
    // failed, prints nothing.
    if (ours > 0 && plain > 0)
        std::printf("write: plain buffered write time / boxfile time: %.2fx (goal: at least 0.80x)\n", plain / ours);
    if (ours > 0 && plain_1m > 0)
        std::printf("write: plain write with a 1 MiB buffer time / boxfile time: %.2fx (goal: at least 0.80x)\n",
                    plain_1m / ours);
    benchmark::Shutdown();
    return 0;
}
