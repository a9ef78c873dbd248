/*
 * Writes a channel's frames as checksummed segments into store clusters and finds, checks and
 * reads them back. write either gathers frames in an open pack or hands them on at once;
 * write_pack and write_one fill the descriptor, and write_segment stores it, closing a full
 * cluster and taking a new one through open_cluster. Each new cluster gets an owner record with
 * the channel's name, kind and running order, which is what the listing functions later group and
 * sort by. Frames in the open pack exist only in memory until write, write_pack, set_packing,
 * flush or close writes them out.
 */
#include "store_rec.h"

#include <algorithm>
#include <cstring>

#include "basekit.h"

namespace orvex_rec {

namespace {

// Both keys are compared and copied with sizeof - 1, so their terminating zero never reaches the
// owner's tail.
constexpr char k_kind_key[] = "kind=";
constexpr char k_order_key[] = "ord=";
constexpr size_t k_order_at = 32; // in the owner's tail

} // namespace

bool store_geometry_ok(uint64_t total, uint32_t sector, uint64_t cluster, std::string &why) {
    // The zero test has to come before the modulo. Since a cluster below one sector is refused
    // too, cluster is nonzero when total is divided by it.
    if (sector == 0 || cluster < sector || cluster % sector || cluster > UINT32_MAX) {
        why = "a cluster of " + std::to_string(cluster) + " bytes is no multiple of the " + std::to_string(sector) +
              "-byte sector";
        return false;
    }
    const uint64_t n = total / cluster;
    if (n < 3) {
        why = std::to_string(total) + " bytes hold fewer than 3 clusters of " + std::to_string(cluster);
        return false;
    }
    // Testing n first keeps n * sector within 64 bits. With 512-byte sectors a 1 MiB cluster can
    // index 2048 clusters, so it serves a store of just under 2 GiB plus one cluster at most.
    if (n > UINT32_MAX || n * sector > cluster) {
        why = "a cluster of " + std::to_string(cluster) + " bytes cannot index the " + std::to_string(n) +
              " clusters of " + std::to_string(total) + " bytes";
        return false;
    }
    return true;
}

uint64_t store_fit_cluster(uint64_t total, uint32_t sector, uint64_t least, uint64_t most) {
    std::string why;
    // Each doubling halves the cluster count and doubles the index room. For 16 GiB with 512-byte
    // sectors, from 1 MiB: 16384 clusters need 8 MiB of index, 8192 need 4 MiB, and 4096 need 2
    // MiB, which fits, so 4 MiB is returned. The test of c ends the loop when least is 0 or the
    // shift runs out of 64 bits. The result is a power of two only if least is one.
    for (uint64_t c = least; c && c <= most; c <<= 1)
        if (store_geometry_ok(total, sector, c, why)) return c;
    return 0;
}

std::string store_err(int32_t code) {
    return std::string(smss_err_str(code)) + " (" + smss_err_name(code) + ")";
}

const char *kind_name(uint8_t data_type) {
    switch (codec_of(data_type)) {
    case data_h264: return "h264";
    case data_aac: return "aac";
    case data_h265: return "h265";
    default: return "?";
    }
}

bool make_owner(const channel &ch, smss_cluster_owner &owner, std::string &err) {
    if (ch.name.empty() || ch.name.size() > sizeof owner.id) {
        err = "channel name '" + ch.name + "' must have 1 to 12 characters";
        return false;
    }
    // The zeros matter to the readers: they end a name shorter than the id, end the kind, and make
    // owner_order return 0 until owner_set_order has run. A name that fills the id has no
    // terminator.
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
        // The returned name holds printable characters only; other bytes, the space among them,
        // turn into '?'. Names are compared in this form when clusters are matched to a channel.
        ch.name += (c >= 0x21 && c <= 0x7e) ? c : '?';
    }
    const char *tail = reinterpret_cast<const char *>(owner.tail);
    if (std::memcmp(tail, k_kind_key, sizeof k_kind_key - 1) == 0) {
        // The length is bounded because the tail need not hold a zero. An unknown kind leaves
        // data_type at 0.
        std::string kind(tail + sizeof k_kind_key - 1, strnlen(tail + sizeof k_kind_key - 1, 16));
        if (kind == "h264") ch.data_type = data_h264;
        if (kind == "aac") ch.data_type = data_aac;
        if (kind == "h265") ch.data_type = data_h265;
    }
    return ch;
}

