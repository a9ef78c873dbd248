// Opening a store of 16K and 64K sealed data clusters, next to a raw read
// of the same cluster index area from the same device in the same run: in
// memory (with and without the cluster-info window), and from an image
// file with its pages cached or dropped (posix_fadvise DONTNEED) before
// each open and before each raw read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "index_image.h"

namespace {

using namespace seg_bench;

image &image_of(uint32_t n) {
    static std::vector<std::pair<uint32_t, image *>> cache;
    for (auto &e : cache)
        if (e.first == n) return *e.second;
    cache.emplace_back(n, new image(n));
    return *cache.back().second;
}

using clk = std::chrono::steady_clock;

// The image's written head in a file; the device beyond it reads as
// erased, as the memory image does.
struct file_dev {
    int fd = -1;
    uint64_t head = 0, size = 0;
    std::string path;
};

uint32_t file_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    auto *d = static_cast<file_dev *>(c->dev_ctx);
    if (pos + len > d->size) return 0;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len && pos + done < d->head) {
        const uint64_t want = std::min(len - done, d->head - pos - done);
        const ssize_t n = pread(d->fd, out + done, want, off_t(pos + done));
        if (n <= 0) return uint32_t(done);
        done += uint64_t(n);
    }
    if (done < len) std::memset(out + done, 0xFF, len - done);
    return uint32_t(len);
}

int32_t file_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    auto *d = static_cast<file_dev *>(c->dev_ctx);
    if (pos + len > d->size) return smss_err_write_fail;
    if (pos >= d->head) return 0;
    const uint64_t n = std::min(len, d->head - pos);
    return pwrite(d->fd, buf, n, off_t(pos)) == ssize_t(n) ? 0 : smss_err_write_fail;
}

file_dev &file_of(uint32_t n) {
    static std::vector<std::pair<uint32_t, file_dev *>> cache;
    for (auto &e : cache)
        if (e.first == n) return *e.second;
    image &img = image_of(n);
    auto *d = new file_dev;
    const char *dir = std::getenv("TMPDIR");
    d->path = std::string(dir ? dir : "/tmp") + "/orvex_open_bench_" + std::to_string(getpid()) + "_" +
              std::to_string(n);
    d->fd = open(d->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    d->head = img.dev.head.size();
    d->size = img.dev.size;
    if (d->fd < 0 || pwrite(d->fd, img.dev.head.data(), d->head, 0) != ssize_t(d->head) || fsync(d->fd) != 0) {
        std::perror("image file");
        std::exit(1);
    }
    unlink(d->path.c_str()); // gone with the process
    cache.emplace_back(n, d);
    return *d;
}

void report(benchmark::State &state, uint32_t n, double open_s, double raw_s) {
    state.counters["clusters"] = n;
    state.counters["raw_us"] = benchmark::Counter(raw_s * 1e6 / double(state.iterations()));
    state.counters["open_per_raw"] = raw_s > 0 ? open_s / raw_s : 0;
    state.counters["clusters_per_s"] = benchmark::Counter(double(n) * double(state.iterations()) / open_s);
}

bool open_ok(benchmark::State &state, smss_dev_ctrl &ctrl, uint32_t n) {
    smss_dev *h = smss_create(&ctrl);
    smss_stor_info info;
    smss_info_get(h, &info);
    smss_destroy(h);
    if (info.state == 0 && info.free_cluster_num == n) return true;
    state.SkipWithError("store did not open");
    return false;
}

// windowed: the open reads the index area through one window, the raw
// baseline reads the area with one call; otherwise one read per entry on
// both sides.
void open_in_memory(benchmark::State &state, bool windowed) {
    const uint32_t n = uint32_t(state.range(0));
    image &img = image_of(n);
    smss_dev_ctrl ctrl = img.ctrl(windowed ? kWindowSectors : 0);
    std::vector<uint8_t> area(uint64_t(img.N - 2) * S);
    double open_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        if (!open_ok(state, ctrl, n)) break;
        auto t1 = clk::now();
        if (windowed) {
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
    report(state, n, open_s, raw_s);
}

// From the image file through the window; page cache kept or dropped.
void open_from_file(benchmark::State &state, bool drop) {
    const uint32_t n = uint32_t(state.range(0));
    image &img = image_of(n);
    file_dev &d = file_of(n);
    smss_dev_ctrl ctrl = img.ctrl(kWindowSectors);
    ctrl.dev_ctx = &d;
    ctrl.dev_read = file_read;
    ctrl.dev_write = file_write;
    std::vector<uint8_t> area(uint64_t(img.N - 2) * S);
    auto settle = [&] {
        if (drop) (void)posix_fadvise(d.fd, 0, 0, POSIX_FADV_DONTNEED);
    };
    double open_s = 0, raw_s = 0;
    for (auto _ : state) {
        settle();
        auto t0 = clk::now();
        if (!open_ok(state, ctrl, n)) break;
        auto t1 = clk::now();
        settle();
        auto t2 = clk::now();
        file_read(&ctrl, 2 * S, area.size(), area.data());
        benchmark::DoNotOptimize(area.data());
        auto t3 = clk::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        open_s += o;
        raw_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(o);
    }
    report(state, n, open_s, raw_s);
}

void BM_open_memory_window(benchmark::State &s) { open_in_memory(s, true); }
void BM_open_memory_no_window(benchmark::State &s) { open_in_memory(s, false); }
void BM_open_file_cached(benchmark::State &s) { open_from_file(s, false); }
void BM_open_file_uncached(benchmark::State &s) { open_from_file(s, true); }

BENCHMARK(BM_open_memory_window)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_memory_no_window)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_file_cached)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_file_uncached)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
