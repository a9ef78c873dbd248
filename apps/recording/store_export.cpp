#include "store_export.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "basekit.h"
#include "boxfile.h"
#include "clock_marks.h"
#include "es_split.h"
#include "esparse.h"
#include "frame_read.h"
#include "store_rec.h"

namespace orvex_rec {

namespace {

using readers = cluster_readers;

// Where the export's time 0 lies on the tracks' clocks, in seconds: room
// for the decoding times of pictures shown after later ones.
constexpr uint64_t k_origin_s = 16;

// The times of a track's samples in its own units, from their stored
// starts (whole milliseconds): with a frame length, snapped to whole
// frames from the track's first sample, which undoes the rounding of the
// store; without, the milliseconds. Always increasing. first is the
// export's time 0 (ms).
std::vector<uint64_t> track_times(const std::vector<uint64_t> &starts, uint64_t first, uint32_t time_scale,
                                  uint32_t frame) {
    std::vector<uint64_t> t;
    if (starts.empty()) return t;
    const uint64_t lead = (starts[0] - first) * time_scale / 1000; // track starts after time 0
    const uint64_t origin = k_origin_s * time_scale + lead;
    uint64_t prev = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        const uint64_t ms = starts[k] - starts[0];
        uint64_t v = frame ? origin + (ms * time_scale + 500 * frame) / (1000 * uint64_t(frame)) * frame
                           : origin + ms * time_scale / 1000;
        if (k > 0 && v <= prev) v = prev + (frame ? frame : 1);
        t.push_back(v);
        prev = v;
    }
    return t;
}

bool is_key(const smss_seg_info &s) { return (s.flags & seg_flag_key) != 0; }

// Position in a channel: cluster index and segment id.
struct cursor {
    size_t ci;
    uint32_t sid;
    smss_seg_info info;
};

// The segment covering t (or the first after it) in the channel's
// clusters, found with the store's time seek.
bool seek_time(smss_dev *dev, readers &rd, const std::vector<smss_cluster_info> &cl, uint64_t t,
               cursor &at) {
    size_t ci = 0;
    while (ci < cl.size() && cl[ci].last_seg_time <= t) ++ci;
    if (ci == cl.size()) return false;
    smss_cluster_hdl *r = rd.get(cl[ci].phy_id);
    if (!r) return false;
    uint64_t when = t;
    smss_seg_info s{};
    if (smss_segment_seek(dev, r, nullptr, &when, &s) != 0) return false;
    // The seek lands on the segment covering t or on a neighbour.
    while (s.end_time <= t) {
        smss_seg_info n{};
        if (smss_segment_next(dev, r, nullptr, nullptr, &n) != 0) break;
        s = n;
    }
    at = {ci, s.sid, s};
    return true;
}

// Steps back to the nearest key segment at or before the cursor, across
// clusters; false when the channel has none before it.
bool back_to_key(smss_dev *dev, readers &rd, const std::vector<smss_cluster_info> &cl, cursor &at) {
    cursor c = at;
    while (!is_key(c.info)) {
        if (c.sid == 0) {
            if (c.ci == 0) return false;
            --c.ci;
            if (cl[c.ci].seg_cnt == 0) return false;
            c.sid = cl[c.ci].seg_cnt;
        }
        smss_cluster_hdl *r = rd.get(cl[c.ci].phy_id);
        if (!r) return false;
        smss_seg_info s{};
        if (smss_segment_direct_seek(dev, r, c.sid - 1, &s) != 0 || s.sid != c.sid - 1) return false;
        c.sid = s.sid;
        c.info = s;
    }
    at = c;
    return true;
}

// Frames of the channel from the cursor's segment on, in the order they
// were written, whose start is before to. A clock that stepped back brings
// times of the range again after later ones: the rest of the cluster and
// every later cluster that may hold a start in [from, to) are looked at
// too (their summaries tell), taking the frames that start in it. A pack
// whose table cannot be read goes to bad, its frames left out.
void collect(smss_dev *dev, readers &rd, const std::vector<smss_cluster_info> &cl, cursor at, uint64_t from,
             uint64_t to, std::vector<stored_frame> &out,
             const std::function<void(uint32_t cid, const smss_seg_info &, const std::string &)> &bad) {
    size_t ci = at.ci;
    smss_cluster_hdl *r = rd.get(cl[ci].phy_id);
    smss_seg_info s{};
    if (!r || smss_segment_direct_seek(dev, r, at.sid, &s) != 0) return;
    bool past = false; // a frame at or after to was met: only [from, to) from here on
    std::vector<stored_frame> frames;
    std::string why;
    for (;;) {
        if (s.start_time >= to) {
            past = true;
        } else if (!past || s.end_time >= from) {
            const uint32_t cid = cl[ci].phy_id;
            const frames_state st = segment_frames(dev, r, cid, s, frames, why);
            if (st != frames_state::ok) bad(cid, s, why);
            for (const stored_frame &f : frames) {
                if (f.start >= to) past = true;
                else if (!past || f.start >= from) out.push_back(f);
            }
            // The table's read moved the reader: back on the segment.
            if (is_packed(s.data_type) && smss_segment_direct_seek(dev, r, s.sid, &s) != 0) return;
        }
        if (smss_segment_next(dev, r, nullptr, nullptr, &s) == 0) continue;
        // On to the channel's next cluster (past the range: the next that may hold part of it).
        for (;;) {
            if (++ci == cl.size()) return;
            if (past && (cl[ci].first_seg_time >= to || cl[ci].last_seg_time <= from)) continue;
            r = rd.get(cl[ci].phy_id);
            if (r && smss_segment_seek(dev, r, nullptr, nullptr, &s) == 0) break;
        }
    }
}

// A gap longer than this between the stored frames (no frame of any
// channel covers it) is closed up to this length in the file, and a clock
// that stepped back by more than k_step_back_ms starts a new part of the
// recording right after the part before: the file holds every frame, one
// after the other, and plays in every player (32-bit sample durations, no
// edit list), while its times past a gap are no longer the store's.
constexpr uint64_t k_gap_cap_ms = 1000;
constexpr uint64_t k_step_back_ms = 1000;

// Where a channel's frames (in the order written) start a new part: a start
// more than k_step_back_ms before the one before it.
std::vector<size_t> part_starts(const std::vector<stored_frame> &v) {
    std::vector<size_t> p;
    if (!v.empty()) p.push_back(0);
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i].start + k_step_back_ms < v[i - 1].start) p.push_back(i);
    return p;
}

