// Index probes of a time seek against ceil(log2 n), for clusters of up to
// 100 000 segments of irregular durations and gaps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "seg_bench_dev.h"
#include "smss_seg.h"

namespace seg_bench {
namespace {

// Builds one cluster of n one-byte segments at random but increasing times, then seeks to random
// times and reads a running probe counter before and after each seek. The result that matters is
// probes per seek, reported beside the binary-search bound, rather than the elapsed time.
constexpr uint32_t S = 512;

void BM_time_seek_probes(benchmark::State &state) {
    const uint32_t n = uint32_t(state.range(0));
    // One data cluster that holds n one-byte segments.
    uint64_t need = 2ull * S + uint64_t(n) * (S + 512 + 44) + S;
    // Doubling from 64 KiB finds the smallest such size that fits: n = 100 needs 108336 bytes and
    // gets 131072.
    uint32_t C = 1u << 16;
    while (C < need) C <<= 1;
    bench_store st(S, C, 3, false, 256, 64);
    smss_cluster_owner owner{};
    smss_cluster_hdl *w = smss_cluster_alloc(st.h, &owner, 'w');
    std::mt19937_64 rng(n);
    uint64_t t = 1000, first = 0, last = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t dur = 1 + rng() % (rng() % 8 == 0 ? 20000 : 400);
        uint64_t gap = rng() % 5 == 0 ? rng() % 1000 : 0;
        smss_seg_desc d{};
        d.data_len = 1;
        d.start_time = t + gap;
        d.end_time = d.start_time + dur;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        if (i == 0) first = d.start_time;
        last = d.end_time;
        t = d.end_time;
        uint8_t b = 0;
        if (smss_segment_write(st.h, w, &d, &b) != 0) std::abort();
    }
    smss_cluster_close(st.h, w);
    smss_cluster_hdl *r = smss_cluster_open(st.h, 2, 'r');

    uint64_t seeks = 0, probes = 0;
    for (auto _ : state) {
        // Both ends are included, so x may land in a gap or on the last end time, and the seek
        // must still succeed.
        uint64_t x = first + rng() % (last - first + 1);
        smss_seg_info seg;
        uint64_t p0 = smss__seg_time_seek_probes();
        if (smss_segment_seek(st.h, r, nullptr, &x, &seg) != 0) std::abort();
        probes += smss__seg_time_seek_probes() - p0;
        ++seeks;
    }
    smss_cluster_close(st.h, r);
    // One segment would give a log2 of 0 and a division by zero in the ratio, hence 1; 1000
    // segments give 10.
    const double log2n = n > 1 ? std::ceil(std::log2(double(n))) : 1.0;
    state.counters["probes_per_seek"] = double(probes) / double(seeks);
    state.counters["ceil_log2_n"] = log2n;
    state.counters["ratio"] = double(probes) / double(seeks) / log2n;
}

BENCHMARK(BM_time_seek_probes)->ArgName("segments")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace
} // namespace seg_bench

BENCHMARK_MAIN();
