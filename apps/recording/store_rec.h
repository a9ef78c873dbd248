// Recording into a store: channels named by their clusters' owner, one
// writer per channel that moves on to a new cluster when one fills, and
// the listing of what a store holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame_pack.h"
#include "segvault.h"

namespace orvex_rec {

// Segment data types (a pack of frames has data_packed set besides) and
// the flag marking a segment a player can start at.
enum : uint8_t { data_h264 = 1, data_aac = 2, data_h265 = 3 };
// A video data type (H.264 or H.265 access units, Annex B), packed or not.
inline bool is_video(uint8_t data_type) {
    return codec_of(data_type) == data_h264 || codec_of(data_type) == data_h265;
}
constexpr uint8_t seg_flag_key = 0x20;
// The channel's first frame after the wall clock stepped at capture: the
// times on either side are on different clocks (stream_clock.h).
constexpr uint8_t seg_flag_clock_step = 0x40;

// The owner's id holds the channel name (at most 12 bytes, zero padded);
// its tail holds "kind=h264", "kind=h265" or "kind=aac", and from byte 32 "ord=" and
// the cluster's place among its channel's clusters in the order they were
// written (big-endian, from 1). Clusters written before that field have
// zeros there.
struct channel {
    std::string name;
    uint8_t data_type = 0;
};
bool make_owner(const channel &ch, smss_cluster_owner &owner, std::string &err);
channel owner_channel(const smss_cluster_owner &owner);
void owner_set_order(smss_cluster_owner &owner, uint64_t order);
// 0 when the cluster carries none.
uint64_t owner_order(const smss_cluster_owner &owner);
const char *kind_name(uint8_t data_type);

// The geometry smss_format accepts: at least 3 clusters of a multiple of
// the sector, and a boot cluster that indexes each with one sector. false
// with why set otherwise.
bool store_geometry_ok(uint64_t total, uint32_t sector, uint64_t cluster, std::string &why);
// The smallest power-of-two cluster from least up to most that forms a
// valid store of total bytes; 0 when none does.
uint64_t store_fit_cluster(uint64_t total, uint32_t sector, uint64_t least, uint64_t most);

// A store error code in words, its name beside them.
std::string store_err(int32_t code);

// Frames gathered into one segment (a pack, frame_pack.h) until a bound:
// bytes 0 writes every frame as a segment of its own.
struct pack_bounds {
    uint32_t bytes = 0;  // payload with its table, kept below the room of an empty cluster
    uint32_t ms = 500;   // from the first frame's start to the last one's end
    uint32_t frames = 256;
};
constexpr uint32_t pack_bytes_default = 60u << 10; // with its meta sector, one write of the device

class channel_writer {
public:
    channel_writer(smss_dev *dev, channel ch) : dev_(dev), ch_(std::move(ch)) {}
    channel_writer(const channel_writer &) = delete;
    channel_writer &operator=(const channel_writer &) = delete;
    ~channel_writer() { close(); }

    void set_packing(const pack_bounds &b);

    // Stores one frame, allocating a cluster first when the current one is
    // full; session and seq (when seq is not no_seq) go into its refer.
    // Packing, the frame joins the open pack; the pack is written first
    // when the frame would take it past a bound or past the cluster's room,
    // is a video key frame (a time seek lands on a picture), is of another
    // session or not the next seq, or carries marks (seg_flag_clock_step:
    // a marked frame starts a segment, which carries the mark). 0 or a
    // store error code, with err set: then the frames of a pack that could
    // not be written are dropped.
    static constexpr uint32_t no_seq = UINT32_MAX;
    int32_t write(const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key,
                  std::string &err, uint32_t seq = no_seq, uint32_t session = 0, uint8_t marks = 0);
    // The open pack written (one frame as a plain segment); 0 when none.
    int32_t write_pack(std::string &err);
    // Frames waiting in the open pack.
    uint32_t pending() const { return uint32_t(pack_.size()); }
    // The last frame carrying a seq written since the last call.
    bool take_written(uint32_t &session, uint32_t &seq);

    // The open pack written, then the cluster sealed.
    int32_t close();
    // The open pack written, the cluster's index batch and summary too, the
    // cluster left open for more; 0 when nothing is open.
    int32_t flush();

