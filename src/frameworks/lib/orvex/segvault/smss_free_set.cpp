// The clusters that may be free, as a two-level bit set: finding the first
// one reads a word per 4096 clusters instead of an index entry per cluster.
#include "smss_internal.h"

namespace {

// Marking a cluster sets its bit and the summary bit of the word holding it; clearing drops the
// summary bit only once that word is empty. The search relies on this to skip empty words. Without
// a set, marks and clears do nothing.
uint64_t words_of(uint64_t bits) { return (bits + 63) / 64; }

} // namespace

void smss__free_set_release(smss__stor_dev *s) {
    smss__free(s, s->free_set.bits); // one block holds both levels
    s->free_set = {};
}

// The old set goes first, so a false return leaves none.
bool smss__free_set_reset(smss__stor_dev *s) {
    smss__free_set_release(s);
    const uint32_t n = s->stor_info.total_cluster_num;
    const uint64_t w = words_of(n), sw = words_of(w);
    if (n == 0 || (w + sw) * 8 > UINT32_MAX) return false;
    auto *bits = static_cast<uint64_t *>(smss__malloc(s, uint32_t((w + sw) * 8)));
    if (!bits) return false;
    std::memset(bits, 0, (w + sw) * 8);
    s->free_set.bits = bits;
    s->free_set.sum = bits + w;
    s->free_set.n = n;
    return true;
}

void smss__free_set_mark(smss__stor_dev *s, uint32_t cid) {
    auto &f = s->free_set;
    if (!f.bits || cid >= f.n) return;
    f.bits[cid / 64] |= uint64_t{1} << (cid % 64);
    // Cluster 5000 is bit 8 of bits[78], and word 78 is bit 14 of sum[1].
    f.sum[cid / 4096] |= uint64_t{1} << (cid / 64 % 64);
}

void smss__free_set_clear(smss__stor_dev *s, uint32_t cid) {
    auto &f = s->free_set;
    if (!f.bits || cid >= f.n) return;
    uint64_t &w = f.bits[cid / 64];
    w &= ~(uint64_t{1} << (cid % 64));
    if (w == 0) f.sum[cid / 4096] &= ~(uint64_t{1} << (cid / 64 % 64));
}

uint32_t smss__free_set_next(const smss__stor_dev *s, uint32_t from) {
    const auto &f = s->free_set;
    if (!f.bits || from >= f.n) return f.n;
    const uint64_t nw = words_of(f.n), nsw = words_of(nw);
    uint64_t wi = from / 64;
    // Rest of the first word.
    uint64_t w = f.bits[wi] & (~uint64_t{0} << (from % 64));
    if (w) return uint32_t(wi * 64 + uint64_t(__builtin_ctzll(w)));
    ++wi;
    if (wi >= nw) return f.n;
    uint64_t si = wi / 64;
    // Masks off words already passed: from 100, word 1 was tested above, so the summary search
    // starts at word 2.
    uint64_t sm = f.sum[si] & (~uint64_t{0} << (wi % 64));
    while (!sm) {
        if (++si >= nsw) return f.n;
        sm = f.sum[si];
    }
    wi = si * 64 + uint64_t(__builtin_ctzll(sm));
    // The summary bit guarantees a nonzero word here; __builtin_ctzll is undefined for 0.
    const uint64_t id = wi * 64 + uint64_t(__builtin_ctzll(f.bits[wi]));
    return id < f.n ? uint32_t(id) : f.n;
}