// The file's clock (ms) for the frames of both channels: each part in
// turn, starting where the part before ended; inside a part the store's
// times with every uncovered stretch longer than k_gap_cap_ms cut to it.
// Parts are matched across the channels by number (a clock step moves
// both); when their counts differ each channel's parts follow each other
// on their own. Never decreasing per channel.
void file_clock(const std::vector<stored_frame> &video, const std::vector<stored_frame> &audio, std::vector<uint64_t> &vt,
                std::vector<uint64_t> &at) {
    const std::vector<stored_frame> *ch[2] = {&video, &audio};
    std::vector<uint64_t> *out[2] = {&vt, &at};
    std::vector<size_t> parts[2] = {part_starts(video), part_starts(audio)};
    const bool together = video.empty() || audio.empty() || parts[0].size() == parts[1].size();
    auto part_end = [&](int c, size_t k) { return k + 1 < parts[c].size() ? parts[c][k + 1] : ch[c]->size(); };
    // One clock for the channels in cs over part k of each, from base; the end of the part.
    auto map_part = [&](std::initializer_list<int> cs, size_t k, uint64_t base) {
        std::vector<std::pair<uint64_t, uint64_t>> spans; // store [start, end) of every frame in the part
        for (int c : cs)
            for (size_t i = parts[c][k]; i < part_end(c, k); ++i)
                spans.push_back({ch[c]->at(i).start, std::max(ch[c]->at(i).end, ch[c]->at(i).start)});
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<uint64_t, uint64_t>> cuts; // from this store time on, this much less
        uint64_t covered = spans.front().second, cut = 0;
        for (const auto &[b, e] : spans) {
            if (b > covered && b - covered > k_gap_cap_ms) cuts.push_back({b, cut += b - covered - k_gap_cap_ms});
            covered = std::max(covered, e);
        }
        const uint64_t origin = spans.front().first;
        auto map = [&](uint64_t t) {
            auto it = std::upper_bound(cuts.begin(), cuts.end(), std::make_pair(t, UINT64_MAX));
            return base + (t - origin) - (it == cuts.begin() ? 0 : std::prev(it)->second);
        };
        for (int c : cs)
            for (size_t i = parts[c][k]; i < part_end(c, k); ++i) {
                const uint64_t v = map(std::max(ch[c]->at(i).start, origin));
                out[c]->push_back(out[c]->empty() ? v : std::max(v, out[c]->back()));
            }
        return map(covered);
    };
    if (together) {
        std::vector<int> cs;
        for (int c = 0; c < 2; ++c)
            if (!ch[c]->empty()) cs.push_back(c);
        if (cs.empty()) return;
        uint64_t base = 0;
        for (size_t k = 0; k < parts[cs[0]].size(); ++k)
            base = cs.size() == 2 ? map_part({0, 1}, k, base) : map_part({cs[0]}, k, base);
        return;
    }
    for (int c = 0; c < 2; ++c) {
        uint64_t base = 0;
        for (size_t k = 0; k < parts[c].size(); ++k) base = map_part({c}, k, base);
    }
}

bool pick_channel(const std::map<std::string, std::vector<smss_cluster_info>> &by, uint8_t kind,
                  const std::string &want, std::string &name, std::string &err) {
    name.clear();
    if (want == "-") return true;
    if (!want.empty()) {
        if (!by.count(want)) {
            err = "no channel named '" + want + "' in the store";
            return false;
        }
        name = want;
        return true;
    }
    // A video track takes a channel of either video codec.
    auto fits = [kind](uint8_t t) { return t == kind || (is_video(kind) && is_video(t)); };
    std::vector<std::string> found;
    for (const auto &[n, v] : by)
        if (fits(owner_channel(v.front().owner_info).data_type)) found.push_back(n);
    if (found.size() > 1) {
        err = std::string("several ") + (is_video(kind) ? "video" : kind_name(kind)) + " channels (";
        for (size_t i = 0; i < found.size(); ++i) err += (i ? ", " : "") + found[i];
        err += "): name the one to export";
        return false;
    }
    if (!found.empty()) name = found.front();
    return true;
}

void put_be32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// Whether a NAL unit is a parameter set, and the track's own.
enum set_kind { set_none, set_same, set_other };
set_kind track_set(uint8_t codec, const std::vector<uint8_t> &vps, const std::vector<uint8_t> &sps,
                   const std::vector<uint8_t> &pps, const uint8_t *p, uint32_t n) {
    const uint8_t t = nal_type(codec, p);
    const std::vector<uint8_t> *mine = nullptr;
    if (codec == codec_h265)
        mine = t == MFMT_H265_NAL_VPS ? &vps : t == MFMT_H265_NAL_SPS ? &sps : t == MFMT_H265_NAL_PPS ? &pps : nullptr;
    else
        mine = t == 7 ? &sps : t == 8 ? &pps : nullptr;
    if (!mine) return set_none;
    return n == mine->size() && std::memcmp(p, mine->data(), n) == 0 ? set_same : set_other;
}

