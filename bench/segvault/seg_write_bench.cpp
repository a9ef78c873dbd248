// Writing whole segments through a writer against raw writes of the same
// payload bytes at the same device positions, in the same run.
#include <benchmark/benchmark.h>

#include "seg_bench_dev.h"

namespace seg_bench {
namespace {

// Times filling a whole cluster with equal segments, from allocation to close, and compares it
// with writing the same payload alone at the positions the store used. The device's watch on the
// payload buffer supplies those positions, so the first iteration must run the store before the
// raw pass. Only the store's time is reported to the benchmark library.
constexpr uint32_t S = 512, C = 32u << 20;

void BM_segment_write(benchmark::State &state) {
    const uint32_t seg_len = uint32_t(state.range(0));
    const uint32_t cache = uint32_t(state.range(1));
    const bool on_file = state.range(2) != 0;
    bench_store st(S, C, 3, on_file, cache);
    std::vector<uint8_t> payload(seg_len);
    for (uint32_t i = 0; i < seg_len; ++i) payload[i] = uint8_t(i * 13);
    // Space one segment takes, its payload rounded up to 512: 1316 bytes become 1536, so per_seg
    // is 2092 and 16038 segments fit in the cluster.
    const uint64_t per_seg = S + 44 + (uint64_t(seg_len) + 511) / 512 * 512;
    const uint32_t count = uint32_t((C - 2 * S) / per_seg);
    smss_cluster_owner owner{};

    double store_s = 0, raw_s = 0;
    uint64_t bytes = 0;
    std::vector<uint64_t> positions;
    // Baseline: the payload bytes alone, one call each, at the same places.
    auto raw_pass = [&] {
        auto t0 = clk::now();
        for (uint64_t pos : positions)
            if (st.dev.write(pos, seg_len, payload.data()) != 0) std::abort();
        return secs(clk::now() - t0);
    };
    // Advances only once positions are known: the first two iterations run the store first, the
    // third runs raw first, and they alternate from there.
    uint64_t round = 0;
    for (auto _ : state) {
        // Alternate which pass goes first, so neither inherits a warmer cache.
        const bool raw_first = !positions.empty() && (round++ & 1);
        if (raw_first) raw_s += raw_pass();
        st.dev.watch = payload.data();
        st.dev.watched_pos.clear();
        auto t0 = clk::now();
        smss_cluster_hdl *w = smss_cluster_alloc(st.h, &owner, 'w');
        if (!w) std::abort();
        for (uint32_t i = 0; i < count; ++i) {
            smss_seg_desc d{};
            d.data_len = seg_len;
            d.start_time = i * 40ull;
            d.end_time = d.start_time + 40;
            d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
            if (smss_segment_write(st.h, w, &d, payload.data()) != 0) std::abort();
        }
        if (smss_cluster_close(st.h, w) != 0) std::abort();
        const double t_store = secs(clk::now() - t0);
        // The raw pass writes from the same buffer, so with the watch left on its writes would be
        // recorded too.
        st.dev.watch = nullptr;
        // Holds only if each payload reaches the device as one write straight from the caller's
        // buffer.
        if (st.dev.watched_pos.size() != count) std::abort();
        positions = st.dev.watched_pos;
        if (!raw_first) raw_s += raw_pass();
        store_s += t_store;
        bytes += uint64_t(count) * seg_len;
        state.SetIterationTime(t_store);
        // Gives the cluster back outside the timed span, so the next iteration can allocate again.
        smss_cluster_free(st.h, 2);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["store_MiBps"] = double(bytes) / store_s / (1 << 20);
    state.counters["raw_MiBps"] = double(bytes) / raw_s / (1 << 20);
    state.counters["ratio"] = raw_s / store_s;
}

void write_args(benchmark::internal::Benchmark *b) {
    for (int64_t file : {0, 1})
        for (int64_t cache : {0, 64})
            for (int64_t len : {1316, 65536, 1048576}) b->Args({len, cache, file});
    b->ArgNames({"seg_len", "seg_cache_num", "file"});
}

BENCHMARK(BM_segment_write)->Apply(write_args)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace seg_bench

BENCHMARK_MAIN();
