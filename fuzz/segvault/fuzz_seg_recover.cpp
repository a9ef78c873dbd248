// Opening a store whose writable clusters hold hostile bytes: recovery runs
// on each of them from their own records, then every segment is sought and
// read and one more is appended. Nothing may touch memory or device bytes
// out of bounds, nor hang.
//
// Input: byte 0 picks the caches of the open, byte 1 which records are
// resealed with valid check sums after the patches; then patches of
// [cluster, offset (2 bytes), length, bytes...] over the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smss_seg.h"

namespace {

constexpr uint32_t S = 512, C = 16384, N = 6; // data clusters 2..5
constexpr uint32_t kIndexSlots = 12;          // index slots resealed per cluster

struct mem_dev {
    std::vector<uint8_t> mem;
};

std::vector<uint8_t> &mem_of(smss_dev_ctrl *c) { return static_cast<mem_dev *>(c->dev_ctx)->mem; }

int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    auto &m = mem_of(c);
    if (pos > m.size() || len > m.size() - pos) abort(); // the store must stay on the device
    std::memcpy(m.data() + pos, buf, len);
    return 0;
}

uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    auto &m = mem_of(c);
    if (pos > m.size() || len > m.size() - pos) abort();
    std::memcpy(buf, m.data() + pos, len);
    return uint32_t(len);
}

int32_t dev_writev(smss_dev_ctrl *c, uint64_t pos, const smss_dev_piece *p, uint32_t n) {
    for (uint32_t i = 0; i < n; pos += p[i++].len) dev_write(c, pos, p[i].len, p[i].data);
    return 0;
}

void *dev_malloc(smss_dev_ctrl *, uint32_t size) { return std::malloc(size); }
void dev_free(smss_dev_ctrl *, void *p) { std::free(p); }

smss_dev_ctrl ctrl_of(mem_dev *d, uint32_t seg_cache, uint32_t window, uint32_t info_cache) {
    smss_dev_ctrl c{};
    c.dev_ctx = d;
    c.seg_cache_num = seg_cache;
    c.seg_index_window_num = window;
    c.cluster_info_cache_num = info_cache;
    c.dev_write = dev_write;
    c.dev_read = dev_read;
    c.dev_malloc = dev_malloc;
    c.dev_free = dev_free;
    return c;
}

void put_seg(smss_dev *h, smss_cluster_hdl *w, uint32_t len, uint64_t t) {
    static uint8_t payload[1200] = {};
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = t;
    d.end_time = t + 40;
    d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
    d.data_type = 1;
    if (smss_segment_write(h, w, &d, payload) != 0) abort();
}

// Formatted once: clusters 2 and 3 left writable (3 with two segments only
// in its writer's batch), 4 sealed, 5 free; the segments written after 4
// was sealed went out through a vectored device, each with its payload
// check. The image is taken before any handle is closed, as a power cut
// would leave it.
const std::vector<uint8_t> &base_image() {
    static const std::vector<uint8_t> img = [] {
        mem_dev d{std::vector<uint8_t>(uint64_t(C) * N, 0xFF)};
        smss_dev_ctrl c = ctrl_of(&d, 4, 0, 0);
        smss_dev *h = smss_create(&c);
        smss_format_param p{S, C, uint64_t(C) * N, 0};
        if (!h || smss_format(h, &p) != 0) abort();
        smss_cluster_owner o{};
        o.id[0] = 7;
        smss_cluster_hdl *a = smss_cluster_alloc(h, &o, 'w');
        smss_cluster_hdl *b = smss_cluster_alloc(h, &o, 'w');
        smss_cluster_hdl *z = smss_cluster_alloc(h, &o, 'w');
        if (!a || !b || !z) abort();
        for (uint32_t i = 0; i < 5; ++i) put_seg(h, a, 100 + 250 * i, 1000 + 100 * i);
        for (uint32_t i = 0; i < 2; ++i) put_seg(h, z, 700, 5000 + 100 * i);
        if (smss_cluster_close(h, z) != 0) abort();
        if (smss_dev_writev_set(h, dev_writev, 0) != 0) abort();
        for (uint32_t i = 0; i < 4; ++i) put_seg(h, b, 513, 3000 + 100 * i);
        if (smss_cluster_flush(h, a) != 0) abort();
        put_seg(h, a, 1, 1500);
        std::vector<uint8_t> snap = d.mem;
        smss_destroy(h);
        return snap;
    }();
    return img;
}

void reseal_rec(uint8_t *rec, uint32_t tail) {
    smss__put_be32(rec + 8, smss__rec_crc(rec, tail));
}

