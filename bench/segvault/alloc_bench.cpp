// Allocating a cluster when only the last one of 64K / 256K is free, next
// to the scan of every index entry allocation did before, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "index_image.h"

namespace {

using namespace seg_bench;
using clk = std::chrono::steady_clock;

void BM_alloc_last_free(benchmark::State &state) {
    const uint32_t n = uint32_t(state.range(0));
    // Sealed broken entries: taken for allocation like busy ones, yet opened
    // without reading each cluster's records.
    image img(n, SMSS_CLUSTER_BROKEN, 1);
    smss_dev_ctrl ctrl = img.ctrl(kWindowSectors);
    smss_dev *h = smss_create(&ctrl);
    smss__stor_dev *s = smss__stor_of(h);
    smss_stor_info info{};
    smss_info_get(h, &info);
    if (info.state != 0 || info.free_cluster_num != 1) {
        state.SkipWithError("store did not open with one free cluster");
        smss_destroy(h);
        return;
    }
    const smss_cluster_owner o{};
    double alloc_s = 0, scan_s = 0;
    uint64_t i = 0, scans = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w');
        auto t1 = clk::now();
        // The old cost, a scan finding none now; every 16th round (it is slow).
        if (i++ % 16 == 0) {
            uint8_t gen = 0;
            benchmark::DoNotOptimize(smss__cluster_first_free_scan(s, &gen));
            ++scans;
        }
        auto t2 = clk::now();
        if (!w) {
            state.SkipWithError("allocation failed");
            break;
        }
        smss_cluster_close(h, w);
        smss_cluster_free(h, n + 1);
        const double a = std::chrono::duration<double>(t1 - t0).count();
        alloc_s += a;
        scan_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(a);
    }
    smss_destroy(h);
    const double it = double(state.iterations());
    state.counters["clusters"] = n;
    state.counters["alloc_us"] = alloc_s * 1e6 / it;
    const double scan_us = scans ? scan_s * 1e6 / double(scans) : 0;
    state.counters["scan_us"] = scan_us;
    state.counters["scan_per_alloc"] = alloc_s > 0 ? scan_us / (alloc_s * 1e6 / it) : 0;
}

BENCHMARK(BM_alloc_last_free)->Arg(65536)->Arg(262144)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
