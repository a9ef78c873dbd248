// mcrc_32 next to zlib's crc32 and ISA-L's crc32_gzip_refl over the same
// bytes in the same run, from an index entry (184 bytes) and a packet to
// large blocks; also the folding kernel alone, which mcrc_32 uses below
// the length from which it hands over to ISA-L.
#include <benchmark/benchmark.h>

#include <chrono>
#include <isa-l/crc.h>
#include <vector>
#include <zlib.h>

#include "basekit.h"
#include "mcrc_fold.h"

namespace {

using clk = std::chrono::steady_clock;

void BM_crc32(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(i * 131 + 7);
    const int reps = int(std::max<size_t>(1, (size_t(1) << 20) / n));
    double ours = 0, zlib = 0, isal = 0, fold = 0;
    uint32_t c = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        for (int i = 0; i < reps; ++i) c = mcrc_32(c, buf.data(), uint32_t(n));
        auto t1 = clk::now();
        for (int i = 0; i < reps; ++i) c = uint32_t(crc32(c, buf.data(), uInt(n)));
        auto t2 = clk::now();
        for (int i = 0; i < reps; ++i) c = crc32_gzip_refl(c, buf.data(), uint64_t(n));
        auto t3 = clk::now();
        for (int i = 0; i < reps; ++i) c = mcrc__fold(c, buf.data(), n);
        auto t4 = clk::now();
        benchmark::DoNotOptimize(c);
        auto d = [](clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); };
        ours += d(t0, t1);
        zlib += d(t1, t2);
        isal += d(t2, t3);
        fold += d(t3, t4);
        state.SetIterationTime(d(t0, t1));
    }
    const double bytes = double(n) * reps * double(state.iterations());
    state.counters["ours_GBps"] = bytes / ours / 1e9;
    state.counters["zlib_GBps"] = bytes / zlib / 1e9;
    state.counters["isal_GBps"] = bytes / isal / 1e9;
    state.counters["fold_GBps"] = bytes / fold / 1e9;
    state.counters["zlib_per_ours"] = ours > 0 ? zlib / ours : 0;
    state.counters["isal_per_ours"] = ours > 0 ? isal / ours : 0;
}

BENCHMARK(BM_crc32)
    ->Arg(44)->Arg(184)->Arg(224)->Arg(256)->Arg(320)->Arg(384)->Arg(512)->Arg(1024)->Arg(1316)->Arg(2048)->Arg(4096)->Arg(16384)->Arg(65536)
    ->Arg(1 << 20)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