// Valid check sums over whatever the patches left, so that the hostile
// values get past the checks and reach recovery.
void reseal(std::vector<uint8_t> &m, uint8_t mask) {
    for (uint32_t cid = 2; cid < N; ++cid) {
        uint8_t *cl = m.data() + uint64_t(cid) * C;
        if (mask & 1) {
            uint8_t *ix = m.data() + 2 * S + uint64_t(cid - 2) * S;
            reseal_rec(ix, ix[25] == 1 ? 44 : 172);
        }
        if (mask & 2) reseal_rec(cl + SMSS__HEAD_LEN, cl[SMSS__HEAD_LEN + 12] == 1 ? 16 : 144);
        if (mask & 4) reseal_rec(cl + S, 28);
        if (mask & 8)
            for (uint32_t j = 0; j < kIndexSlots; ++j) {
                uint8_t *e = cl + smss__seg_index_off(C, j);
                smss__put_be32(e, mcrc_32(0, e + 4, 40));
            }
        if (mask & 16) {
            // Meta records along the chain their spans describe.
            uint64_t q = 2 * S;
            for (int i = 0; i < 12 && q + SMSS__SEG_META_SIZE <= C; ++i) {
                uint8_t *r = cl + q;
                smss__put_be32(r + 8, mcrc_32(mcrc_32(0, r, 8), r + 12, r[12] == 1 ? 52 : 180));
                const uint32_t span = smss__get_be32(r + 4);
                if (span == 0) break;
                q += span;
            }
        }
    }
}

void read_cluster(smss_dev *h, uint32_t cid, uint32_t seg_cnt) {
    smss_cluster_hdl *r = smss_cluster_open(h, cid, 'r');
    if (!r) return;
    smss_seg_info seg;
    uint8_t buf[700];
    uint32_t n = 0;
    if (smss_segment_seek(h, r, nullptr, nullptr, &seg) == 0) {
        for (int k = 0; k < 4 && smss_segment_read(h, r, sizeof buf, buf, &n) == 0 && n; ++k) {
        }
        for (int i = 0; i < 80 && smss_segment_next(h, r, nullptr, nullptr, &seg) == 0; ++i)
            for (int k = 0; k < 4 && smss_segment_read(h, r, sizeof buf, buf, &n) == 0 && n; ++k) {
            }
    }
    const uint32_t lim = seg_cnt < 80 ? seg_cnt + 1 : 80;
    for (uint32_t sid = 0; sid < lim; ++sid) smss_segment_direct_read(h, r, sid, sizeof buf, buf, &n);
    for (uint64_t t : {0ull, 1250ull, 3150ull, 5000ull, ~0ull}) {
        smss_segment_seek(h, r, nullptr, &t, &seg);
        smss_segment_read(h, r, sizeof buf, buf, &n);
    }
    smss_seg_info list[16];
    smss_segment_list(h, r, 0, nullptr, 16, list, &n);
    // Whatever was chosen lies inside the cluster.
    auto *rd = reinterpret_cast<smss__cluster_reader *>(r);
    uint32_t sid = 0;
    if (smss_segment_current(h, r, &sid, &seg) == 0 &&
        (rd->curr_offset > C || rd->remain_data > C - rd->curr_offset))
        abort();
    smss_cluster_close(h, r);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    printf_ex_set_level("lib.orvex.segvault", 0);
    (void)base_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t opts = data[0], mask = data[1];
    data += 2;
    size -= 2;

    mem_dev d{base_image()};
    while (size >= 4) {
        const uint32_t cid = data[0] % N;
        const uint32_t off = ((uint32_t(data[1]) << 8) | data[2]) % C;
        size_t len = data[3];
        data += 4;
        size -= 4;
        if (len > size) len = size;
        if (len > C - off) len = C - off;
        std::memcpy(d.mem.data() + uint64_t(cid) * C + off, data, len);
        data += len;
        size -= len;
    }
    reseal(d.mem, mask);

    const uint32_t seg_cache[4] = {0, 1, 4, 16};
    smss_dev_ctrl c = ctrl_of(&d, seg_cache[opts & 3], (opts >> 2) % 5, (opts & 0x20) ? 2 : 0);
    smss_dev *h = smss_create(&c);
    if (!h) abort();
    smss_stor_info info{};
    if (smss_info_get(h, &info) != 0 || info.state != 0) {
        smss_destroy(h);
        return 0;
    }

    smss_cluster_info cl[N];
    uint32_t num = 0;
    if (smss_cluster_list(h, 0, N, cl, &num) != 0) num = 0;
    if (num > N) abort();
    for (uint32_t i = 0; i < num; ++i) read_cluster(h, cl[i].phy_id, cl[i].seg_cnt);

    // One more segment: into a listed cluster that still takes one, else a new one.
    smss_cluster_hdl *w = nullptr;
    for (uint32_t i = 0; i < num && !w; ++i)
        if (cl[i].write_permit) w = smss_cluster_open(h, cl[i].phy_id, 'w');
    if (!w) {
        smss_cluster_owner o{};
        w = smss_cluster_alloc(h, &o, 'w');
    }
    if (w) {
        static const uint8_t payload[900] = {};
        smss_seg_desc sd{};
        sd.data_len = sizeof payload;
        sd.start_time = 9000;
        sd.end_time = 9040;
        sd.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        smss_segment_write(h, w, &sd, payload);
        smss_cluster_close(h, w);
    }
    smss_destroy(h);
    return 0;
}
