// An uncontended named lock taken and given back, against a plain
// pthread_mutex pair in the same run: what the robust, process-shared,
// recursive lock and its handle checks cost when nobody else wants it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "basekit.h"

namespace {

using clk = std::chrono::steady_clock;

double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_mlock_vs_pthread_mutex(benchmark::State &state) {
    const bool named = state.range(0) != 0;
    const std::string key = "orvbench" + std::to_string(getpid()) + "_lock";
    mlock_obj *lock = mlock_create(nullptr, named ? key.c_str() : nullptr);
    if (!lock) std::abort();
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    constexpr int k_pairs = 1 << 18;
    double mlock_s = 0, mutex_s = 0;
    uint64_t pairs = 0, round = 0;
    for (auto _ : state) {
        auto mlock_pass = [&] {
            const auto t0 = clk::now();
            for (int i = 0; i < k_pairs; ++i)
                if (mlock_wait(lock, BASEKIT_WAIT_FOREVER) != 0 || mlock_release(lock) != 0) std::abort();
            return secs(clk::now() - t0);
        };
        auto mutex_pass = [&] {
            const auto t0 = clk::now();
            for (int i = 0; i < k_pairs; ++i) {
                pthread_mutex_lock(&mu);
                benchmark::ClobberMemory();
                pthread_mutex_unlock(&mu);
            }
            return secs(clk::now() - t0);
        };
        // Alternate the order so neither pass inherits a warmer cache.
        double t_mlock, t_mutex;
        if (round++ & 1) {
            t_mutex = mutex_pass();
            t_mlock = mlock_pass();
        } else {
            t_mlock = mlock_pass();
            t_mutex = mutex_pass();
        }
        mlock_s += t_mlock;
        mutex_s += t_mutex;
        pairs += k_pairs;
        state.SetIterationTime(t_mlock);
    }
    if (mlock_destroy(lock) != 0) std::abort();
    state.counters["mlock_ns_per_pair"] = mlock_s / double(pairs) * 1e9;
    state.counters["mutex_ns_per_pair"] = mutex_s / double(pairs) * 1e9;
    state.counters["ratio"] = mlock_s / mutex_s; // the named lock's cost in plain mutex pairs
}

BENCHMARK(BM_mlock_vs_pthread_mutex)
    ->ArgName("named")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
