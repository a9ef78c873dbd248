// Opening a store of 1K, 16K and 64K sealed data clusters, next to a raw
// read of the same cluster index area from the same device in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smss_internal.h"

namespace {

// Holds boot cluster 0's record sectors and index area; the data clusters
// behind it read as erased and are never touched by an open of sealed ones.
struct mem_dev {
    std::vector<uint8_t> head;
    uint64_t size;
};

mem_dev *dev_of(smss_dev_ctrl *c) { return static_cast<mem_dev *>(c->dev_ctx); }

int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    mem_dev *d = dev_of(c);
    if (pos + len > d->size) return smss_err_write_fail;
    if (pos < d->head.size()) {
        uint64_t n = std::min<uint64_t>(len, d->head.size() - pos);
        std::memcpy(d->head.data() + pos, buf, n);
    }
    return 0;
}

uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    mem_dev *d = dev_of(c);
    if (pos + len > d->size) return 0;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t n = pos < d->head.size() ? std::min<uint64_t>(len, d->head.size() - pos) : 0;
    if (n) std::memcpy(out, d->head.data() + pos, n);
    if (n < len) std::memset(out + n, 0xFF, len - n);
    return uint32_t(len);
}

void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

constexpr uint32_t S = 512;
// Cluster-info cache of the cached runs: 256 index sectors (128 KiB).
constexpr uint32_t kWindowSectors = 256;

// A formatted store of n data clusters, every one sealed: built with the
// store's own encoders straight into the device image.
struct image {
    mem_dev dev;
    uint32_t N, C;
    explicit image(uint32_t data_clusters) {
        N = data_clusters + 2;
        C = 1u << 20;
        while (uint64_t(C) < uint64_t(N) * S) C <<= 1;
        dev.size = uint64_t(C) * N;
        dev.head.assign(uint64_t(N) * S, 0xFF);
        uint8_t *b = dev.head.data();
        smss__cluster_head_encode(b, SMSS__MAGIC_BOOT, C);
        smss__cluster_meta_rec m{};
        m.version = 2;
        m.state = SMSS_CLUSTER_FREE;
        m.segment_NO = SMSS__GEN_NEVER;
        smss__cluster_meta_encode(b + 12, S, m);
        smss__stor_meta_encode(b + S, smss__stor_meta_rec{1, S, C, N, dev.size});
        smss__cluster_index_rec r{};
        std::memset(r.owner, 0xFF, 12);
        r.state = SMSS_CLUSTER_FREE;
        r.version = 2;
        r.segment_NO = SMSS__GEN_NEVER;
        r.write_permit = 0;
        r.free_sz = C - 2 * S;
        for (uint32_t k = 2; k < N; ++k) smss__cluster_index_encode(b + 2 * S + uint64_t(k - 2) * S, S, r);
    }
    smss_dev_ctrl ctrl(uint32_t ci_cache) {
        smss_dev_ctrl c{};
        c.dev_ctx = &dev;
        c.cluster_info_cache_num = ci_cache;
        c.dev_write = dev_write;
        c.dev_read = dev_read;
        c.dev_malloc = dev_malloc;
        c.dev_free = dev_free;
        return c;
    }
};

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
