// Opening a store of 1K, 16K and 64K sealed data clusters, next to a raw
// read of the same cluster index area from the same device in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index_image.h"

namespace {

using namespace seg_bench;

image &image_of(uint32_t n) {
    static std::vector<std::pair<uint32_t, image *>> cache;
    for (auto &e : cache)
        if (e.first == n) return *e.second;
    cache.emplace_back(n, new image(n));
    return *cache.back().second;
}

using clk = std::chrono::steady_clock;

// cached: the open reads the index area through one window, the raw
// baseline reads the area with one call; otherwise one read per entry on
// both sides.
void open_store(benchmark::State &state, bool cached) {
    const uint32_t n = uint32_t(state.range(0));
    image &img = image_of(n);
    smss_dev_ctrl ctrl = img.ctrl(cached ? kWindowSectors : 0);
    std::vector<uint8_t> area(uint64_t(img.N - 2) * S);
    double open_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        smss_dev *h = smss_create(&ctrl);
        smss_stor_info info;
        smss_info_get(h, &info);
        if (info.state != 0 || info.free_cluster_num != n) state.SkipWithError("store did not open");
        smss_destroy(h);
        auto t1 = clk::now();
        if (cached) {
            dev_read(&ctrl, 2 * S, area.size(), area.data());
        } else {
            for (uint32_t k = 0; k < n; ++k) dev_read(&ctrl, 2 * S + uint64_t(k) * S, 184, area.data() + uint64_t(k) * S);
        }
        benchmark::DoNotOptimize(area.data());
        auto t2 = clk::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        open_s += o;
        raw_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
    }
    state.counters["clusters"] = n;
    state.counters["raw_us"] = benchmark::Counter(raw_s * 1e6 / double(state.iterations()));
    state.counters["open_per_raw"] = raw_s > 0 ? open_s / raw_s : 0;
    state.counters["clusters_per_s"] = benchmark::Counter(double(n) * double(state.iterations()) / open_s);
}

void BM_open_uncached(benchmark::State &s) { open_store(s, false); }
void BM_open_cached(benchmark::State &s) { open_store(s, true); }

BENCHMARK(BM_open_uncached)->Arg(1024)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_cached)->Arg(1024)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