// Annex B access unit to length-prefixed NAL units; delimiters and the
// parameter sets the track already carries are left out. false when
// nothing is left.
bool video_sample_bytes(uint8_t codec, const std::vector<uint8_t> &vps, const std::vector<uint8_t> &sps,
                        const std::vector<uint8_t> &pps, const uint8_t *au, uint32_t len, std::vector<uint8_t> &out,
                        bool &key) {
    out.clear();
    key = false;
    for (const nal_ref &n : annexb_nals(au, len)) {
        const uint8_t *p = au + n.offset;
        const uint8_t t = nal_type(codec, p);
        if (t == (codec == codec_h265 ? MFMT_H265_NAL_AUD : 9)) continue;
        if (track_set(codec, vps, sps, pps, p, n.len) == set_same) continue;
        if (codec == codec_h265 ? MFMT_H265_IS_IRAP(t) : t == 5) key = true;
        put_be32(out, n.len);
        out.insert(out.end(), p, p + n.len);
    }
    return out.size() > 4;
}

// An ADTS frame's raw data block; false for anything else.
bool audio_sample_bytes(const uint8_t *frame, uint32_t len, std::vector<uint8_t> &out) {
    mfmt_audio_aac_adts_header h{};
    if (mfmt_audio_aac_adts_header_decode(frame, len, &h) != 0 || h.header != frame) return false;
    const uint32_t hsize = h.protection_absent ? 7 : 9;
    if (h.frame_length != len || len <= hsize + 4 || h.raw_data_blocks > 1) return false;
    out.assign(frame + hsize, frame + len);
    return true;
}

