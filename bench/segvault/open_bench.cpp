// Opening a store of 64K and 256K sealed busy clusters (three segments
// each, their records on the device), next to a raw read of the same
// cluster index area from the same device in the same run: in memory (with
// and without the cluster-info window), and from an image file with its
// pages cached or dropped before each open and each raw read. Dropped means
// posix_fadvise(POSIX_FADV_DONTNEED) on the image after its fsync (a
// container may refuse the global drop_caches). The memory runs also print
// what listing costs per cluster and what the first reader on a cluster
// costs now that its records are compared then.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sealed_image.h"

namespace {

using namespace seg_bench;
constexpr uint32_t S = sealed_image::S;
// Cluster-info cache of the cached runs: 256 index sectors (128 KiB).
constexpr uint32_t kWindowSectors = 256;

// The image in memory or in a file; the device maps onto it.
struct dev {
    const sealed_image *img = nullptr;
    int fd = -1; // -1: img->bytes
};

uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    auto *d = static_cast<dev *>(c->dev_ctx);
    if (pos + len > d->img->size) return 0;
    auto *out = static_cast<uint8_t *>(buf);
    for (uint64_t done = 0; done < len;) {
        uint64_t run = 0;
        const int64_t at = d->img->map(pos + done, &run);
        const uint64_t n = std::min(run, len - done);
        if (at < 0) {
            std::memset(out + done, 0xFF, n);
        } else if (d->fd < 0) {
            std::memcpy(out + done, d->img->bytes.data() + at, n);
        } else {
            for (uint64_t got = 0; got < n;) {
                const ssize_t r = pread(d->fd, out + done + got, n - got, off_t(uint64_t(at) + got));
                if (r <= 0) return uint32_t(done + got);
                got += uint64_t(r);
            }
        }
        done += n;
    }
    return uint32_t(len);
}

// The open of sealed clusters writes nothing; a write is refused loudly.
int32_t dev_write(smss_dev_ctrl *, uint64_t, uint64_t, const void *) {
    std::fprintf(stderr, "open_bench: the open wrote to the device\n");
    std::abort();
}

void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

const sealed_image &image_of(uint32_t n) {
    static std::vector<std::unique_ptr<sealed_image>> cache;
    for (auto &e : cache)
        if (e->N == n + 2) return *e;
    cache.push_back(std::make_unique<sealed_image>(n));
    return *cache.back();
}

int file_of(uint32_t n) {
    static std::vector<std::pair<uint32_t, int>> cache;
    for (auto &e : cache)
        if (e.first == n) return e.second;
    const sealed_image &img = image_of(n);
    const char *dir = std::getenv("TMPDIR");
    const std::string path =
        std::string(dir ? dir : "/tmp") + "/orvex_open_bench_" + std::to_string(getpid()) + "_" + std::to_string(n);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || pwrite(fd, img.bytes.data(), img.bytes.size(), 0) != ssize_t(img.bytes.size()) || fsync(fd) != 0) {
        std::perror("image file");
        std::exit(1);
    }
    unlink(path.c_str()); // gone with the process
    cache.emplace_back(n, fd);
    return fd;
}

smss_dev_ctrl ctrl_of(dev &d, uint32_t window) {
    smss_dev_ctrl c{};
    c.dev_ctx = &d;
    c.cluster_info_cache_num = window;
    c.dev_write = dev_write;
    c.dev_read = dev_read;
    c.dev_malloc = dev_malloc;
    c.dev_free = dev_free;
    return c;
}

using clk = std::chrono::steady_clock;
double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void report(benchmark::State &state, uint32_t n, double open_s, double raw_s) {
    state.counters["clusters"] = n;
    state.counters["raw_ms"] = benchmark::Counter(raw_s * 1e3 / double(state.iterations()));
    state.counters["open_per_raw"] = raw_s > 0 ? open_s / raw_s : 0;
    state.counters["clusters_per_s"] = benchmark::Counter(double(n) * double(state.iterations()) / open_s);
}

// Every cluster sealed and busy, none counted broken.
smss_dev *open_checked(benchmark::State &state, smss_dev_ctrl &ctrl, uint32_t n) {
    smss_dev *h = smss_create(&ctrl);
    smss_stor_info info{};
    smss_info_get(h, &info);
    if (info.state == 0 && info.free_cluster_num == 0 && info.exception_cluster_num == 0 &&
        info.total_data_size == uint64_t(n) * sealed_image::kSegs * sealed_image::kSegLen)
        return h;
    smss_destroy(h);
    state.SkipWithError("store did not open as built");
    return nullptr;
}

