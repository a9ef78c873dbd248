/*
 * Keeps named channels in a segment store and reads them back. Writing goes through
 * channel_writer, which allocates a cluster for its first segment and moves to another when that
 * one is full; the cluster's owner record carries the channel's name and kind. Reading starts at
 * list_clusters, whose result clusters_by_channel groups by that name; list_segments then gives a
 * cluster's segments and read_payload fetches the bytes of one. Failures come back as store codes
 * or as false with a message in err.
 */
#include "store_rec.h"

#include <algorithm>
#include <cstring>

namespace orvex_rec {

namespace {

// A name's position is its negated code, so the order must follow the store's codes; the assert
// below checks only the count.
const char *const k_err_names[] = {
    "smss_err_ok", "smss_err_fail", "smss_err_malloc_fail", "smss_err_seek_fail",
    "smss_err_write_fail", "smss_err_read_fail", "smss_err_illegal_oper", "smss_err_invalid_fs",
    "smss_err_invalid_stor_info", "smss_err_invalid_fs_type", "smss_err_invalid_seq_no",
    "smss_err_invalid_cluster_size", "smss_err_invalid_partion_info", "smss_err_invalid_pointer",
    "smss_err_invalid_dev", "smss_err_invalid_format_param", "smss_err_exceed_end",
    "smss_err_invalid_cluster_meta", "smss_err_cluster_id_mismatch", "smss_err_stor_full",
    "smss_err_invalid_obj", "smss_err_cluster_full", "smss_err_cluster_seg_mismatch",
    "smss_err_cluster_owner_mismatch", "smss_err_found_no_segment", "smss_err_invalid_read_param",
    "smss_err_create_cache_fail", "smss_err_free_fail", "smss_err_no_seg_seeked",
    "smss_err_cluster_is_idle", "smss_err_cluster_phy_exception", "smss_err_cluster_locked",
    "smss_err_cluster_busy", "smss_err_seg_index_broken", "smss_err_seg_meta_broken",
    "smss_err_seg_not_in_cached", "smss_err_seg_no_cache", "smss_err_invalid_seg_id",
    "smss_err_too_many_writers", "smss_err_invalid_cluster_handle", "smss_err_not_allow_write",
    "smss_err_not_allow_read", "smss_err_invalid_opt", "smss_err_invalid_cluster_id",
    "smss_err_invalid_ch", "smss_err_type_illegal", "smss_err_unknow_dev_state",
    "smss_err_invalid_seg_info", "smss_err_lack_seg_flag", "smss_err_mem_leaked",
    "smss_err_conflict_seg_flag_type", "smss_err_cluster_is_resved", "smss_err_cluster_head_broken",
    "smss_err_cluster_not_boot_cluster", "smss_err_cluster_meta_broken",
    "smss_err_try_format_busy_dev", "smss_err_invalid_seg_time"};
static_assert(sizeof k_err_names / sizeof k_err_names[0] == 1 - smss_err_invalid_seg_time,
              "one name per store error code");

constexpr char k_kind_key[] = "kind=";

} // namespace

std::string store_err(int32_t code) {
    constexpr int32_t n = int32_t(sizeof k_err_names / sizeof k_err_names[0]);
    // Listed codes are zero or negative: -3 gives "smss_err_seek_fail (-3)". A positive or
    // unlisted code is printed as a bare number.
    if (code <= 0 && -code < n) return std::string(k_err_names[-code]) + " (" + std::to_string(code) + ")";
    return "error " + std::to_string(code);
}

const char *kind_name(uint8_t data_type) {
    switch (data_type) {
    case data_h264: return "h264";
    case data_aac: return "aac";
    default: return "?";
    }
}

bool make_owner(const channel &ch, smss_cluster_owner &owner, std::string &err) {
    if (ch.name.empty() || ch.name.size() > sizeof owner.id) {
        err = "channel name '" + ch.name + "' must have 1 to 12 characters";
        return false;
    }
    // Zeroed first so that a shorter name and the kind text end in a zero byte. A name that fills
    // id has none, which owner_channel allows for.
    std::memset(&owner, 0, sizeof owner);
    std::memcpy(owner.id, ch.name.data(), ch.name.size());
    std::string tail = std::string(k_kind_key) + kind_name(ch.data_type);
    std::memcpy(owner.tail, tail.data(), tail.size());
    return true;
}

channel owner_channel(const smss_cluster_owner &owner) {
    channel ch;
    size_t n = 0;
    while (n < sizeof owner.id && owner.id[n] != 0) ++n;
    for (size_t i = 0; i < n; ++i) {
        char c = char(owner.id[i]);
        // Bytes outside 0x21 to 0x7e, the space among them, show as '?', so different ids can give
        // the same name: "cam 1" comes back as "cam?1".
        ch.name += (c >= 0x21 && c <= 0x7e) ? c : '?';
    }
    const char *tail = reinterpret_cast<const char *>(owner.tail);
    if (std::memcmp(tail, k_kind_key, sizeof k_kind_key - 1) == 0) {
        // sizeof counts the closing zero of the key, hence the - 1: the kind starts 5 bytes in.
        // strnlen stops after 16 bytes in case no zero follows. An unknown kind leaves data_type
        // at its default.
        std::string kind(tail + sizeof k_kind_key - 1, strnlen(tail + sizeof k_kind_key - 1, 16));
        if (kind == "h264") ch.data_type = data_h264;
        if (kind == "aac") ch.data_type = data_aac;
    }
    return ch;
}

int32_t channel_writer::open_cluster(std::string &err) {
    smss_cluster_owner owner;
    if (!make_owner(ch_, owner, err)) return smss_err_invalid_ch;
    w_ = smss_cluster_alloc(dev_, &owner, 'w');
    if (!w_) {
        int32_t code = smss_last_err(dev_);
        // A failure must not return 0, which write would take as an open cluster.
        if (code == 0) code = smss_err_fail;
        err = "cannot allocate a cluster for channel " + ch_.name + ": " + store_err(code);
        return code;
    }
    ++clusters_;
    return 0;
}

int32_t channel_writer::write(const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key,
                              std::string &err) {
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = start;
    d.end_time = end;
    d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END | (key ? seg_flag_key : 0);
    d.data_type = ch_.data_type;
    // A fresh cluster that cannot take the segment ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!w_) {
            int32_t r = open_cluster(err);
            if (r != 0) return r;
        }
        int32_t r = smss_segment_write(dev_, w_, &d, data);
        if (r == 0) {
            ++segments_;
            return 0;
        }
        // Only a full cluster leads to a second try; after other errors the cluster stays open.
        if (r != smss_err_cluster_full) {
            err = "writing a segment of channel " + ch_.name + " failed: " + store_err(r);
            return r;
        }
        int32_t c = close();
        if (c != 0) {
            err = "closing a full cluster of channel " + ch_.name + " failed: " + store_err(c);
            return c;
        }
    }
    // Both passes met a full cluster, the second a new one. Starting without a cluster, an
    // oversized segment allocates and closes two.
    err = "a segment of " + std::to_string(len) + " bytes does not fit an empty cluster";
    return smss_err_cluster_full;
}

