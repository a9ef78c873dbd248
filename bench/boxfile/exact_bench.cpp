// Exact times and compact finishing, each next to what it adds to: the
// exact entry (90 kHz decoding times and composition offsets) against the
// millisecond entry on the same samples, and a compact finish (the media
// copied behind moov) against the reserved one and against a plain copy
// of the media bytes, in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "bench_corpus.h"
#include "boxfile.h"
#include "ratio_reporter.h"

namespace {

using namespace boxbench;

const std::string k_out = k_dir + "/exact_out.mp4";
const std::string k_copy = k_dir + "/exact_copy.bin";

// Records the corpus with the millisecond or the exact entry; false on
// any refusal. Video offsets follow a reordering pattern (I P B B).
mp4_file *record(corpus &c, bool exact) {
    mp4_file *f = mp4_file_create(k_out.c_str(), "wb+", 3);
    if (!f) return nullptr;
    mp4_track *vt = exact ? create_video_track3(f, c.video) : create_video_track(f, c.video);
    mp4_track *at = exact ? create_audio_track3(f, c.audio) : create_audio_track(f, c.audio);
    bool ok = vt && at;
    constexpr int32_t frame = 90000 / k_fps;
    static const int32_t pattern[4] = {frame, 3 * frame, 0, 0};
    for (const auto &it : c.order) {
        if (!ok) break;
        sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
        if (exact) {
            const uint64_t dts = it.is_video ? uint64_t{frame} * it.index : 1024 * uint64_t(it.index);
            mp4_sample_time s{uint32_t(in.data.size()), in.data.data(), in.key ? 1 : 0, dts,
                              it.is_video ? pattern[it.index % 4] : 0, 0};
            ok = mp4_file_write_sample_time(it.is_video ? vt : at, &s) == 0;
        } else {
            mp4_sample s{uint32_t(in.data.size()), in.data.data(), in.key ? 1 : 0, it.tick};
            ok = mp4_file_write_sample(it.is_video ? vt : at, &s) == 0;
        }
    }
    if (!ok) {
        mp4_file_destroy(f);
        return nullptr;
    }
    return f;
}

void write_entry(benchmark::State &state, bool exact) {
    corpus &c = data();
    for (auto _ : state) {
        mp4_file *f = record(c, exact);
        if (!f || mp4_file_destroy(f) != 0) {
            state.SkipWithError("recording failed");
            break;
        }
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_ms_entry(benchmark::State &state) { write_entry(state, false); }
void BM_exact_entry(benchmark::State &state) { write_entry(state, true); }

// Only the finishing is timed.
void finish(benchmark::State &state, bool compact) {
    corpus &c = data();
    for (auto _ : state) {
        state.PauseTiming();
        mp4_file *f = record(c, true);
        state.ResumeTiming();
        if (!f || (compact && mp4_file_write_tree_compact(f) != 0) || mp4_file_destroy(f) != 0) {
            state.SkipWithError("finishing failed");
            break;
        }
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_finish_reserved(benchmark::State &state) { finish(state, false); }
void BM_finish_compact(benchmark::State &state) { finish(state, true); }

// The media bytes read from one file and written to another, in the
// blocks the move uses.
void BM_plain_copy(benchmark::State &state) {
    corpus &c = data();
    {
        FILE *f = std::fopen(k_out.c_str(), "wb");
        for (const auto &it : c.order) {
            const bytes &b = it.is_video ? c.video.units[it.index].data : c.audio.frames[it.index].data;
            std::fwrite(b.data(), 1, b.size(), f);
        }
        std::fclose(f);
    }
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        int in = open(k_out.c_str(), O_RDONLY), out = open(k_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n;
        while ((n = read(in, buf.data(), buf.size())) > 0)
            if (write(out, buf.data(), size_t(n)) != n) state.SkipWithError("copy failed");
        close(in);
        close(out);
        state.PauseTiming();
        std::remove(k_copy.c_str());
        state.ResumeTiming();
    }
    std::remove(k_out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

BENCHMARK(BM_ms_entry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_exact_entry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Each finish needs a whole recording first (not timed): a fixed count.
BENCHMARK(BM_finish_reserved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_finish_compact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_plain_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_corpus();
    const double ms = rep.time_of("BM_ms_entry"), exact = rep.time_of("BM_exact_entry");
    const double reserved = rep.time_of("BM_finish_reserved"), compact = rep.time_of("BM_finish_compact");
    const double copy = rep.time_of("BM_plain_copy");
    if (ms > 0 && exact > 0)
        std::printf("exact entry / millisecond entry: %.2fx (goal: at most 1.10x)\n", exact / ms);
    if (compact > 0 && copy > 0)
        std::printf("compact finish / plain copy of the media: %.2fx (goal: at most 1.30x)\n", compact / copy);
    if (compact > 0 && reserved > 0) std::printf("compact finish / reserved finish: %.2fx\n", compact / reserved);
    benchmark::Shutdown();
    return 0;
}
