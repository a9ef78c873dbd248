// A message built in place in the list (create, the builders, finish,
// free) against the plain baseline of the same record: pack_copy of its
// source into a heap block (malloc, copy, free). Reports both costs and
// their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pack_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_of(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

void BM_build_in_place_vs_pack_copy(benchmark::State &state) {
    mmq_list *l = mmq_list_create(nullptr, 0x100000, 4);
    pbt::tree_source s;
    pbt::make_source(s, 3);
    // The same content as one source record with plain pointers.
    pbt::tree_msg rec = s.rec;
    alignas(8) unsigned char serial[512];
    const int32_t sn = pack_serial_encode(&pbt::branch_def, &s.branches[0], serial, sizeof serial, PACK_SERIAL_NAME);
    std::vector<pack_slot> names(s.names.size());
    for (size_t i = 0; i < names.size(); ++i) pack_slot_set(&names[i], s.names[i].len, s.names[i].data);
    pack_slot_set(&rec.title, s.title.len, s.title.data);
    pack_slot_set(&rec.raw, s.raw.len, s.raw.data);
    pack_slot_set(&rec.names, uint32_t(names.size()), names.data());
    pack_slot_set(&rec.branches, uint32_t(s.branches.size()), s.branches.data());
    pack_slot_set(&rec.serial, uint32_t(sn), serial);
    double ta = 0, tb = 0;
    uint64_t n = 0;
    bool ok = l && sn > 0;
    for (auto _ : state) {
        if (!ok) break;
        auto t0 = clk::now();
        for (int i = 0; i < 1000; ++i) {
            void *m = pbt::build_tree(l, s);
            ok = ok && m && msg_save_finish(m) == 0 && msg_destroy_pack(l, m) == 0;
        }
        const double x = seconds_of(t0);
        t0 = clk::now();
        for (int i = 0; i < 1000; ++i) {
            void *b = malloc(4096);
            ok = ok && b && pack_copy(&pbt::tree_def, b, b, 0, 4096, sizeof rec, &rec, &rec, 0) > 0;
            benchmark::DoNotOptimize(b);
            free(b);
        }
        const double y = seconds_of(t0);
        ta += x;
        tb += y;
        n += 1000;
        state.SetIterationTime(x);
    }
    if (!ok) state.SkipWithError("a build or a copy failed");
    if (n) {
        state.counters["in_place_ns"] = ta / double(n) * 1e9;
        state.counters["pack_copy_ns"] = tb / double(n) * 1e9;
        state.counters["ratio"] = ta / tb;
    }
    mmq_list_destroy(l);
}

} // namespace

BENCHMARK(BM_build_in_place_vs_pack_copy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