void owner_set_order(smss_cluster_owner &owner, uint64_t order) {
    std::memcpy(owner.tail + k_order_at, k_order_key, sizeof k_order_key - 1);
    // The value follows the four bytes of the key, at tail bytes 36 to 43, highest byte first
    // whatever the host's byte order. Order 1 gives seven zero bytes and then a 1.
    for (int i = 0; i < 8; ++i) owner.tail[k_order_at + 4 + i] = uint8_t(order >> (56 - 8 * i));
}

uint64_t owner_order(const smss_cluster_owner &owner) {
    if (std::memcmp(owner.tail + k_order_at, k_order_key, sizeof k_order_key - 1) != 0) return 0;
    uint64_t order = 0;
    for (int i = 0; i < 8; ++i) order = (order << 8) | owner.tail[k_order_at + 4 + i];
    return order;
}

int32_t channel_writer::open_cluster(std::string &err) {
    smss_cluster_owner owner;
    if (!make_owner(ch_, owner, err)) return smss_err_invalid_ch;
    // The store is searched only while no order is known; after that the writer counts for itself.
    // A channel with no clusters yet stays at 0, so its first cluster gets 1.
    if (order_ == 0) {
        // The channel's newest order in the store; a store without any starts at 1.
        std::vector<smss_cluster_info> all;
        std::string why;
        if (list_clusters(dev_, all, why))
            for (const smss_cluster_info &c : all)
                if (owner_channel(c.owner_info).name == ch_.name) order_ = std::max(order_, owner_order(c.owner_info));
    }
    // The owner carries the next order, but order_ itself moves only after the allocation
    // succeeded, so a failed attempt leaves no gap in the numbering.
    owner_set_order(owner, order_ + 1);
    if (before_alloc_) before_alloc_(ch_.name);
    w_ = smss_cluster_alloc(dev_, &owner, 'w');
    // A full store makes room when its owner can (loop recording), once per
    // cluster freed.
    for (int tries = 0; !w_ && make_room_ && tries < 4 && smss_last_err(dev_) == smss_err_stor_full; ++tries) {
        // A failure to free a cluster ends the retries, and the store's last error is then
        // reported. Errors other than a full store are not retried at all.
        if (make_room_() != 0) break;
        w_ = smss_cluster_alloc(dev_, &owner, 'w');
    }
    if (!w_) {
        int32_t code = smss_last_err(dev_);
        // The caller takes 0 as an open cluster and would go on to write with a null handle, so a
        // missing error code is replaced.
        if (code == 0) code = smss_err_fail;
        err = "cannot allocate a cluster for channel " + ch_.name + ": " + store_err(code);
        return code;
    }
    ++clusters_;
    ++order_;
    return 0;
}

void channel_writer::set_packing(const pack_bounds &b) {
    std::string err;
    // Pending frames lie in buf_ behind the table room of the old frame bound, so they must be
    // written before bounds_ and buf_ change. An error from this write is not passed on.
    write_pack(err);
    bounds_ = b;
    // A pack of one frame is written as a plain segment, so the smallest useful bound is 2.
    bounds_.frames = std::clamp<uint32_t>(b.frames, 2, pack_frames_max);
    smss_stor_info si{};
    if (bounds_.bytes && smss_info_get(dev_, &si) == 0 && si.cluster_size > 4 * si.sector_size) {
        // What an empty cluster takes besides its head and statistics: a
        // meta sector and an index entry.
        const uint64_t room = uint64_t(si.cluster_size) - 3 * si.sector_size - 512;
        // With a 32 KiB cluster and 512-byte sectors the room is 32768 - 1536 - 512 = 30720, so
        // the default bound of 61440 is cut to 30720.
        bounds_.bytes = uint32_t(std::min<uint64_t>(bounds_.bytes, room));
    }
    buf_.clear();
    buf_.shrink_to_fit();
    // The table room is sized for the largest frame count. The byte bound covers table and frames
    // together in pack_takes, so the frames' bytes alone cannot run past the end.
    if (bounds_.bytes) buf_.resize(pack_table_size(bounds_.frames) + bounds_.bytes);
}

int32_t channel_writer::write_segment(const smss_seg_desc &d, const uint8_t *data, std::string &err) {
    // A fresh cluster that cannot take the segment ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!w_) {
            int32_t r = open_cluster(err);
            if (r != 0) return r;
        }
        int32_t r = smss_segment_write(dev_, w_, &d, data);
        if (r == 0) {
            ++segments_;
            uint32_t session = 0, seq = 0;
            // Remembers the identity for take_written. For a pack this is its first frame's seq,
            // which write_pack then moves on to the last one's. A segment without a seq leaves the
            // earlier identity in place.
            if (refer_get_seq(d.refer, session, seq)) {
                written_ = true;
                written_session_ = session;
                written_seq_ = seq;
            }
            return 0;
        }
        if (r != smss_err_cluster_full) {
            err = "writing a segment of channel " + ch_.name + " failed: " + store_err(r);
            return r;
        }
        int32_t c = smss_cluster_close(dev_, w_);
        // Cleared before the result is looked at, so that a handle whose close failed is not
        // closed again by close or the destructor.
        w_ = nullptr;
        if (c != 0) {
            err = "closing a full cluster of channel " + ch_.name + " failed: " + store_err(c);
            return c;
        }
    }
    err = "a segment of " + std::to_string(d.data_len) + " bytes does not fit an empty cluster";
    return smss_err_cluster_full;
}