// The MP4 side: tracks are made from the first sample of each kind; a
// progressive file, or fragments into a file or to the request's receiver.
class mp4_out {
public:
    ~mp4_out() {
        if (f_) mp4_file_destroy(f_);
        if (frag_) mp4_frag_destroy(frag_);
        if (plan_fd_ >= 0) close(plan_fd_);
    }
    bool open(const export_request &req, std::string &err) {
        const std::string &path = req.out;
        if (req.fragmented) {
            if (path.empty() && !req.on_segment) {
                err = "a fragmented export to memory needs a receiver of its segments";
                return false;
            }
            mp4_frag_param p{MP4_FRAG_AT_KEY, req.fragment_ms};
            frag_ = mp4_frag_create(path.empty() ? nullptr : path.c_str(), &p);
            on_segment_ = path.empty() ? req.on_segment : nullptr;
            if (!frag_) err = "cannot create " + (path.empty() ? std::string("the segments") : path) + ": " +
                              std::strerror(errno ? errno : EIO);
            return frag_ != nullptr;
        }
        if (req.plan) {
            // The head goes to a file in memory, the media nowhere: the
            // plan says where each sample's bytes come from.
            plan_fd_ = memfd_create("orvex-plan", MFD_CLOEXEC);
            if (plan_fd_ < 0) {
                err = std::string("cannot plan the file: ") + std::strerror(errno);
                return false;
            }
            const std::string head = "/proc/self/fd/" + std::to_string(plan_fd_);
            f_ = mp4_file_create(head.c_str(), "wb+", 3);
            if (f_ && mp4_file_set_media_sink(f_, count_media, this) != 0) {
                mp4_file_destroy(f_);
                f_ = nullptr;
            }
            if (!f_) err = std::string("cannot plan the file: ") + std::strerror(errno ? errno : EIO);
            return f_ != nullptr;
        }
        f_ = mp4_file_create(path.c_str(), "wb+", 3);
        if (!f_) err = "cannot create " + path + ": " + std::strerror(errno ? errno : EIO);
        return f_ != nullptr;
    }
    // Parameter sets of a key frame of codec (an H.264 SPS and PPS, an
    // H.265 VPS, SPS and PPS); false when it lacks one.
    bool video_config(uint8_t codec, const uint8_t *au, uint32_t len) {
        codec_ = codec;
        vps_.clear();
        sps_.clear();
        pps_.clear();
        for (const nal_ref &n : annexb_nals(au, len)) {
            const uint8_t *p = au + n.offset;
            const uint8_t t = nal_type(codec, p);
            if (codec == codec_h265) {
                mfmt_video_h265_sps probe{};
                if (t == MFMT_H265_NAL_VPS && vps_.empty()) vps_.assign(p, p + n.len);
                if (t == MFMT_H265_NAL_SPS && sps_.empty() && mfmt_video_h265_decode_sps(p, n.len, &probe) == 0)
                    sps_.assign(p, p + n.len);
                if (t == MFMT_H265_NAL_PPS && pps_.empty()) pps_.assign(p, p + n.len);
                continue;
            }
            mfmt_video_h264_sps probe{};
            if (t == 7 && sps_.empty() && mfmt_video_h264_decode_sps(p, n.len, &probe) == 0) sps_.assign(p, p + n.len);
            if (t == 8 && pps_.empty()) pps_.assign(p, p + n.len);
        }
        return !sps_.empty() && !pps_.empty() && (codec != codec_h265 || !vps_.empty());
    }
    // An access unit carrying a parameter set that differs from the
    // track's: H.265 then needs the hev1 entry, which lets samples carry
    // them.
    void note_sets(const uint8_t *au, uint32_t len) {
        if (codec_ != codec_h265) return;
        for (const nal_ref &n : annexb_nals(au, len))
            if (track_set(au + n.offset, n.len) == set_other) inband_ = true;
    }
    bool audio_config(const uint8_t *frame, uint32_t len) {
        mfmt_audio_aac_adts_header h{};
        if (mfmt_audio_aac_adts_header_decode(frame, len, &h) != 0 || h.header != frame) return false;
        asc_len_ = mfmt_audio_aac_config_encode(asc_, sizeof asc_, h.profile + 1, int32_t(h.sample_rate),
                                                h.channel_configuration);
        audio_rate_ = h.sample_rate;
        return asc_len_ >= 2;
    }
    // The video clock: exact from the SPS timing, else milliseconds as stored.
    void video_clock_of(uint32_t &time_scale, uint32_t &frame) const {
        if (!video_clock(sps_.data(), uint32_t(sps_.size()), time_scale, frame, codec_)) {
            time_scale = 1000;
            frame = 0;
        }
    }
    uint32_t audio_rate() const { return audio_rate_; }
    // Room for a progressive file's contents; fragments need no plan.
    int32_t plan(uint64_t samples, uint64_t bytes) { return f_ ? mp4_file_plan(f_, samples, bytes) : 0; }
    // Every track before the first sample, as the writer needs.
    bool make_tracks(bool video, bool audio, std::string &err) {
        if (video) {
            mp4_h264_data sps{nullptr, nullptr, 0, 0, uint32_t(sps_.size()), sps_.data()};
            mp4_h264_data pps{nullptr, nullptr, 0, 0, uint32_t(pps_.size()), pps_.data()};
            mp4_h264_config cfg{{1, &sps}, {1, &pps}};
            mp4_h265_data vps5{nullptr, nullptr, 0, 0, uint32_t(vps_.size()), vps_.data()};
            mp4_h265_data sps5{nullptr, nullptr, 0, 0, uint32_t(sps_.size()), sps_.data()};
            mp4_h265_data pps5{nullptr, nullptr, 0, 0, uint32_t(pps_.size()), pps_.data()};
            mp4_h265_config cfg5{{1, &vps5}, {1, &sps5}, {1, &pps5}};
            const bool hevc = codec_ == codec_h265;
            // hvc1 where the track's parameter sets are all the stream has.
            const char *type = !hevc ? "h264" : inband_ ? "hev1" : "h265";
            mp4_h264_config *c4 = hevc ? nullptr : &cfg;
            mp4_h265_config *c5 = hevc ? &cfg5 : nullptr;
            uint32_t ts = 0, frame = 0;
            video_clock_of(ts, frame);
            if (frag_) video_no_ = mp4_frag_create_track(frag_, c4, c5, nullptr, type, 4, ts);
            else video_ = mp4_file_create_track3(f_, c4, c5, nullptr, type, 4, ts);
            if (frag_ ? video_no_ <= 0 : !video_) {
                err = "the video track cannot be created (SPS not accepted)";
                return false;
            }
        }
        if (audio) {
            mp4_aac_data a{nullptr, nullptr, 0, 0, 0, uint32_t(asc_len_), asc_};
            mp4_aac_config cfg{1, &a};
            if (frag_) audio_no_ = mp4_frag_create_track(frag_, nullptr, nullptr, &cfg, "aac", 3, 0);
            else audio_ = mp4_file_create_track3(f_, nullptr, nullptr, &cfg, "aac", 3, 0);
            if (frag_ ? audio_no_ <= 0 : !audio_) {
                err = "the audio track cannot be created (configuration not accepted)";
                return false;
            }
        }
        return true;
    }
    bool in_memory() const { return frag_ && on_segment_; }
    int32_t video_sample(const uint8_t *au, uint32_t len, uint64_t dts, int32_t offset) {
        bool key = false;
        if (!video_sample_bytes(codec_, vps_, sps_, pps_, au, len, buf_, key)) return MP4_ERR_ARG;
        mp4_sample_time s{uint32_t(buf_.size()), buf_.data(), key ? 1 : 0, dts, offset, 0};
        int32_t r = frag_ ? mp4_frag_write_sample(frag_, video_no_, &s) : mp4_file_write_sample_time(video_, &s);
        if (r == 0) written_[0].push_back(mcrc_32(0, buf_.data(), uint32_t(buf_.size())));
        return r == 0 ? hand_over() : r;
    }
    int32_t audio_sample(const uint8_t *frame, uint32_t len, uint64_t dts) {
        if (!audio_sample_bytes(frame, len, buf_)) return MP4_ERR_ARG;
        mp4_sample_time s{uint32_t(buf_.size()), buf_.data(), 1, dts, 0, 0};
        int32_t r = frag_ ? mp4_frag_write_sample(frag_, audio_no_, &s) : mp4_file_write_sample_time(audio_, &s);
        if (r == 0) written_[1].push_back(mcrc_32(0, buf_.data(), uint32_t(buf_.size())));
        return r == 0 ? hand_over() : r;
    }
    // Compact where the device has room for the copy this takes; else the
    // planned layout (moov in front, the rest of its room skipped), with a
    // warning.
    int32_t finish(std::vector<std::string> &warnings) {
        if (frag_) {
            int32_t r = mp4_frag_finish(frag_);
            if (r == 0) r = hand_over();
            int32_t d = mp4_frag_destroy(frag_);
            frag_ = nullptr;
            return r != 0 ? r : d;
        }
        if (plan_fd_ >= 0) return finish_plan();
        if (mp4_file_write_tree_compact(f_) != 0)
            warnings.push_back("no room to finish the file compact: the room its metadata did not take stays "
                               "in front of the media as a skip box");
        int32_t r = mp4_file_destroy(f_);
        f_ = nullptr;
        return r;
    }
    bool planning() const { return plan_fd_ >= 0; }
    // The last sample written: its bytes' length and CRC-32.
    uint32_t last_len() const { return uint32_t(buf_.size()); }
    uint32_t last_crc(bool video) const { return written_[video ? 0 : 1].back(); }
    // The plan's head and sizes, once finished; false when the head and
    // the media do not join.
    bool fill_plan(mp4_plan &plan) const {
        plan.head = head_;
        plan.codec = codec_;
        plan.vps = vps_;
        plan.sps = sps_;
        plan.pps = pps_;
        plan.size = head_.size() + media_bytes_;
        return media_bytes_ == 0 || media_first_ == head_.size();
    }
    // Reads the finished file back: every track must give the samples
    // written, in order and byte for byte.
    bool verify(const std::string &path, std::string &err) const {
        mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
        if (!f) {
            err = "the file cannot be read back";
            return false;
        }
        bool ok = true;
        const char *kinds[2] = {codec_ == codec_h265 ? "h265" : "h264", "aac"};
        for (int k = 0; k < 2 && ok; ++k) {
            if (written_[k].empty()) continue;
            mp4_track *t = mp4_file_open_track(f, kinds[k], uint32_t(std::strlen(kinds[k])));
            if (!t) {
                err = std::string("the ") + kinds[k] + " track cannot be read back";
                ok = false;
                break;
            }
            mp4_sample s{0, nullptr, 0, 0};
            size_t n = 0;
            int32_t r;
            while ((r = mp4_file_read_sample(t, &s)) == 0) {
                if (n >= written_[k].size() || mcrc_32(0, s.data, s.len) != written_[k][n]) {
                    err = std::string("the ") + kinds[k] + " sample " + std::to_string(n + 1) + " reads back changed";
                    ok = false;
                    break;
                }
                ++n;
            }
            mp4_file_clear_sample(&s);
            if (ok && (r < 0 || n != written_[k].size())) {
                err = std::string("the ") + kinds[k] + " track reads back " + std::to_string(n) + " of " +
                      std::to_string(written_[k].size()) + " samples";
                ok = false;
            }
        }
        mp4_file_destroy(f);
        return ok;
    }

