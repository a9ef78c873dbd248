// Opening a store after a crash with every data cluster left writable
// (0 or 64 segments each written since the last flush, their index entries
// still in the writer's batch), next to opening the same store once it
// has been repaired and closed cleanly, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "segvault.h"

namespace {

struct mem_dev {
    std::vector<uint8_t> mem;
};

int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    auto *d = static_cast<mem_dev *>(c->dev_ctx);
    if (pos > d->mem.size() || len > d->mem.size() - pos) return smss_err_write_fail;
    std::memcpy(d->mem.data() + pos, buf, len);
    return 0;
}

uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    auto *d = static_cast<mem_dev *>(c->dev_ctx);
    if (pos > d->mem.size() || len > d->mem.size() - pos) return 0;
    std::memcpy(buf, d->mem.data() + pos, len);
    return uint32_t(len);
}

void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

constexpr uint32_t S = 512, C = 256 * 1024, kData = 64, N = kData + 2, kSegLen = 1000;

smss_dev_ctrl ctrl_of(mem_dev &d, uint32_t seg_cache) {
    smss_dev_ctrl c{};
    c.dev_ctx = &d;
    c.seg_cache_num = seg_cache;
    c.dev_write = dev_write;
    c.dev_read = dev_read;
    c.dev_malloc = dev_malloc;
    c.dev_free = dev_free;
    return c;
}

// The crash image (every cluster allocated, segs segments each, nothing
// flushed after the allocation) and the same store repaired and closed.
struct images {
    std::vector<uint8_t> crashed, clean;
    explicit images(uint32_t segs) {
        mem_dev d;
        d.mem.assign(uint64_t(C) * N, 0xFF);
        // A batch larger than the segments written: no index entry goes out.
        smss_dev_ctrl c = ctrl_of(d, segs + 1);
        printf_ex_set_level("lib.orvex.segvault", 0); // a blank device fails its check
        smss_dev *h = smss_create(&c);
        printf_ex_set_level("lib.orvex.segvault", 6);
        smss_format_param p{S, C, uint64_t(C) * N, 0};
        if (smss_format(h, &p) != 0) std::abort();
        std::vector<uint8_t> payload(kSegLen, 0x5A);
        uint64_t t = 1000;
        for (uint32_t k = 0; k < kData; ++k) {
            smss_cluster_owner o{};
            o.id[0] = uint8_t(k);
            smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w');
            if (!w) std::abort();
            for (uint32_t i = 0; i < segs; ++i, t += 100) {
                smss_seg_desc sd{};
                sd.data_len = kSegLen;
                sd.start_time = t;
                sd.end_time = t + 50;
                sd.flag = 3;
                if (smss_segment_write(h, w, &sd, payload.data()) != 0) std::abort();
            }
        }
        crashed = d.mem; // the power goes here; the handle's memory is dropped
        smss_destroy(h);
        d.mem = crashed;
        smss_dev_ctrl c2 = ctrl_of(d, 0);
        smss_destroy(smss_create(&c2)); // repairs and seals every cluster
        clean = d.mem;
    }
};

images &images_of(uint32_t segs) {
    static images *zero = nullptr, *full = nullptr;
    images *&slot = segs ? full : zero;
    if (!slot) slot = new images(segs);
    return *slot;
}

using clk = std::chrono::steady_clock;

double timed_open(mem_dev &d, const std::vector<uint8_t> &img, benchmark::State &state) {
    d.mem = img; // not timed
    smss_dev_ctrl c = ctrl_of(d, 0);
    auto t0 = clk::now();
    smss_dev *h = smss_create(&c);
    smss_stor_info info{};
    smss_info_get(h, &info);
    smss_destroy(h);
    auto t1 = clk::now();
    if (info.state != 0 || info.free_cluster_num != 0) state.SkipWithError("store did not open");
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_open_after_crash(benchmark::State &state) {
    const uint32_t segs = uint32_t(state.range(0));
    images &im = images_of(segs);
    mem_dev d;
    double crash_s = 0, clean_s = 0;
    for (auto _ : state) {
        const double a = timed_open(d, im.crashed, state);
        const double b = timed_open(d, im.clean, state);
        crash_s += a;
        clean_s += b;
        state.SetIterationTime(a);
    }
    const double it = double(state.iterations());
    state.counters["clusters"] = kData;
    state.counters["unflushed_segs"] = segs;
    state.counters["crash_open_us"] = benchmark::Counter(crash_s * 1e6 / it);
    state.counters["clean_open_us"] = benchmark::Counter(clean_s * 1e6 / it);
    state.counters["crash_per_clean"] = clean_s > 0 ? crash_s / clean_s : 0;
}

BENCHMARK(BM_open_after_crash)->Arg(0)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