int32_t channel_writer::write_one(const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key,
                                  uint32_t seq, uint32_t session, uint8_t marks, std::string &err) {
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = start;
    d.end_time = end;
    // Start and end are both set because a segment holds its frame whole. The mask lets no bit of
    // marks but the clock step into the flags.
    d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END | (key ? seg_flag_key : 0) | (marks & seg_flag_clock_step);
    d.data_type = ch_.data_type;
    // refer_set_crc clears the whole refer, so the seq has to be set after it.
    refer_set_crc(d.refer, data, len);
    if (seq != no_seq) refer_set_seq(d.refer, session, seq);
    return write_segment(d, data, err);
}

// What the open cluster can still take in payload; an empty one's when
// none is open.
uint64_t channel_writer::cluster_room() {
    smss_stor_info si{};
    smss_cluster_info ci{};
    // Without the store's geometry the room counts as 0, which makes pack_takes refuse further
    // frames and so gets the open pack written.
    if (smss_info_get(dev_, &si) != 0) return 0;
    uint64_t free = uint64_t(si.cluster_size) - 2 * si.sector_size;
    if (w_ && smss_cluster_info_get(dev_, w_, &ci) == 0) free = ci.free_sz;
    const uint64_t records = si.sector_size + 44; // meta sector, index entry
    // Rounded down to whole 512-byte units: with 100000 bytes free and 512-byte sectors, 100000 -
    // 556 = 99444 gives 99328. The comparison keeps the unsigned subtraction from wrapping.
    return free > records ? (free - records) / 512 * 512 : 0;
}

bool channel_writer::pack_takes(uint32_t len, uint64_t start, uint64_t end, bool key, uint32_t seq,
                                uint32_t session, uint8_t marks) {
    const uint32_t n = uint32_t(pack_.size());
    const uint64_t bytes = uint64_t(pack_table_size(n + 1)) + pack_bytes_ + len;
    // These limits hold for the first frame too. The size counts the table as it would be with
    // this frame added, since the table grows with each entry.
    if (end < start || end - start > UINT32_MAX || bytes > bounds_.bytes) return false;
    if (n == 0) return true;
    if (marks & seg_flag_clock_step) return false; // the mark is the segment's: it starts one
    const pack_entry &first = pack_.front();
    // A video channel's key frame starts a segment; audio packs by time
    // and size alone.
    if (key && codec_of(ch_.data_type) != data_aac) return false;
    if (session != pack_session_ || (seq == no_seq) != (pack_seq_ == no_seq)) return false;
    // Only the first frame's seq is stored, so the others must follow without a gap: a pack of
    // three frames starting at 40 takes 43 next and nothing else.
    if (seq != no_seq && seq != pack_seq_ + n) return false;
    // The span runs to the latest end seen, as a frame may end before an earlier one does. With a
    // bound of 500 ms and a first start of 1000, a frame ending at 1520 is refused.
    if (start < first.start || std::max(pack_end_, end) - first.start > bounds_.ms || n + 1 > bounds_.frames)
        return false;
    // The pack stays within what the cluster can take, which fills it to
    // its end instead of leaving the tail a pack that did not fit.
    return bytes <= cluster_room();
}

int32_t channel_writer::write(const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key,
                              std::string &err, uint32_t seq, uint32_t session, uint8_t marks) {
    if (!bounds_.bytes) return write_one(data, len, start, end, key, seq, session, marks, err);
    // If the open pack cannot be written, the new frame is not stored either and the caller gets
    // the error.
    if (!pack_.empty() && !pack_takes(len, start, end, key, seq, session, marks)) {
        int32_t r = write_pack(err);
        if (r != 0) return r;
    }
    // Asked again because the pack may just have been emptied. An empty pack refuses a frame only
    // for its size or its own times; such a frame becomes a plain segment, and with nothing
    // pending it cannot overtake earlier frames.
    if (!pack_takes(len, start, end, key, seq, session, marks))
        return write_one(data, len, start, end, key, seq, session, marks, err);
    // Frames start behind the room for the largest table, so none has to move when the final table
    // turns out smaller.
    const uint32_t room = pack_table_size(bounds_.frames);
    std::memcpy(buf_.data() + room + pack_bytes_, data, len);
    if (pack_.empty()) {
        pack_seq_ = seq;
        pack_session_ = session;
        pack_marks_ = marks & seg_flag_clock_step;
        pack_end_ = end;
    }
    pack_.push_back({pack_bytes_, len, start, end, key});
    pack_bytes_ += len;
    pack_end_ = std::max(pack_end_, end);
    return 0;
}

