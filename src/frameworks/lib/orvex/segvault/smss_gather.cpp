// Write-behind for devices that asked for it (SMSS_DEV_GATHER): a writer's
// consecutive whole segments, each in its checked one-write form, collect
// in a buffer of the writer's and reach the device as one large write. The
// device sees the same writes in the same order as without it, only runs of
// one writer's adjacent segment writes joined: any other device access
// (index batch, cluster records, reads, another cluster's records) first
// writes every buffer out, so payload still precedes its index entries and
// the records that count it. A tear inside a joined run is told by each
// segment's payload check, so recovery keeps the segments before it.
#include "smss_internal.h"

namespace {

constexpr uint32_t k_cap = 1u << 20;  // bytes a buffer gathers before it goes out
constexpr uint32_t k_align = 4096;    // so a direct device takes it without a bounce

uint8_t *aligned(void *raw) {
    const auto p = reinterpret_cast<uintptr_t>(raw);
    return reinterpret_cast<uint8_t *>((p + k_align - 1) & ~uintptr_t(k_align - 1));
}

int32_t put_out(smss__stor_dev *s, smss__gather &g) {
    if (g.len == 0) return 0;
    const smss_dev_piece p{g.len, g.buf};
    const int32_t r = s->dev_writev ? s->dev_writev(&s->ctrl, g.pos, &p, 1)
                                    : s->ctrl.dev_write(&s->ctrl, g.pos, g.len, g.buf);
    if (r != 0) return r; // kept: the next access tries again, and fails until it lands
    g.len = 0;
    s->gather_pending -= 1;
    return 0;
}

} // namespace

int32_t smss__gather_flush_all(smss__stor_dev *s) {
    if (s->gather_pending == 0) return 0;
    smss__cluster *pwc = s->clusters.list;
    for (uint32_t i = 0; pwc && i < s->clusters.counts; ++i, pwc = pwc->in_dev.next) {
        if (pwc->workers.writers == 0) continue;
        smss__user *h = pwc->workers.list;
        for (uint32_t j = 0; h && j < pwc->workers.counts; ++j, h = h->next) {
            if (!smss__magic_is(h->magic, "writ")) continue;
            const int32_t r = put_out(s, reinterpret_cast<smss__cluster_writer *>(h)->gather);
            if (r != 0) return r;
        }
    }
    return 0;
}

int32_t smss__gather_put(smss__stor_dev *s, smss__cluster_writer *w, uint64_t pos, const smss_dev_piece *p,
                         uint32_t n) {
    smss__gather &g = w->gather;
    uint64_t len = 0;
    for (uint32_t i = 0; i < n; ++i) len += p[i].len;
    if (g.len && g.pos + g.len != pos) {
        // Not the next bytes of this writer's run: everything goes out first.
        const int32_t r = smss__gather_flush_all(s);
        if (r != 0) return r;
    }
    if (g.len && g.len + len > k_cap) {
        const int32_t r = put_out(s, g);
        if (r != 0) return r;
    }
    if (!g.raw && len <= k_cap) {
        g.raw = static_cast<uint8_t *>(smss__malloc(s, k_cap + k_align));
        g.buf = g.raw ? aligned(g.raw) : nullptr;
    }
    if (!g.buf || len > k_cap) {
        // No buffer, or a segment larger than one: it goes out alone, after
        // whatever is gathered.
        const int32_t r = smss__gather_flush_all(s);
        return r != 0 ? r : smss__dev_writev(s, pos, p, n);
    }
    if (g.len == 0) {
        g.pos = pos;
        s->gather_pending += 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(g.buf + g.len, p[i].data, p[i].len);
        g.len += p[i].len;
    }
    return 0;
}

int32_t smss__gather_release(smss__stor_dev *s, smss__cluster_writer *w) {
    smss__gather &g = w->gather;
    int32_t r = put_out(s, g);
    if (g.len) { // could not be written: the segments are lost with the writer
        g.len = 0;
        s->gather_pending -= 1;
    }
    smss__free(s, g.raw);
    g = {};
    return r;
}
