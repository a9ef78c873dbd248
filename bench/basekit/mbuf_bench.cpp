// Block allocator alloc/free pairs against malloc/free of the same sizes
// in the same order, with a window of live blocks: the cost must not grow
// with the number of blocks in use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "basekit.h"

namespace {

using clk = std::chrono::steady_clock;

double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Message-like sizes: a 36-byte descriptor plus a body, mostly small.
std::vector<uint32_t> sizes(size_t n) {
    std::mt19937 rng(11);
    std::vector<uint32_t> s(n);
    for (auto &v : s) v = 36 + (rng() % 4 == 0 ? 256 + rng() % 3840 : 16 + rng() % 240);
    return s;
}

void BM_mbuf_vs_malloc(benchmark::State &state) {
    const size_t live = size_t(state.range(0));
    constexpr size_t k_pairs = 1 << 16;
    const std::vector<uint32_t> sz = sizes(k_pairs + live);
    std::vector<uint64_t> area((live * 4200 * 2 + (1 << 20)) / 8);
    mbuf *b = mbuf_init(area.data(), uint32_t(area.size() * 8));
    if (!b) std::abort();
    std::vector<uint32_t> handles(live);
    std::vector<void *> ptrs(live);
    for (size_t i = 0; i < live; ++i) {
        if (mbuf_alloc(b, sz[i], &handles[i]) != 0) std::abort();
        ptrs[i] = std::malloc(sz[i]);
    }
    double mbuf_s = 0, malloc_s = 0;
    uint64_t pairs = 0, round = 0;
    for (auto _ : state) {
        auto mbuf_pass = [&] {
            auto t0 = clk::now();
            for (size_t i = 0; i < k_pairs; ++i) {
                uint32_t &h = handles[i % live];
                if (mbuf_free(b, h) != 0 || mbuf_alloc(b, sz[i + live], &h) != 0) std::abort();
                *(reinterpret_cast<volatile char *>(b) + h) = 1;
            }
            return secs(clk::now() - t0);
        };
        auto malloc_pass = [&] {
            auto t0 = clk::now();
            for (size_t i = 0; i < k_pairs; ++i) {
                void *&p = ptrs[i % live];
                std::free(p);
                p = std::malloc(sz[i + live]);
                if (!p) std::abort();
                *static_cast<volatile char *>(p) = 1;
            }
            return secs(clk::now() - t0);
        };
        // Alternate the order so neither pass inherits a warmer cache.
        double t_mbuf, t_malloc;
        if (round++ & 1) {
            t_malloc = malloc_pass();
            t_mbuf = mbuf_pass();
        } else {
            t_mbuf = mbuf_pass();
            t_malloc = malloc_pass();
        }
        mbuf_s += t_mbuf;
        malloc_s += t_malloc;
        pairs += k_pairs;
        state.SetIterationTime(t_mbuf);
    }
    if (mbuf_check(b, __FILE__, __LINE__) != 0) std::abort();
    for (void *p : ptrs) std::free(p);
    state.counters["mbuf_ns_per_pair"] = mbuf_s / double(pairs) * 1e9;
    state.counters["malloc_ns_per_pair"] = malloc_s / double(pairs) * 1e9;
    state.counters["ratio"] = mbuf_s / malloc_s; // below 1: mbuf is faster
}

BENCHMARK(BM_mbuf_vs_malloc)
    ->ArgName("live")
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