    // The receiver refused a segment.
    static constexpr int32_t k_refused = -1000;

private:
    // The media of a planned file: only where it lies, which must be one
    // run of bytes.
    static int32_t count_media(void *ctx, uint64_t offset, const uint8_t *, uint32_t len) {
        auto *self = static_cast<mp4_out *>(ctx);
        if (self->media_bytes_ == 0) self->media_first_ = offset;
        else if (offset != self->media_first_ + self->media_bytes_) return -1;
        self->media_bytes_ += len;
        return 0;
    }
    int32_t finish_plan() {
        int32_t r = mp4_file_write_tree(f_);
        const int32_t d = mp4_file_destroy(f_);
        f_ = nullptr;
        if (r == 0) r = d;
        if (r != 0) return r;
        const off_t n = lseek(plan_fd_, 0, SEEK_END);
        if (n <= 0 || n > (64 << 20)) return MP4_ERR_WRITE;
        head_.resize(size_t(n));
        if (pread(plan_fd_, head_.data(), head_.size(), 0) != n) return MP4_ERR_WRITE;
        return 0;
    }
    int plan_fd_ = -1;
    uint64_t media_first_ = 0, media_bytes_ = 0;
    std::vector<uint8_t> head_;

    // Memory output: every finished segment to the receiver, in order.
    int32_t hand_over() {
        if (!in_memory()) return 0;
        for (;;) {
            mp4_frag_segment seg{};
            int32_t r = mp4_frag_next_segment(frag_, &seg, seg_.data(), uint32_t(seg_.size()));
            if (r == MP4_ERR_SMALL) {
                seg_.resize(seg.len);
                r = mp4_frag_next_segment(frag_, &seg, seg_.data(), uint32_t(seg_.size()));
            }
            if (r == 1) return 0;
            if (r != 0) return r;
            if (!on_segment_(seg, seg_.data(), seg.len)) return k_refused;
        }
    }

    mp4_frag *frag_ = nullptr;
    int32_t video_no_ = 0, audio_no_ = 0;
    std::function<bool(const mp4_frag_segment &, const uint8_t *, uint32_t)> on_segment_;
    std::vector<uint8_t> seg_;
    set_kind track_set(const uint8_t *p, uint32_t n) const { return orvex_rec::track_set(codec_, vps_, sps_, pps_, p, n); }

    mp4_file *f_ = nullptr;
    mp4_track *video_ = nullptr, *audio_ = nullptr;
    uint8_t codec_ = codec_h264;
    bool inband_ = false;
    std::vector<uint8_t> vps_, sps_, pps_, buf_;
    uint8_t asc_[5] = {};
    int32_t asc_len_ = 0;
    uint32_t audio_rate_ = 0;
    std::vector<uint32_t> written_[2]; // check sums of the samples written, per track
};

} // namespace

bool plan_sample_bytes(const mp4_plan &plan, const mp4_plan_sample &s, const uint8_t *payload, uint32_t len,
                       std::vector<uint8_t> &out) {
    bool key = false;
    if (uint64_t(s.offset) + s.frame_len > len) return false;
    payload += s.offset;
    len = s.frame_len;
    const bool made = s.video ? video_sample_bytes(plan.codec, plan.vps, plan.sps, plan.pps, payload, len, out, key)
                              : audio_sample_bytes(payload, len, out);
    return made && out.size() == s.len && mcrc_32(0, out.data(), uint32_t(out.size())) == s.crc;
}

