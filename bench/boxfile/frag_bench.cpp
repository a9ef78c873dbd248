// Fragmented recording speed: the fragmented writer to a file and to
// memory segments, next to the progressive writer (exact times) and
// libavformat's fragmented mp4 muxer, on the same samples in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "av_peer.h"
#include "bench_corpus.h"
#include "boxfile.h"
#include "ratio_reporter.h"

namespace {

using namespace boxbench;

// Times the recording of one shared corpus, from creating the writer to destroying it, by handing
// a recording function to rounds, which calls it once per iteration. The boxfile recordings walk
// the corpus in its interleaved order and take sizes, key flags and ticks from timed, while the
// libavformat one passes the corpus to av_mux. Afterwards main looks the times up by name prefix
// and prints ratios with the fragmented writer's time below the line, so a figure above 1 means
// that the fragmented writer was faster.
const std::string k_out = k_dir + "/frag_out.mp4";

// The callable returns false on failure, which ends the benchmark with an error. ratio_reporter
// leaves out such a run, so main then finds a time of 0 and prints no ratio for it.
template <typename Round>
void rounds(benchmark::State &state, Round round) {
    corpus &c = data();
    for (auto _ : state) {
        if (!round(c)) {
            state.SkipWithError("the recording failed");
            break;
        }
        // Deleting is kept off the clock, and it makes the next round create a new file instead of
        // truncating a large one. A memory round writes no file, so there the ignored remove has
        // nothing to do.
        state.PauseTiming();
        std::remove(k_out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Ticks are derived from the index: at 30 frames a second video unit 10 would get 3000 * 10 =
// 30000, and audio frame 3 gets 3072, as an AAC frame holds 1024 samples. The result points into
// the corpus and owns nothing.
mp4_sample_time timed(corpus &c, const corpus::item &it) {
    sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
    const uint64_t t = it.is_video ? uint64_t{90000 / k_fps} * it.index : uint64_t{1024} * it.index;
    return {static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0, t, 0, 0};
}

int32_t add_tracks(mp4_frag *w, corpus &c, int32_t &v, int32_t &a) {
    mp4_h264_data sps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(c.video.sps.size()), c.video.sps.data()};
    mp4_h264_data pps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(c.video.pps.size()), c.video.pps.data()};
    // Each list has one node, linked to itself as a ring. The nodes are locals, so they last only
    // until this function returns.
    sps.prev = sps.next = &sps;
    pps.prev = pps.next = &pps;
    mp4_h264_config hc{{1, &sps}, {1, &pps}};
    mp4_aac_data ad{nullptr, nullptr, 0, 0, 0, static_cast<uint32_t>(c.audio.asc.size()), c.audio.asc.data()};
    ad.prev = ad.next = &ad;
    mp4_aac_config ac{1, &ad};
    v = mp4_frag_create_track(w, &hc, nullptr, nullptr, "h264", 4, 90000);
    a = mp4_frag_create_track(w, nullptr, nullptr, &ac, "aac", 3, 0);
    return v > 0 && a > 0 ? 0 : -1;
}

bool frag_record(corpus &c, bool memory) {
    mp4_frag_param p{MP4_FRAG_AT_KEY, 0};
    mp4_frag *w = mp4_frag_create(memory ? nullptr : k_out.c_str(), &p);
    int32_t v = 0, a = 0;
    bool ok = w && add_tracks(w, c, v, a) == 0;
    // Static, so the 64 MiB are allocated and zeroed on the first call only, not in every round.
    static std::vector<uint8_t> buf(64 << 20);
    auto drain = [&] {
        mp4_frag_segment seg{};
        while (mp4_frag_next_segment(w, &seg, buf.data(), static_cast<uint32_t>(buf.size())) == 0) {
        }
    };
    for (size_t i = 0; ok && i < c.order.size(); ++i) {
        const mp4_sample_time s = timed(c, c.order[i]);
        ok = mp4_frag_write_sample(w, c.order[i].is_video ? v : a, &s) == 0;
        // Segments are taken as the recording goes, all through the same buffer, so none are kept
        // for later.
        if (memory) drain();
    }
    ok = ok && mp4_frag_finish(w) == 0;
    // Finishing can complete a last segment, so the queue is emptied once more before the writer
    // goes.
    if (w && memory) drain();
    // Destroy stands before ok in the chain so that the writer is released even when a write has
    // failed.
    return w && mp4_frag_destroy(w) == 0 && ok;
}

bool progressive_record(corpus &c) {
    mp4_file *f = mp4_file_create(k_out.c_str(), "wb+", 3);
    mp4_h264_data sps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(c.video.sps.size()), c.video.sps.data()};
    mp4_h264_data pps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(c.video.pps.size()), c.video.pps.data()};
    mp4_h264_config hc{{1, &sps}, {1, &pps}};
    mp4_aac_data ad{nullptr, nullptr, 0, 0, 0, static_cast<uint32_t>(c.audio.asc.size()), c.audio.asc.data()};
    mp4_aac_config ac{1, &ad};
    mp4_track *vt = f ? mp4_file_create_track3(f, &hc, nullptr, nullptr, "h264", 4, 90000) : nullptr;
    mp4_track *at = f ? mp4_file_create_track3(f, nullptr, nullptr, &ac, "aac", 3, 0) : nullptr;
    bool ok = vt && at;
    for (size_t i = 0; ok && i < c.order.size(); ++i) {
        const mp4_sample_time s = timed(c, c.order[i]);
        ok = mp4_file_write_sample_time(c.order[i].is_video ? vt : at, &s) == 0;
    }
    // Closing the file is part of the timed round, and it happens after a failed write too.
    return f && mp4_file_destroy(f) == 0 && ok;
}

void BM_boxfile_frag_file(benchmark::State &state) { rounds(state, [](corpus &c) { return frag_record(c, false); }); }
void BM_boxfile_frag_memory(benchmark::State &state) { rounds(state, [](corpus &c) { return frag_record(c, true); }); }
void BM_boxfile_progressive(benchmark::State &state) { rounds(state, progressive_record); }
void BM_libavformat_frag(benchmark::State &state) {
    rounds(state, [](corpus &c) { return av_mux(k_out, c, "frag_keyframe+empty_moov+default_base_moof"); });
}

// The registration settings are appended to the reported names, which is why main searches by
// prefix.
BENCHMARK(BM_boxfile_frag_file)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_boxfile_frag_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_boxfile_progressive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_libavformat_frag)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_corpus();
    // A benchmark that failed or was filtered out yields 0, and the checks below then skip its
    // ratio. For example, 120 ms for libavformat against 100 ms prints 1.20x.
    const double file = rep.time_of("BM_boxfile_frag_file"), mem = rep.time_of("BM_boxfile_frag_memory"),
                 prog = rep.time_of("BM_boxfile_progressive"), av = rep.time_of("BM_libavformat_frag");
    if (file > 0 && av > 0)
        std::printf("frag: libavformat fragmented time / boxfile fragmented file time: %.2fx (goal: at least 1.00x)\n",
                    av / file);
    if (mem > 0 && av > 0)
        std::printf("frag: libavformat fragmented time / boxfile memory segments time: %.2fx (goal: at least 1.00x)\n",
                    av / mem);
    if (file > 0 && prog > 0)
        std::printf("frag: boxfile progressive time / boxfile fragmented file time: %.2fx\n", prog / file);
    benchmark::Shutdown();
    return 0;
}
