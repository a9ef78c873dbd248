// Allocating a cluster when only the last one of 64K / 256K is free, next
// to the scan of every index entry allocation did before, in the same run;
// and the allocation of a store whose free set could not be allocated.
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

// Low memory: the free set's block refused at the open, so every
// allocation takes the scan; next to the allocation with the set.
uint64_t refused_size = 0;
void *refusing_malloc(smss_dev_ctrl *c, uint32_t size) { return size == refused_size ? nullptr : dev_malloc(c, size); }

void BM_alloc_without_free_set(benchmark::State &state) {
    const uint32_t n = uint32_t(state.range(0));
    image img(n, SMSS_CLUSTER_BROKEN, 1);
    // The set's one block: a bit per cluster and a bit per 64 of them.
    const uint64_t words = (uint64_t(img.N) + 63) / 64;
    double with_s = 0, without_s = 0;
    for (auto _ : state) {
        for (bool refuse : {false, true}) {
            refused_size = refuse ? (words + (words + 63) / 64) * 8 : 0;
            smss_dev_ctrl ctrl = img.ctrl(kWindowSectors);
            ctrl.dev_malloc = refusing_malloc;
            smss_dev *h = smss_create(&ctrl);
            if (refuse != (smss__stor_of(h)->free_set.bits == nullptr)) {
                state.SkipWithError("free set not as wanted");
                smss_destroy(h);
                return;
            }
            const smss_cluster_owner o{};
            auto t0 = clk::now();
            smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w');
            auto t1 = clk::now();
            smss_cluster_info i{};
            if (!w || smss_cluster_info_get(h, w, &i) != 0 || i.phy_id != n + 1) state.SkipWithError("wrong cluster");
            if (w) smss_cluster_close(h, w);
            smss_cluster_free(h, n + 1);
            smss_destroy(h);
            (refuse ? without_s : with_s) += std::chrono::duration<double>(t1 - t0).count();
            if (refuse) state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    refused_size = 0;
    const double it = double(state.iterations());
    state.counters["clusters"] = n;
    state.counters["without_set_us"] = without_s * 1e6 / it;
    state.counters["with_set_us"] = with_s * 1e6 / it;
    state.counters["without_per_with"] = with_s > 0 ? without_s / with_s : 0;
}

BENCHMARK(BM_alloc_without_free_set)->Arg(65536)->Arg(262144)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