int32_t channel_writer::close() {
    if (!w_) return 0;
    int32_t r = smss_cluster_close(dev_, w_);
    // Cleared even when the close failed, so the handle is not closed twice and the next write
    // allocates a new cluster.
    w_ = nullptr;
    return r;
}

bool cluster_plausible(const smss_cluster_info &c, const smss_stor_info &si) {
    // Keeps the subtraction below from wrapping. Clusters of 64K with 512-byte sectors leave 64512
    // bytes, so at most 64512 / 237 = 272 segments are plausible.
    if (si.cluster_size < 2 * si.sector_size) return false;
    const uint32_t area = si.cluster_size - 2 * si.sector_size;
    // A segment takes at least a 192-byte meta, a 44-byte index entry and a byte.
    return c.seg_cnt <= area / 237 && c.data_size <= area && c.free_sz <= area &&
           c.first_seg_time <= c.last_seg_time;
}

bool list_clusters(smss_dev *dev, std::vector<smss_cluster_info> &out, std::string &err) {
    out.clear();
    smss_stor_info si{};
    if (smss_info_get(dev, &si) != 0 || si.state != 0) {
        err = "no valid store";
        return false;
    }
    std::vector<smss_cluster_info> batch(64);
    uint32_t start = 2;
    while (start < si.total_cluster_num) {
        uint32_t n = 0;
        int32_t r = smss_cluster_list(dev, start, uint32_t(batch.size()), batch.data(), &n);
        if (r != 0) {
            err = "listing clusters from " + std::to_string(start) + " failed: " + store_err(r);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), batch.begin(), batch.begin() + n);
        // Resumes after the last id returned, not at start + n, since the ids returned may have
        // gaps.
        start = batch[n - 1].phy_id + 1;
    }
    return true;
}

