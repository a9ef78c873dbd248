// Reading every segment of a cluster back through a reader against raw
// reads of the same payload ranges, in the same run.
#include <benchmark/benchmark.h>

#include "seg_bench_dev.h"

namespace seg_bench {
namespace {

// Fills one cluster with equal segments once, outside the timing, then in each iteration walks
// that cluster through the segment calls and rereads the same payload positions straight from the
// device. The positions come from the device's watch on the payload buffer while the cluster is
// filled. Both passes use the same device and destination buffer, and only the store pass counts
// as the iteration's time.
constexpr uint32_t S = 512, C = 32u << 20;

void BM_segment_read(benchmark::State &state) {
    const uint32_t seg_len = uint32_t(state.range(0));
    const bool on_file = state.range(1) != 0;
    bench_store st(S, C, 3, on_file, 64);
    std::vector<uint8_t> payload(seg_len, 0x5A);
    smss_cluster_owner owner{};
    smss_cluster_hdl *w = smss_cluster_alloc(st.h, &owner, 'w');
    if (!w) std::abort();
    st.dev.watch = payload.data();
    // The loop has no count of its own: a full cluster is its normal end, and a different error
    // aborts.
    for (uint32_t i = 0;; ++i) {
        smss_seg_desc d{};
        d.data_len = seg_len;
        d.start_time = i * 40ull;
        d.end_time = d.start_time + 40;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        int32_t r = smss_segment_write(st.h, w, &d, payload.data());
        if (r == smss_err_cluster_full) break;
        if (r != 0) std::abort();
    }
    st.dev.watch = nullptr;
    smss_cluster_close(st.h, w);
    const std::vector<uint64_t> ranges = st.dev.watched_pos;

    std::vector<uint8_t> buf(seg_len);
    double store_s = 0, raw_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        smss_cluster_hdl *r = smss_cluster_open(st.h, 2, 'r');
        smss_seg_info seg;
        uint32_t n = 0, segs = 0;
        for (int32_t rc = smss_segment_seek(st.h, r, nullptr, nullptr, &seg); rc == 0;
             rc = smss_segment_next(st.h, r, nullptr, nullptr, &seg)) {
            if (smss_segment_read(st.h, r, seg_len, buf.data(), &n) != 0 || n != seg_len) std::abort();
            ++segs;
        }
        smss_cluster_close(st.h, r);
        auto t1 = clk::now();
        for (uint64_t pos : ranges)
            if (st.dev.read(pos, seg_len, buf.data()) != seg_len) std::abort();
        auto t2 = clk::now();
        // Checked after t2, so it costs neither pass any time; a mismatch would mean the two
        // passes moved different amounts of data.
        if (segs != ranges.size()) std::abort();
        benchmark::DoNotOptimize(buf.data());
        store_s += secs(t1 - t0);
        raw_s += secs(t2 - t1);
        bytes += uint64_t(segs) * seg_len;
        state.SetIterationTime(secs(t1 - t0));
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["store_MiBps"] = double(bytes) / store_s / (1 << 20);
    state.counters["raw_MiBps"] = double(bytes) / raw_s / (1 << 20);
    // Both passes move the same bytes, so the inverse times give the speed ratio: 2 s through the
    // store against 1 s raw is 0.5.
    state.counters["ratio"] = raw_s / store_s;
}

// Two device kinds by three lengths make six runs; the order {len, file} must match range(0) and
// range(1) above.
void read_args(benchmark::internal::Benchmark *b) {
    for (int64_t file : {0, 1})
        for (int64_t len : {1316, 65536, 1048576}) b->Args({len, file});
    b->ArgNames({"seg_len", "file"});
}

BENCHMARK(BM_segment_read)->Apply(read_args)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace seg_bench

BENCHMARK_MAIN();