int32_t export_range(smss_dev *dev, const export_request &req, export_result &res, std::string &err) {
    res = export_result{};
    if (req.plan && req.fragmented) {
        err = "a planned file is progressive";
        return smss_err_invalid_read_param;
    }
    if (req.from >= req.to) {
        err = "empty time range";
        return smss_err_invalid_read_param;
    }
    std::vector<smss_cluster_info> listed, all;
    if (!list_clusters(dev, listed, err)) return smss_err_fail;
    smss_stor_info si{};
    smss_info_get(dev, &si);
    // Broken clusters are not listed: what they held is missing from the file.
    res.broken_clusters = si.exception_cluster_num;
    if (si.exception_cluster_num)
        res.warnings.push_back("the store has " + std::to_string(si.exception_cluster_num) +
                               " broken clusters; what they hold is left out");
    for (const auto &c : listed) {
        if (cluster_plausible(c, si)) {
            all.push_back(c);
        } else {
            ++res.skipped;
            res.warnings.push_back("cluster " + std::to_string(c.phy_id) + " has an implausible summary; left out");
        }
    }
    auto by = clusters_by_channel(all);
    if (!pick_channel(by, data_h264, req.video, res.video, err) ||
        !pick_channel(by, data_aac, req.audio, res.audio, err))
        return smss_err_invalid_ch;
    if (res.video.empty() && res.audio.empty()) {
        err = "the store holds no channel to export";
        return smss_err_found_no_segment;
    }

    readers rd(dev);
    // Segments left out, each counted once however many of its frames were.
    std::set<std::pair<uint32_t, uint32_t>> left_out, looked;
    auto leave_out = [&](uint32_t cid, uint32_t sid) {
        if (left_out.insert({cid, sid}).second) ++res.skipped;
    };
    auto seg_name = [](uint32_t cid, const smss_seg_info &s) {
        return "segment " + std::to_string(s.sid) + " of cluster " + std::to_string(cid);
    };
    auto bad_table = [&](uint32_t cid, const smss_seg_info &s, const std::string &why) {
        leave_out(cid, s.sid);
        if (looked.insert({cid, s.sid}).second) {
            ++res.damaged;
            res.warnings.push_back(seg_name(cid, s) + " at " + std::to_string(s.start_time) + " ms is damaged: " +
                                   why + "; left out");
        }
    };
    uint64_t from = req.from;
    std::vector<stored_frame> video, audio;
    if (!res.video.empty()) {
        const auto &cl = by[res.video];
        cursor at{};
        if (seek_time(dev, rd, cl, req.from, at)) {
            cursor key = at;
            if (back_to_key(dev, rd, cl, key)) at = key;
            from = std::min(from, at.info.start_time);
            collect(dev, rd, cl, at, from, req.to, video, bad_table);
        }
    }
    if (!res.audio.empty()) {
        const auto &cl = by[res.audio];
        cursor at{};
        if (seek_time(dev, rd, cl, from, at)) collect(dev, rd, cl, at, from, req.to, audio, bad_table);
        size_t early = 0;
        while (early < audio.size() && audio[early].start < from) ++early;
        audio.erase(audio.begin(), audio.begin() + std::ptrdiff_t(early));
    }
    // Before its first key frame a video track has nothing to show.
    size_t lead = 0;
    while (lead < video.size() && !video[lead].key) ++lead;
    video.erase(video.begin(), video.begin() + std::ptrdiff_t(lead));
    if (video.empty() && audio.empty()) {
        err = "no segments in the time range";
        return smss_err_found_no_segment;
    }
    for (const auto *track : {&video, &audio})
        for (const stored_frame &sr : *track)
            if (sr.clock_step) {
                res.clock_steps.push_back(sr.start);
                res.warnings.push_back(clock_step_warning(track == &video ? res.video : res.audio, sr.start));
            }

    // A loader per track: a pack is read once while its frames are taken
    // in a row, whatever the other track does in between.
    auto reader_of = [&](uint32_t cid) { return rd.get(cid); };
    frame_loader loaders[2] = {{dev, reader_of}, {dev, reader_of}};
    const uint8_t *bytes = nullptr;
    uint32_t bytes_len = 0;
    auto load = [&](const stored_frame &f, int track) {
        frames_state st;
        std::string why;
        bytes = loaders[track].load(f, st, why);
        bytes_len = bytes ? f.len : 0;
        // Video is read twice (order, then samples): each segment counts once.
        const bool first_look = looked.insert({f.cid, f.seg.sid}).second;
        if (!bytes && first_look) {
            if (st == frames_state::damaged) {
                ++res.damaged;
                res.warnings.push_back(seg_name(f.cid, f.seg) + " at " + std::to_string(f.seg.start_time) +
                                       " ms is damaged: " + why + "; left out");
            } else {
                res.warnings.push_back(seg_name(f.cid, f.seg) + " unreadable: " + why);
            }
        }
        if (bytes && st == frames_state::unchecked && first_look) ++res.unchecked;
        return bytes != nullptr;
    };
    auto unusable = [&](const stored_frame &f) {
        leave_out(f.cid, f.seg.sid);
        res.warnings.push_back((f.count > 1 ? "frame " + std::to_string(f.index) + " of " : std::string()) +
                               seg_name(f.cid, f.seg) + (f.count > 1 ? " is no usable frame" : " holds no usable frame"));
    };

    // Each track is described by its first frame that parses; damaged
    // ones in front of it are left out.
    mp4_out mp4;
    size_t vi = 0, ai = 0;
    // The video codec is each segment's own data type.
    auto vcodec_of = [](const stored_frame &f) -> uint8_t {
        return codec_of(f.seg.data_type) == data_h265 ? codec_h265 : codec_h264;
    };
    // A frame that cannot be read was named by load; one that reads is of no use.
    auto pass_over = [&](const stored_frame &f, bool read) {
        if (read) unusable(f);
        else leave_out(f.cid, f.seg.sid);
    };
    for (; vi < video.size(); ++vi) {
        const bool read = !video[vi].key || load(video[vi], 0);
        if (video[vi].key && read && mp4.video_config(vcodec_of(video[vi]), bytes, bytes_len)) break;
        pass_over(video[vi], read);
    }
    const uint8_t vcodec = vi < video.size() ? vcodec_of(video[vi]) : uint8_t(codec_h264);
    for (; ai < audio.size(); ++ai) {
        const bool read = load(audio[ai], 1);
        if (read && mp4.audio_config(bytes, bytes_len)) break;
        pass_over(audio[ai], read);
    }
    const bool has_video = vi < video.size(), has_audio = ai < audio.size();
    if (!has_video && !has_audio) {
        err = "no usable segments in the time range";
        return smss_err_found_no_segment;
    }
    // Presentation order of the video from its picture order counts, read
    // before anything is written: a stream that cannot be described is
    // refused, not written with its pictures out of order.
    // vall: every picture read, in decoding order; vsel: those written.
    std::vector<stored_frame> vsel, vall;
    std::vector<bool> vdropped; // of vall
    picture_order order(vcodec);
    uint32_t leading = 0;
    for (size_t i = vi; has_video && i < video.size(); ++i) {
        if (vcodec_of(video[i]) != vcodec) {
            leave_out(video[i].cid, video[i].seg.sid);
            res.warnings.push_back("segment " + std::to_string(video[i].seg.sid) + " of cluster " +
                                   std::to_string(video[i].cid) + " is " + kind_name(vcodec_of(video[i])) +
                                   ", the track " + kind_name(vcodec) + "; left out");
            continue;
        }
        if (!load(video[i], 0)) {
            leave_out(video[i].cid, video[i].seg.sid);
            continue;
        }
        mp4.note_sets(bytes, bytes_len);
        std::string why;
        if (!order.add(bytes, bytes_len, why)) {
            err = "the video of channel " + res.video + " cannot be described in MP4: " + why;
            return MP4_ERR_ARG;
        }
        // Segments made one by one to be joined (HLS) keep them: there the
        // pictures before the range are decoded too.
        const bool drop = order.skipped() && !req.frag_epoch_ms;
        vall.push_back(video[i]);
        vdropped.push_back(drop);
        if (drop) {
            ++leading;
            continue;
        }
        vsel.push_back(video[i]);
    }
    if (leading)
        res.warnings.push_back(std::to_string(leading) + " leading pictures of the first key frame need pictures "
                               "before the range (an open GOP) and are left out, as players leave them out");
    std::vector<stored_frame> asel(audio.begin() + std::ptrdiff_t(ai), audio.end());
    uint64_t total = 0;
    for (const stored_frame &v : vsel) total += v.len;
    for (const stored_frame &a : asel) total += a.len;
    // The file's clock: gaps closed up, a clock stepped back followed on.
    // Left-out leading pictures keep their places on it: the ones written
    // are shown in the slots after theirs, as players show them.
    std::vector<uint64_t> vclock_all, vclock, vslot_clock, aclock;
    file_clock(vall, asel, vclock_all, aclock);
    for (size_t i = 0; i < vall.size(); ++i) {
        if (!vdropped[i]) vclock.push_back(vclock_all[i]);
        if (i >= leading) vslot_clock.push_back(vclock_all[i]);
    }
    uint64_t t0 = UINT64_MAX;
    if (!vsel.empty()) t0 = vclock.front();
    if (!asel.empty()) t0 = std::min(t0, aclock.front());

    // Exact times in each track's own units, on one clock: video decoding
    // times run `delay` frames ahead of the slots the pictures are shown in.
    uint32_t vts = 1000, vframe = 0;
    if (!vsel.empty()) mp4.video_clock_of(vts, vframe);
    const std::vector<uint64_t> vslot_time = track_times(vslot_clock, t0, vts, vframe);
    const std::vector<uint64_t> atime = track_times(aclock, t0, asel.empty() ? 1000 : mp4.audio_rate(), 1024);
    const std::vector<uint32_t> slots = order.slots();
    const uint32_t delay = order.delay();
    std::vector<uint64_t> vdts(vsel.size());
    std::vector<int32_t> voffset(vsel.size());
    for (size_t k = 0; k < vsel.size(); ++k) {
        const uint64_t step = vframe ? vframe : vsel.size() > 1 ? vslot_time[1] - vslot_time[0] : vts / 25;
        vdts[k] = k >= delay ? vslot_time[k - delay] : vslot_time[0] - (delay - k) * step;
        const uint64_t shown = vslot_time[slots[k]];
        if (shown < vdts[k] || shown - vdts[k] > INT32_MAX) {
            err = "the video of channel " + res.video + " cannot be described in MP4: picture " +
                  std::to_string(k + 1) + " is shown too far from its decoding";
            return MP4_ERR_ARG;
        }
        voffset[k] = int32_t(shown - vdts[k]);
    }
    if (!mp4.open(req, err) || !mp4.make_tracks(!vsel.empty(), !asel.empty(), err)) return MP4_ERR_ARG;
    // Every sample is known: the file needs the room of its contents, not
    // the head a recording of unknown length keeps. A video sample's start
    // codes become length words of at most one byte more each.
    const uint64_t planned = total + 4 * uint64_t(vsel.size());
    if (int32_t p = mp4.plan(vsel.size() + asel.size(), planned); p != 0) {
        err = "no room for " + req.out + " (" + std::to_string(planned) + " bytes of media): " + mp4_err_str(p);
        return p;
    }
    // Fragments carry their decoding times as they are (tfdt): the clock
    // starts at 0 there, the video's where its edit starts the first
    // picture shown at the time the progressive file shows it.
    uint64_t vbase = 0, abase = 0;
    if (req.fragmented && req.frag_epoch_ms) {
        // The file clock's 0 is the store time of the range's first frame:
        // shifted to the epoch, each track keeps its frames' places.
        uint64_t s0 = UINT64_MAX;
        if (!vsel.empty()) s0 = vsel.front().start;
        if (!asel.empty()) s0 = std::min(s0, asel.front().start);
        if (*req.frag_epoch_ms > s0) {
            err = "the fragments' epoch lies after the range";
            return smss_err_invalid_read_param;
        }
        const uint64_t since = s0 - *req.frag_epoch_ms;
        // In each track's units; far below 2^63 so every later time fits.
        auto units = [&](uint32_t scale) {
            const unsigned __int128 v = static_cast<unsigned __int128>(since) * scale / 1000;
            return v < (uint64_t(1) << 61) ? uint64_t(v) : UINT64_MAX;
        };
        const uint64_t vshift = vsel.empty() ? 0 : units(vts), ashift = asel.empty() ? 0 : units(mp4.audio_rate());
        if (vshift == UINT64_MAX || ashift == UINT64_MAX ||
            (!vsel.empty() && k_origin_s * vts > vshift + vdts[0])) {
            err = "the fragments' epoch gives decoding times out of range";
            return smss_err_invalid_read_param;
        }
        // Modulo 2^64: vdts - vbase = vdts - origin + shift.
        if (!vsel.empty()) vbase = k_origin_s * vts - vshift;
        if (!asel.empty()) abase = k_origin_s * mp4.audio_rate() - ashift;
    } else if (req.fragmented) {
        if (!vsel.empty()) vbase = vdts[0] - (vslot_time[0] - k_origin_s * vts);
        if (!asel.empty()) abase = k_origin_s * mp4.audio_rate();
    }

    res.first = UINT64_MAX;
    vi = ai = 0;
    uint64_t planned_pos = 0; // the samples' offsets from the first one
    if (req.plan) *req.plan = mp4_plan{};
    while (vi < vsel.size() || ai < asel.size()) {
        const bool take_video =
            ai >= asel.size() || (vi < vsel.size() && vclock[vi] <= aclock[ai]);
        const size_t k = take_video ? vi++ : ai++;
        const stored_frame &s = take_video ? vsel[k] : asel[k];
        res.bytes += s.len;
        if (req.progress) req.progress(res.bytes, total);
        if (!load(s, take_video ? 0 : 1)) {
            leave_out(s.cid, s.seg.sid);
            continue;
        }
        int32_t w;
        if (take_video) {
            w = mp4.video_sample(bytes, bytes_len, vdts[k] - vbase, voffset[k]);
            if (w == 0) ++res.video_samples;
        } else {
            w = mp4.audio_sample(bytes, bytes_len, atime[k] - abase);
            if (w == 0) ++res.audio_samples;
        }
        if (w == 0 && req.plan) {
            mp4_plan_sample ps;
            ps.pos = planned_pos;
            ps.len = mp4.last_len();
            ps.crc = mp4.last_crc(take_video);
            ps.cid = s.cid;
            ps.sid = s.seg.sid;
            ps.data_len = s.seg.data_len;
            ps.offset = s.offset;
            ps.frame_len = s.len;
            ps.video = take_video;
            planned_pos += ps.len;
            req.plan->samples.push_back(ps);
        }
        if (w == MP4_ERR_ARG) {
            unusable(s);
            continue;
        }
        if (w == mp4_out::k_refused) {
            err = "the receiver of the segments stopped the export";
            return smss_err_fail;
        }
        if (w != 0) {
            err = "writing " + (req.out.empty() ? std::string("the segments") : req.out) + " failed: " + mp4_err_str(w);
            return w;
        }
        res.first = std::min(res.first, s.start);
        res.last = std::max(res.last, s.end);
    }
    if (res.video_samples + res.audio_samples == 0) {
        err = "no sample could be exported";
        return smss_err_found_no_segment;
    }
    const bool in_memory = mp4.in_memory();
    int32_t f = mp4.finish(res.warnings);
    if (f == mp4_out::k_refused) {
        err = "the receiver of the segments stopped the export";
        return smss_err_fail;
    }
    if (f != 0) {
        err = "finishing " + (req.out.empty() ? std::string("the segments") : req.out) + " failed: " + mp4_err_str(f);
        return f;
    }
    if (in_memory) return 0; // the receiver has every segment; nothing is on the disk to read back
    if (mp4.planning()) {
        if (!mp4.fill_plan(*req.plan)) {
            err = "the planned file's head and media do not join";
            return MP4_ERR_WRITE;
        }
        for (mp4_plan_sample &ps : req.plan->samples) ps.pos += req.plan->head.size();
        return 0; // nothing on the disk to read back: each sample is checked as it is made
    }
    if (!mp4.verify(req.out, err)) {
        err = req.out + ": " + err;
        return MP4_ERR_WRITE;
    }
    return 0;
}

} // namespace orvex_rec