std::map<std::string, std::vector<smss_cluster_info>> clusters_by_channel(
    const std::vector<smss_cluster_info> &all) {
    std::map<std::string, std::vector<smss_cluster_info>> m;
    for (const auto &c : all) m[owner_channel(c.owner_info).name].push_back(c);
    for (auto &[name, v] : m)
        std::stable_sort(v.begin(), v.end(), [](const smss_cluster_info &a, const smss_cluster_info &b) {
            // Recording order; clusters with equal times keep the order of the listing.
            return a.first_seg_time < b.first_seg_time;
        });
    return m;
}

int32_t list_segments(smss_dev *dev, uint32_t cid, std::vector<smss_seg_info> &out) {
    out.clear();
    smss_cluster_hdl *r = smss_cluster_open(dev, cid, 'r');
    if (!r) {
        int32_t code = smss_last_err(dev);
        return code ? code : smss_err_fail;
    }
    smss_stor_info si{};
    smss_cluster_info ci{};
    smss_info_get(dev, &si);
    smss_cluster_info_get(dev, r, &ci);
    // Checked before the walk, so a damaged record is refused instead of steering the seek.
    if (!cluster_plausible(ci, si)) {
        smss_cluster_close(dev, r);
        return smss_err_invalid_cluster_meta;
    }
    smss_seg_info s{};
    int32_t ret = smss_segment_seek(dev, r, nullptr, nullptr, &s);
    while (ret == 0) {
        out.push_back(s);
        ret = smss_segment_next(dev, r, nullptr, nullptr, &s);
    }
    smss_cluster_close(dev, r);
    // Running out of segments is the normal end, also for an empty cluster. With another error,
    // out still holds the segments found before it.
    if (ret == smss_err_no_seg_seeked || ret == smss_err_found_no_segment) ret = 0;
    return ret;
}

int32_t read_payload(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg,
                     std::vector<uint8_t> &out) {
    smss_stor_info si{};
    smss_info_get(dev, &si);
    // Bounds the resize below, so a damaged length cannot ask for a huge buffer.
    if (seg.data_len > si.cluster_size) return smss_err_invalid_seg_info;
    smss_seg_info at{};
    int32_t r = smss_segment_direct_seek(dev, reader, seg.sid, &at);
    if (r != 0) return r;
    if (at.sid != seg.sid || at.data_len != seg.data_len) return smss_err_seg_meta_broken;
    out.resize(seg.data_len);
    uint32_t got = 0;
    // A read may return less than asked; an n of 0 ends the loop, and the length check after it
    // turns the shortfall into an error.
    while (got < seg.data_len) {
        uint32_t n = 0;
        r = smss_segment_read(dev, reader, seg.data_len - got, out.data() + got, &n);
        if (r != 0) return r;
        if (n == 0) break;
        got += n;
    }
    if (got != seg.data_len) return smss_err_read_fail;
    return 0;
}

} // namespace orvex_rec
