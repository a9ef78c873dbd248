// A store of sealed busy clusters, three segments each, as the open
// benchmark reads it: boot cluster 0's records and index area, and of each
// data cluster the two sectors its records lie in (the first segment's
// meta sector, and the last sector, which holds the index table), packed
// into one compact byte image. Every other device byte reads as erased.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "smss_internal.h"
#include "smss_seg_record.h"

namespace seg_bench {

struct sealed_image {
    static constexpr uint32_t S = 512;
    static constexpr uint32_t kSegs = 3, kSegLen = 4000;
    uint32_t N = 0, C = 0;
    uint64_t size = 0; // of the device
    uint64_t head = 0; // N * S: boot cluster 0 up to the end of its index area
    std::vector<uint8_t> bytes; // head, then 2 * S per data cluster

    // Offset in bytes of device position pos, or -1 when it is not kept;
    // *run: bytes from pos on that stay in the same case.
    int64_t map(uint64_t pos, uint64_t *run) const {
        if (pos < head) {
            *run = head - pos;
            return int64_t(pos);
        }
        const uint64_t k = pos / C, o = pos % C;
        if (k < 2) {
            *run = (k + 1) * C - pos;
            return -1;
        }
        const uint64_t slot = head + (k - 2) * 2 * S;
        if (o < 2 * S) return *run = 2 * S - o, -1;
        if (o < 3 * S) return *run = 3 * S - o, int64_t(slot + o - 2 * S);
        if (o < C - S) return *run = C - S - o, -1;
        *run = C - o;
        return int64_t(slot + S + o - (C - S));
    }

    explicit sealed_image(uint32_t data_clusters) {
        N = data_clusters + 2;
        C = 1u << 20;
        while (uint64_t(C) < uint64_t(N) * S) C <<= 1;
        size = uint64_t(C) * N;
        head = uint64_t(N) * S;
        bytes.assign(head + uint64_t(data_clusters) * 2 * S, 0xFF);
        uint8_t *b = bytes.data();
        smss__cluster_head_encode(b, SMSS__MAGIC_BOOT, C);
        smss__cluster_meta_rec m{};
        m.version = 2;
        m.state = SMSS_CLUSTER_FREE;
        m.segment_NO = SMSS__GEN_NEVER;
        smss__cluster_meta_encode(b + 12, S, m);
        smss__stor_meta_encode(b + S, smss__stor_meta_rec{1, S, C, N, size});
        const uint64_t r512 = smss__seg_round512(kSegLen);
        for (uint32_t k = 2; k < N; ++k) {
            smss_cluster_owner o{};
            std::memcpy(o.id, &k, sizeof k);
            std::memset(o.tail, 0x5A, sizeof o.tail);
            const uint8_t gen = uint8_t(k % 250);
            const uint64_t t0 = uint64_t(k) * 1000;
            uint8_t *slot = b + head + uint64_t(k - 2) * 2 * S;
            for (uint32_t i = 0; i < kSegs; ++i) {
                smss_seg_info seg{};
                seg.flags = 0;
                seg.data_type = 1;
                seg.data_len = kSegLen;
                seg.pos = uint32_t(2 * S + i * (S + r512));
                seg.start_time = t0 + i * 40;
                seg.end_time = seg.start_time + 40;
                seg.sid = i;
                if (i == 0) smss__seg_meta_encode(slot, S, seg, gen, o);
                smss__seg_index_encode(slot + S + S - SMSS__SEG_INDEX_SIZE * (i + 1), seg, gen);
            }
            smss__cluster_index_rec r{};
            std::memcpy(r.owner, &o, sizeof r.owner);
            r.state = SMSS_CLUSTER_BUSY;
            r.version = 2;
            r.segment_NO = gen;
            r.write_permit = 0;
            r.free_sz = uint32_t(C - 2 * S - kSegs * (S + SMSS__SEG_INDEX_SIZE) - kSegs * r512);
            r.first_seg_time = t0;
            r.last_seg_time = t0 + kSegs * 40;
            r.seg_cnt = kSegs;
            r.data_size = kSegs * kSegLen;
            smss__cluster_index_encode(b + 2 * S + uint64_t(k - 2) * S, S, r);
        }
    }
};

} // namespace seg_bench