int32_t channel_writer::write_pack(std::string &err) {
    if (pack_.empty()) return 0;
    const uint32_t room = pack_table_size(bounds_.frames);
    const pack_entry first = pack_.front();
    int32_t r;
    if (pack_.size() == 1) {
        r = write_one(buf_.data() + room, first.len, first.start, first.end, first.key, pack_seq_, pack_session_,
                      pack_marks_, err);
    } else {
        const uint32_t table = pack_table_size(uint32_t(pack_.size()));
        // The table is placed to end exactly where the frames begin, which makes table and frames
        // one contiguous payload however few frames there are.
        uint8_t *payload = buf_.data() + room - table;
        pack_table_write(payload, pack_, first.start);
        smss_seg_desc d{};
        d.data_len = table + pack_bytes_;
        d.start_time = first.start;
        d.end_time = pack_end_;
        // Taking key and marks from the first frame is enough: pack_takes lets a marked frame, or
        // a key frame of a video channel, only open a pack.
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END | (first.key ? seg_flag_key : 0) | pack_marks_;
        d.data_type = ch_.data_type | data_packed;
        refer_set_crc(d.refer, payload, d.data_len);
        if (pack_seq_ != no_seq) refer_set_seq(d.refer, pack_session_, pack_seq_);
        r = write_segment(d, payload, err);
        // Moves the reported identity to the pack's last frame: 40 with three frames gives 42.
        if (r == 0 && pack_seq_ != no_seq) written_seq_ = pack_seq_ + uint32_t(pack_.size()) - 1;
    }
    // Emptied after a failure as well, so the next frame starts a new pack instead of meeting the
    // same error again.
    pack_.clear();
    pack_bytes_ = 0;
    return r;
}

bool channel_writer::take_written(uint32_t &session, uint32_t &seq) {
    if (!written_) return false;
    // Each report is given once. Frames still waiting in the pack are not covered by it, and the
    // outputs are left alone when there is nothing to report.
    written_ = false;
    session = written_session_;
    seq = written_seq_;
    return true;
}

int32_t channel_writer::flush() {
    std::string err;
    int32_t r = write_pack(err);
    // w_ is read after write_pack, which may have opened or replaced the cluster. The cluster is
    // flushed even if the pack failed, and the pack's error is the one returned.
    int32_t f = w_ ? smss_cluster_flush(dev_, w_) : 0;
    return r != 0 ? r : f;
}

int32_t channel_writer::close() {
    std::string err;
    int32_t p = write_pack(err);
    if (!w_) return p;
    int32_t r = smss_cluster_close(dev_, w_);
    // Makes a second close, such as the destructor's, do nothing; a later write opens a new
    // cluster.
    w_ = nullptr;
    return p != 0 ? p : r;
}

bool cluster_plausible(const smss_cluster_info &c, const smss_stor_info &si) {
    // Keeps the unsigned subtraction below from wrapping. For a 1 MiB cluster with 512-byte
    // sectors the area is 1047552 bytes, which allows at most 4420 segments.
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
        // An empty batch has no last entry to continue from, so the listing ends here.
        if (n == 0) break;
        out.insert(out.end(), batch.begin(), batch.begin() + n);
        // Continues behind the last id returned rather than adding n, because the busy clusters'
        // ids can have gaps.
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
            const uint64_t oa = owner_order(a.owner_info), ob = owner_order(b.owner_info);
            // Clusters without an order sort before those with one, so the two keys are never
            // compared with each other. Orders 2, none at time 500, 1 and none at time 200 come
            // out as 200, 500, 1, 2.
            if ((oa == 0) != (ob == 0)) return oa == 0;
            return oa == 0 ? a.first_seg_time < b.first_seg_time : oa < ob;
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
    // Checked before the first seek, so an implausible segment count never drives the loop below.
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
    // These two codes mean the end of the records or an empty cluster, not a failure. With other
    // errors, out keeps the segments found until then.
    if (ret == smss_err_no_seg_seeked || ret == smss_err_found_no_segment) ret = 0;
    return ret;
}

