// mcrc_32 next to zlib's crc32 over the same bytes in the same run: an
// index entry (184 bytes), a page and a large block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>
#include <zlib.h>

#include "basekit.h"

namespace {

using clk = std::chrono::steady_clock;

// Times mcrc_32 and then zlib's crc32 in every iteration and sums each side's seconds; only the
// mcrc_32 time goes to the framework, while zlib's shows up in the counters alone.
void BM_crc32(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> buf(n, 0x5A);
    // 256 calls on 184 bytes make 47,104 bytes per timed pass, so the clock reads weigh little.
    const int reps = n < 4096 ? 256 : 1;
    double ours = 0, zlib = 0;
    uint32_t c = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        // Each result seeds the next call, across both loops, so the calls form one dependent
        // chain.
        for (int i = 0; i < reps; ++i) c = mcrc_32(c, buf.data(), uint32_t(n));
        auto t1 = clk::now();
        for (int i = 0; i < reps; ++i) c = uint32_t(crc32(c, buf.data(), uInt(n)));
        auto t2 = clk::now();
        benchmark::DoNotOptimize(c);
        ours += std::chrono::duration<double>(t1 - t0).count();
        zlib += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double bytes = double(n) * reps * double(state.iterations());
    state.counters["ours_GBps"] = bytes / ours / 1e9;
    state.counters["zlib_GBps"] = bytes / zlib / 1e9;
    state.counters["zlib_per_ours"] = ours > 0 ? zlib / ours : 0;
}

BENCHMARK(BM_crc32)->Arg(184)->Arg(4096)->Arg(1 << 20)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