    uint32_t clusters_used() const { return clusters_; }
    uint32_t segments() const { return segments_; }

private:
    int32_t open_cluster(std::string &err);
    int32_t write_segment(const smss_seg_desc &d, const uint8_t *data, std::string &err);
    int32_t write_one(const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key, uint32_t seq,
                      uint32_t session, uint8_t marks, std::string &err);
    bool pack_takes(uint32_t len, uint64_t start, uint64_t end, bool key, uint32_t seq, uint32_t session,
                    uint8_t marks);
    uint64_t cluster_room();

public:
    // Called when the store has no free cluster: 0 when it freed one.
    void set_make_room(std::function<int32_t()> f) { make_room_ = std::move(f); }
    // Called with the channel's name before each new cluster is taken.
    void set_before_alloc(std::function<void(const std::string &)> f) { before_alloc_ = std::move(f); }

private:
    std::function<int32_t()> make_room_;
    std::function<void(const std::string &)> before_alloc_;

    smss_dev *dev_;
    channel ch_;
    smss_cluster_hdl *w_ = nullptr;
    uint64_t order_ = 0; // of the channel's last cluster; found at the first allocation
    uint32_t clusters_ = 0;
    uint32_t segments_ = 0;

    pack_bounds bounds_;
    // The open pack: the table's room in front of the frames' bytes, so the
    // payload goes to the store without a copy.
    std::vector<uint8_t> buf_;
    std::vector<pack_entry> pack_;
    uint32_t pack_bytes_ = 0; // frames' bytes in buf_
    uint64_t pack_end_ = 0;
    uint32_t pack_seq_ = no_seq, pack_session_ = 0; // of its first frame
    uint8_t pack_marks_ = 0;                          // of its first frame
    bool written_ = false;
    uint32_t written_seq_ = 0, written_session_ = 0;
};

// A cluster summary that fits its cluster: a damaged or forged one
// could otherwise send a reader over billions of segment ids.
bool cluster_plausible(const smss_cluster_info &c, const smss_stor_info &si);

// Every busy cluster, by id. false when listing failed (err set).
bool list_clusters(smss_dev *dev, std::vector<smss_cluster_info> &out, std::string &err);

// Busy clusters grouped by channel name, each group in the order it was
// written: clusters without an order first, by their first segment's time
// (as stores of earlier builds are), then by their order. A clock that
// stepped back does not reorder them.
std::map<std::string, std::vector<smss_cluster_info>> clusters_by_channel(
    const std::vector<smss_cluster_info> &all);

// Segment records of one cluster in id order (unreadable ids skipped);
// smss_err_invalid_cluster_meta for an implausible cluster.
int32_t list_segments(smss_dev *dev, uint32_t cid, std::vector<smss_seg_info> &out);

// Readers kept open for one pass over a store, one per cluster, all
// closed at the end.
class cluster_readers {
public:
    explicit cluster_readers(smss_dev *dev) : dev_(dev) {}
    ~cluster_readers();
    cluster_readers(const cluster_readers &) = delete;
    cluster_readers &operator=(const cluster_readers &) = delete;
    // The cluster's reader, opened on first use; null when it cannot be.
    smss_cluster_hdl *get(uint32_t cid);

private:
    smss_dev *dev_;
    std::map<uint32_t, smss_cluster_hdl *> open_;
};

// Reads a segment's whole payload through a reader positioned on it; a
// length beyond the cluster size is refused.
int32_t read_payload(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg,
                     std::vector<uint8_t> &out);
// Only its first n bytes (a pack's frame table), n at most its length.
int32_t read_payload_head(smss_dev *dev, smss_cluster_hdl *reader, const smss_seg_info &seg, uint32_t n,
                          std::vector<uint8_t> &out);

// A segment's 16-byte refer holds "crc1" and the CRC-32 of its payload
// (big-endian) when the recorder wrote it; older segments carry none.
void refer_set_crc(smss_seg_refer &r, const uint8_t *data, uint32_t len);
// 1 the payload matches, -1 it does not, 0 the segment carries no CRC.
int refer_check_crc(const smss_seg_refer &r, const uint8_t *data, size_t len);

// The refer's second half holds the frame's identity when a bus recorder
// wrote it: 'S', its capture session (24 bits) and its sequence number in
// the session's channel (big-endian). Recorders of earlier builds wrote
// "seq1" and a sequence number counting the channel's frames for the
// store's life: session 0.
void refer_set_seq(smss_seg_refer &r, uint32_t session, uint32_t seq);
// false when the segment carries none.
bool refer_get_seq(const smss_seg_refer &r, uint32_t &session, uint32_t &seq);

} // namespace orvex_rec