cluster_readers::~cluster_readers() {
    for (auto &[cid, r] : open_) smss_cluster_close(dev_, r);
}

smss_cluster_hdl *cluster_readers::get(uint32_t cid) {
    auto it = open_.find(cid);
    if (it != open_.end()) return it->second;
    smss_cluster_hdl *r = smss_cluster_open(dev_, cid, 'r');
    // The handle stays owned by this object, so callers must not close it. A failed open is not
    // remembered, and the next call tries again.
    if (r) open_[cid] = r;
    return r;
}

int32_t read_payload_head(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg, uint32_t n,
                          std::vector<uint8_t> &out) {
    smss_stor_info si{};
    smss_info_get(dev, &si);
    // Refused before out is resized, so a damaged length cannot ask for more memory than a cluster
    // holds.
    if (seg.data_len > si.cluster_size || n > seg.data_len) return smss_err_invalid_seg_info;
    smss_seg_info at{};
    int32_t r = smss_segment_direct_seek(dev, reader, seg.sid, &at);
    if (r != 0) return r;
    // The caller's record may be older than the cluster's present content; id and length must
    // still agree before bytes are taken.
    if (at.sid != seg.sid || at.data_len != seg.data_len) return smss_err_seg_meta_broken;
    out.resize(n);
    uint32_t got = 0;
    while (got < n) {
        uint32_t k = 0;
        r = smss_segment_read(dev, reader, n - got, out.data() + got, &k);
        if (r != 0) return r;
        // A read may return less than asked, hence the loop; one that returns nothing would repeat
        // forever. The shortfall is reported as a read failure, and out is complete only when 0 is
        // returned.
        if (k == 0) break;
        got += k;
    }
    return got == n ? 0 : smss_err_read_fail;
}

int32_t read_payload(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg,
                     std::vector<uint8_t> &out) {
    return read_payload_head(dev, reader, seg, seg.data_len, out);
}

namespace {
constexpr uint8_t k_crc_tag[4] = {'c', 'r', 'c', '1'};
constexpr uint8_t k_seq_tag[4] = {'s', 'e', 'q', '1'};
constexpr uint8_t k_session_tag = 'S';
}

void refer_set_seq(smss_seg_refer &r, uint32_t session, uint32_t seq) {
    // Session 0 keeps the older tag because refer_get_seq refuses 'S' followed by three zero
    // bytes. Only the low 24 bits of a session are stored, so it must not exceed 0xFFFFFF to be
    // read back unchanged.
    if (session == 0) {
        std::memcpy(r.pdata + 8, k_seq_tag, sizeof k_seq_tag);
    } else {
        r.pdata[8] = k_session_tag;
        for (int i = 0; i < 3; ++i) r.pdata[9 + i] = uint8_t(session >> (16 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) r.pdata[12 + i] = uint8_t(seq >> (24 - 8 * i));
}

bool refer_get_seq(const smss_seg_refer &r, uint32_t &session, uint32_t &seq) {
    // The capital 'S' differs from the small 's' of the older tag, so the first byte tells the two
    // forms apart. The outputs are meaningful only when true is returned.
    if (r.pdata[8] == k_session_tag) {
        session = (uint32_t{r.pdata[9]} << 16) | (uint32_t{r.pdata[10]} << 8) | r.pdata[11];
        if (session == 0) return false;
    } else if (std::memcmp(r.pdata + 8, k_seq_tag, sizeof k_seq_tag) == 0) {
        session = 0;
    } else {
        return false;
    }
    seq = 0;
    for (int i = 0; i < 4; ++i) seq = (seq << 8) | r.pdata[12 + i];
    return true;
}

void refer_set_crc(smss_seg_refer &r, const uint8_t *data, uint32_t len) {
    // Clears the seq half too, so a refer reused without a new seq does not keep an old identity.
    std::memset(r.pdata, 0, sizeof r.pdata);
    std::memcpy(r.pdata, k_crc_tag, sizeof k_crc_tag);
    const uint32_t c = mcrc_32(0, data, len);
    for (int i = 0; i < 4; ++i) r.pdata[4 + i] = uint8_t(c >> (24 - 8 * i));
}

int refer_check_crc(const smss_seg_refer &r, const uint8_t *data, size_t len) {
    if (std::memcmp(r.pdata, k_crc_tag, sizeof k_crc_tag) != 0) return 0;
    uint32_t want = 0;
    for (int i = 0; i < 4; ++i) want = (want << 8) | r.pdata[4 + i];
    return mcrc_32(0, data, uint32_t(len)) == want ? 1 : -1;
}

} // namespace orvex_rec
