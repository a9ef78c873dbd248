// A store image in memory for the index-area benchmarks: boot cluster 0's
// record sectors and index area, built with the store's own encoders.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smss_internal.h"

namespace seg_bench {

// Holds boot cluster 0's record sectors and index area; the data clusters
// behind it read as erased and are never touched by an open of sealed ones.
struct mem_dev {
    std::vector<uint8_t> head;
    uint64_t size;
};

inline mem_dev *dev_of(smss_dev_ctrl *c) { return static_cast<mem_dev *>(c->dev_ctx); }

inline int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    mem_dev *d = dev_of(c);
    if (pos + len > d->size) return smss_err_write_fail;
    if (pos < d->head.size()) {
        uint64_t n = std::min<uint64_t>(len, d->head.size() - pos);
        std::memcpy(d->head.data() + pos, buf, n);
    }
    return 0;
}

inline uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    mem_dev *d = dev_of(c);
    if (pos + len > d->size) return 0;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t n = pos < d->head.size() ? std::min<uint64_t>(len, d->head.size() - pos) : 0;
    if (n) std::memcpy(out, d->head.data() + pos, n);
    if (n < len) std::memset(out + n, 0xFF, len - n);
    return uint32_t(len);
}

inline void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
inline void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

constexpr uint32_t S = 512;
// Cluster-info cache of the cached runs: 256 index sectors (128 KiB).
constexpr uint32_t kWindowSectors = 256;

// A formatted store of n data clusters, every one sealed: built with the
// store's own encoders straight into the device image.
struct image {
    mem_dev dev;
    uint32_t N, C;
    // Every entry sealed in state st, but the last free_tail ones free.
    explicit image(uint32_t data_clusters, uint8_t st = SMSS_CLUSTER_FREE, uint32_t free_tail = 0) {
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
        for (uint32_t k = 2; k < N; ++k) {
            r.state = k + free_tail >= N ? SMSS_CLUSTER_FREE : st;
            smss__cluster_index_encode(b + 2 * S + uint64_t(k - 2) * S, S, r);
        }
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

} // namespace seg_bench
