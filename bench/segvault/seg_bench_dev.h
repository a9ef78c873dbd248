// Devices for the segment benchmarks: memory or an image file (pwrite and
// pread), each with a store formatted on it, plus the raw baseline calls.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basekit.h"
#include "segvault.h"

namespace seg_bench {

// Carries a store's device calls through dev_ctx to a bench_dev, which checks the range and then
// copies to memory or to a temporary file. bench_store fills the callback table, opens the still
// blank device and formats it, so its constructor either leaves a usable store or aborts. While
// watch holds a payload's address, cb_write notes where that payload lands, so the same bytes can
// be written again without the store.
struct bench_dev {
    bool file = false;
    std::vector<uint8_t> mem;
    int fd = -1;
    std::string path;
    uint64_t size = 0;
    // Source buffers of the store's writes, to replay the payloads raw.
    const void *watch = nullptr;
    std::vector<uint64_t> watched_pos;

    explicit bench_dev(uint64_t sz, bool on_file) : file(on_file), size(sz) {
        if (!file) {
            // Memory starts as 0xFF bytes, while a file grown by ftruncate reads as zeros.
            mem.assign(sz, 0xFF);
            return;
        }
        char tmpl[] = "/tmp/segvault_bench_XXXXXX";
        // mkstemp writes the final name into tmpl, so path is copied only after the call.
        fd = mkstemp(tmpl);
        path = tmpl;
        if (fd < 0 || ftruncate(fd, off_t(sz)) != 0) std::abort();
    }
    ~bench_dev() {
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
    }
    // A copy would close the same descriptor and unlink the same path twice.
    bench_dev(const bench_dev &) = delete;
    bench_dev &operator=(const bench_dev &) = delete;

    int32_t write(uint64_t pos, uint64_t len, const void *buf) {
        // Testing pos first keeps size - pos from wrapping, and pos + len is never formed. With
        // size 1000, pos 900 and len 200, 200 > 100 is refused.
        if (pos > size || len > size - pos) return smss_err_write_fail;
        if (!file) {
            std::memcpy(mem.data() + pos, buf, len);
            return 0;
        }
        return pwrite(fd, buf, len, off_t(pos)) == ssize_t(len) ? 0 : smss_err_write_fail;
    }
    uint32_t read(uint64_t pos, uint64_t len, void *buf) {
        if (pos > size || len > size - pos) return 0;
        if (!file) {
            std::memcpy(buf, mem.data() + pos, len);
            return uint32_t(len);
        }
        ssize_t n = pread(fd, buf, len, off_t(pos));
        // A short read returns its real count; an error becomes 0, the same as a range failure.
        return n < 0 ? 0 : uint32_t(n);
    }
};

inline bench_dev *dev_of(smss_dev_ctrl *c) { return static_cast<bench_dev *>(c->dev_ctx); }

inline int32_t cb_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    bench_dev *d = dev_of(c);
    // Matches by address, not content: a payload first copied into another buffer is not recorded.
    if (d->watch && buf == d->watch) d->watched_pos.push_back(pos);
    return d->write(pos, len, buf);
}
inline uint32_t cb_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    return dev_of(c)->read(pos, len, buf);
}
inline void *cb_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
inline void cb_free(smss_dev_ctrl *, void *p) { std::free(p); }

// A formatted store over a device of N clusters of C bytes.
struct bench_store {
    bench_dev dev;
    smss_dev_ctrl ctrl{};
    smss_dev *h = nullptr;
    uint32_t S, C, N;

    bench_store(uint32_t s, uint32_t c, uint32_t n, bool on_file, uint32_t seg_cache,
                uint32_t window = 64)
        : dev(uint64_t(c) * n, on_file), S(s), C(c), N(n) {
        ctrl.dev_ctx = &dev;
        ctrl.seg_cache_num = seg_cache;
        ctrl.seg_index_window_num = window;
        ctrl.cluster_info_cache_num = 16;
        ctrl.dev_write = cb_write;
        ctrl.dev_read = cb_read;
        ctrl.dev_malloc = cb_malloc;
        ctrl.dev_free = cb_free;
        // The blank device fails its first check; that line is expected.
        printf_ex_set_level("lib.orvex.segvault", 0);
        h = smss_create(&ctrl);
        printf_ex_set_level("lib.orvex.segvault", 6);
        smss_format_param p{S, C, uint64_t(C) * N, 0};
        if (!h || smss_format(h, &p) != 0) std::abort();
    }
    // Runs before the members are destroyed, so dev still serves any calls made while closing.
    ~bench_store() { smss_destroy(h); }
    // ctrl.dev_ctx points into this object, and a copy would also destroy h a second time.
    bench_store(const bench_store &) = delete;
    bench_store &operator=(const bench_store &) = delete;
};

using clk = std::chrono::steady_clock;
inline double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace seg_bench
