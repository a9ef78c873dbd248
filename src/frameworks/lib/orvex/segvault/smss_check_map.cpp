// What this handle learned about each sealed cluster's records: not yet
// compared with the summary, agreeing, or disagreeing. Two bits per id, so
// the comparison runs once per cluster and handle, when the cluster is
// first opened for reading or writing, not for every cluster at open.
#include "smss_internal.h"

namespace {

constexpr uint64_t kPerWord = 32; // ids per 64-bit word

} // namespace

void smss__check_map_release(smss__stor_dev *s) {
    smss__free(s, s->check_map.bits);
    s->check_map = {};
}

bool smss__check_map_reset(smss__stor_dev *s) {
    smss__check_map_release(s);
    const uint32_t n = s->stor_info.total_cluster_num;
    const uint64_t bytes = (uint64_t(n) + kPerWord - 1) / kPerWord * 8;
    if (n == 0 || bytes > UINT32_MAX) return false;
    auto *bits = static_cast<uint64_t *>(smss__malloc(s, uint32_t(bytes)));
    if (!bits) return false;
    std::memset(bits, 0, bytes);
    s->check_map.bits = bits;
    s->check_map.n = n;
    return true;
}

smss__check smss__check_map_get(const smss__stor_dev *s, uint32_t cid) {
    const auto &m = s->check_map;
    if (!m.bits || cid >= m.n) return smss__check::unchecked;
    return smss__check((m.bits[cid / kPerWord] >> (cid % kPerWord * 2)) & 3u);
}

void smss__check_map_set(smss__stor_dev *s, uint32_t cid, smss__check v) {
    auto &m = s->check_map;
    if (!m.bits || cid >= m.n) return;
    uint64_t &w = m.bits[cid / kPerWord];
    const unsigned sh = unsigned(cid % kPerWord * 2);
    w = (w & ~(uint64_t{3} << sh)) | (uint64_t(v) << sh);
}