// After the timed opens: listing every cluster, and the first reader on
// 1024 of them (their records compared with the summary).
void after_open(benchmark::State &state, smss_dev_ctrl &ctrl, uint32_t n) {
    smss_dev *h = open_checked(state, ctrl, n);
    if (!h) return;
    std::vector<smss_cluster_info> ci(4096);
    uint32_t listed = 0;
    auto t0 = clk::now();
    for (uint32_t start = 2; start < n + 2;) {
        uint32_t got = 0;
        if (smss_cluster_list(h, start, uint32_t(ci.size()), ci.data(), &got) != 0 || got == 0) break;
        listed += got;
        start = ci[got - 1].phy_id + 1;
    }
    auto t1 = clk::now();
    const uint32_t readers = std::min<uint32_t>(n, 1024);
    uint32_t ok = 0;
    for (uint32_t k = 2; k < readers + 2; ++k) {
        smss_cluster_hdl *r = smss_cluster_open(h, k, 'r');
        if (r) ok += smss_cluster_close(h, r) == 0;
    }
    auto t2 = clk::now();
    smss_destroy(h);
    if (listed != n || ok != readers) state.SkipWithError("listing or first readers failed");
    state.counters["list_ns_per_cluster"] = secs(t0, t1) * 1e9 / double(n);
    state.counters["first_reader_us"] = secs(t1, t2) * 1e6 / double(readers);
}

// windowed: the open reads the index area through one window, the raw
// baseline reads the area with one call; otherwise one read per entry on
// both sides.
void open_in_memory(benchmark::State &state, bool windowed) {
    const uint32_t n = uint32_t(state.range(0));
    dev d{&image_of(n)};
    smss_dev_ctrl ctrl = ctrl_of(d, windowed ? kWindowSectors : 0);
    std::vector<uint8_t> area(uint64_t(n) * S);
    double open_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        smss_dev *h = open_checked(state, ctrl, n);
        if (!h) break;
        smss_destroy(h);
        auto t1 = clk::now();
        if (windowed) {
            dev_read(&ctrl, 2 * S, area.size(), area.data());
        } else {
            for (uint32_t k = 0; k < n; ++k) dev_read(&ctrl, 2 * S + uint64_t(k) * S, 184, area.data() + uint64_t(k) * S);
        }
        benchmark::DoNotOptimize(area.data());
        auto t2 = clk::now();
        open_s += secs(t0, t1);
        raw_s += secs(t1, t2);
        state.SetIterationTime(secs(t0, t1));
    }
    report(state, n, open_s, raw_s);
    after_open(state, ctrl, n);
}

// From the image file through the window; page cache kept or dropped.
void open_from_file(benchmark::State &state, bool drop) {
    const uint32_t n = uint32_t(state.range(0));
    dev d{&image_of(n), file_of(n)};
    smss_dev_ctrl ctrl = ctrl_of(d, kWindowSectors);
    std::vector<uint8_t> area(uint64_t(n) * S);
    auto settle = [&] {
        if (drop) (void)posix_fadvise(d.fd, 0, 0, POSIX_FADV_DONTNEED);
    };
    double open_s = 0, raw_s = 0;
    for (auto _ : state) {
        settle();
        auto t0 = clk::now();
        smss_dev *h = open_checked(state, ctrl, n);
        if (!h) break;
        smss_destroy(h);
        auto t1 = clk::now();
        settle();
        auto t2 = clk::now();
        dev_read(&ctrl, 2 * S, area.size(), area.data());
        benchmark::DoNotOptimize(area.data());
        auto t3 = clk::now();
        open_s += secs(t0, t1);
        raw_s += secs(t2, t3);
        state.SetIterationTime(secs(t0, t1));
    }
    report(state, n, open_s, raw_s);
}

void BM_open_memory_window(benchmark::State &s) { open_in_memory(s, true); }
void BM_open_memory_no_window(benchmark::State &s) { open_in_memory(s, false); }
void BM_open_file_cached(benchmark::State &s) { open_from_file(s, false); }
void BM_open_file_uncached(benchmark::State &s) { open_from_file(s, true); }

BENCHMARK(BM_open_memory_window)->Arg(65536)->Arg(262144)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_memory_no_window)->Arg(65536)->Arg(262144)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_file_cached)->Arg(65536)->Arg(262144)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_file_uncached)->Arg(65536)->Arg(262144)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
