// Segment lookups over a cluster whose segment records and index table are
// hostile bytes (and whose counter claims any count): seeks, steps and
// reads return codes and never touch memory or device bytes out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smss_seg.h"

namespace {

constexpr uint32_t S = 512, C = 16384, N = 3;

struct mem_dev {
    std::vector<uint8_t> mem = std::vector<uint8_t>(uint64_t(C) * N, 0xFF);
};

mem_dev *dev_of(smss_dev_ctrl *c) { return static_cast<mem_dev *>(c->dev_ctx); }

int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    auto &m = dev_of(c)->mem;
    if (pos > m.size() || len > m.size() - pos) abort();  // the store must stay on the device
    std::memcpy(m.data() + pos, buf, len);
    return 0;
}

uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    auto &m = dev_of(c)->mem;
    if (pos > m.size() || len > m.size() - pos) abort();
    std::memcpy(buf, m.data() + pos, len);
    return uint32_t(len);
}

void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    printf_ex_set_level("lib.orvex.segvault", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint32_t window = data[0] % 5;          // 0: no window
    const uint32_t claimed = data[1] | (uint32_t(data[2]) << 8);
    const bool keep_count = data[3] & 1;
    const bool reseal = data[3] & 2;  // hostile values behind valid check sums
    data += 4;
    size -= 4;

    mem_dev dev;
    smss_dev_ctrl ctrl{};
    ctrl.dev_ctx = &dev;
    ctrl.seg_index_window_num = window;
    ctrl.dev_write = dev_write;
    ctrl.dev_read = dev_read;
    ctrl.dev_malloc = dev_malloc;
    ctrl.dev_free = dev_free;
    smss_dev *h = smss_create(&ctrl);
    smss_format_param p{S, C, uint64_t(C) * N, 0};
    if (!h || smss_format(h, &p) != 0) abort();

    // A few genuine segments first, so that some records are valid.
    smss_cluster_owner owner{};
    smss_cluster_hdl *w = smss_cluster_alloc(h, &owner, 'w');
    if (!w) abort();
    uint8_t payload[600] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        smss_seg_desc d{};
        d.data_len = 100 + 150 * i;
        d.start_time = 100 * i;
        d.end_time = 100 * i + 50;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        smss_segment_write(h, w, &d, payload);
    }
    smss_cluster_close(h, w);
    // Opened over the genuine records: loading compares a sealed cluster's
    // records with its summary and would refuse most hostile ones. The
    // object stays in memory while the reader is open.
    smss_cluster_hdl *r = smss_cluster_open(h, 2, 'r');
    if (!r) abort();

    // Hostile bytes over the segment records and the index table.
    const size_t half = size / 2;
    uint8_t *cl = dev.mem.data() + 2ull * C;
    const size_t area = C - 2 * S;
    std::memcpy(cl + 2 * S, data, half < area ? half : area);
    const size_t tail = (size - half) < area ? size - half : area;
    std::memcpy(cl + C - tail, data + half, tail);

    if (reseal) {
        for (size_t at = C - tail; at + SMSS__SEG_INDEX_SIZE <= C; at += SMSS__SEG_INDEX_SIZE)
            smss__put_be32(cl + at, mcrc_32(0, cl + at + 4, 40));
        // Meta records along the chain the hostile spans describe.
        uint64_t q = 2 * S;
        for (int i = 0; i < 8 && q + SMSS__SEG_META_SIZE <= C; ++i) {
            uint8_t *m = cl + q;
            uint32_t crc = mcrc_32(mcrc_32(0, m, 8), m + 12, m[12] == 1 ? 52 : 180);
            smss__put_be32(m + 8, crc);
            uint32_t span = smss__get_be32(m + 4);
            if (span == 0) break;
            q += span;
        }
    }

    auto *rd = reinterpret_cast<smss__cluster_reader *>(r);
    if (!keep_count) rd->pwc->dsc.seg_cnt = claimed;
    const uint32_t real_cnt = rd->pwc->dsc.seg_cnt;

    smss_seg_info seg;
    uint8_t buf[256];
    uint32_t n = 0;
    uint64_t off = 0;
    smss_segment_seek(h, r, nullptr, nullptr, &seg);
    for (int i = 0; i < 70 && smss_segment_next(h, r, nullptr, nullptr, &seg) == 0; ++i)
        for (int k = 0; k < 4 && smss_segment_read(h, r, sizeof buf, buf, &n) == 0 && n; ++k) {
        }
    for (uint64_t t : {0ull, 75ull, 160ull, 310ull, 1000ull, ~0ull}) {
        smss_segment_seek(h, r, nullptr, &t, &seg);
        smss_segment_read(h, r, sizeof buf, buf, &n);
    }
    for (uint32_t sid : {0u, 1u, 3u, 5u, 63u, 64u, 0xFFFFFFFEu}) {
        smss_segment_direct_read(h, r, sid, sizeof buf, buf, &n);
        smss_segment_get_phy_off(h, r, sid, &off);
    }
    // Whatever was chosen lies inside the cluster.
    uint32_t sid = 0;
    if (smss_segment_current(h, r, &sid, &seg) == 0) {
        if (rd->curr_offset > C || rd->remain_data > C - rd->curr_offset) abort();
    }
    rd->pwc->dsc.seg_cnt = real_cnt;
    smss_cluster_close(h, r);
    // Loaded again, over the hostile records: served, or refused as broken.
    r = smss_cluster_open(h, 2, 'r');
    if (!r && smss_last_err(h) != smss_err_cluster_seg_mismatch) abort();
    if (r) {
        smss_segment_seek(h, r, nullptr, nullptr, &seg);
        smss_segment_read(h, r, sizeof buf, buf, &n);
        smss_cluster_close(h, r);
    }
    smss_destroy(h);
    return 0;
}
