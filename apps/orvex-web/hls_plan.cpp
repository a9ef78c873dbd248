#include "hls_plan.h"

#include <algorithm>
#include <map>

#include "es_split.h"
#include "frame_read.h"
#include "store_rec.h"

namespace orvex_web {

namespace {

using orvex_rec::channel;

// Room to find the key frame at or before a range's start, and the next
// key frame after its end.
constexpr uint64_t k_look_ms = 30000;

struct frame {
    uint32_t cid;
    smss_seg_info info;
};

using readers = orvex_rec::cluster_readers;

struct store_view {
    std::map<std::string, std::vector<smss_cluster_info>> by;
};

bool load_view(smss_dev *dev, store_view &v, std::string &err) {
    std::vector<smss_cluster_info> listed, all;
    if (!orvex_rec::list_clusters(dev, listed, err)) return false;
    smss_stor_info si{};
    smss_info_get(dev, &si);
    for (const smss_cluster_info &c : listed)
        if (c.seg_cnt && orvex_rec::cluster_plausible(c, si)) all.push_back(c);
    v.by = orvex_rec::clusters_by_channel(all);
    return true;
}

// The channel of a kind: the one named, or the store's only one.
int pick(const store_view &v, uint8_t kind, const std::string &want, bool optional, std::string &name,
         std::string &err) {
    name.clear();
    if (want == "-" && optional) return 0;
    if (!want.empty()) {
        auto it = v.by.find(want);
        if (it == v.by.end()) {
            err = "no channel named '" + want + "' in the store";
            return 404;
        }
        const uint8_t t = orvex_rec::owner_channel(it->second.front().owner_info).data_type;
        if (kind == orvex_rec::data_aac ? t != kind : !orvex_rec::is_video(t)) {
            err = "channel '" + want + "' is not " + (kind == orvex_rec::data_aac ? "audio" : "video");
            return 400;
        }
        name = want;
        return 0;
    }
    std::vector<std::string> found;
    for (const auto &[n, cl] : v.by) {
        const uint8_t t = orvex_rec::owner_channel(cl.front().owner_info).data_type;
        if (kind == orvex_rec::data_aac ? t == kind : orvex_rec::is_video(t)) found.push_back(n);
    }
    if (found.size() == 1) {
        name = found.front();
        return 0;
    }
    if (optional) return 0; // none, or several: no audio unless one is named
    err = found.empty() ? "the store holds no video channel" : "several video channels: name one";
    return found.empty() ? 404 : 400;
}

// The channel's frames starting in [lo, hi), in the order written.
void frames_in(smss_dev *dev, readers &rd, const std::vector<smss_cluster_info> &cl, uint64_t lo, uint64_t hi,
               std::vector<frame> &out) {
    for (const smss_cluster_info &c : cl) {
        if (c.last_seg_time < lo || c.first_seg_time >= hi) continue;
        smss_cluster_hdl *r = rd.get(c.phy_id);
        if (!r) continue;
        smss_seg_info s{};
        uint64_t when = std::max(lo, c.first_seg_time);
        int32_t got = c.first_seg_time >= lo ? smss_segment_seek(dev, r, nullptr, nullptr, &s)
                                             : smss_segment_seek(dev, r, nullptr, &when, &s);
        // The time seek lands on the segment covering lo or a neighbour.
        for (; got == 0; got = smss_segment_next(dev, r, nullptr, nullptr, &s)) {
            if (s.start_time >= hi) break;
            if (s.start_time >= lo) out.push_back({c.phy_id, s});
        }
    }
}

uint64_t newest_end(const std::vector<smss_cluster_info> &cl) {
    uint64_t t = 0;
    for (const smss_cluster_info &c : cl) t = std::max(t, c.last_seg_time);
    return t;
}

bool is_key(const smss_seg_info &s) { return (s.flags & orvex_rec::seg_flag_key) != 0; }

uint32_t session_of(const smss_seg_info &s) {
    uint32_t session = 0, seq = 0;
    return orvex_rec::refer_get_seq(s.refer, session, seq) ? session : 0;
}

// What an init segment is made of: the video's parameter sets, the audio's
// configuration (from its first ADTS header), or nothing readable.
struct run_params {
    std::vector<uint8_t> video, audio;
    bool has_audio = false;
    bool operator==(const run_params &) const = default;
};

// The bytes of the segment's first frame (a pack holds several).
bool payload(smss_dev *dev, readers &rd, uint32_t cid, const smss_seg_info &s, std::vector<uint8_t> &out) {
    smss_cluster_hdl *r = rd.get(cid);
    std::vector<orvex_rec::stored_frame> frames;
    std::string why;
    if (!r) return false;
    const orvex_rec::frames_state st = orvex_rec::read_frames(dev, r, cid, s, out, frames, why);
    if ((st != orvex_rec::frames_state::ok && st != orvex_rec::frames_state::unchecked) || frames.empty()) return false;
    out = std::vector<uint8_t>(out.begin() + frames[0].offset, out.begin() + frames[0].offset + frames[0].len);
    return true;
}

// The parameter sets of an access unit: SPS and PPS (H.264), VPS, SPS and
// PPS (H.265), from each NAL unit's header byte.
std::vector<uint8_t> parameter_sets(const std::vector<uint8_t> &au, bool h265) {
    std::vector<uint8_t> ps;
    for (const orvex_rec::nal_ref &n : orvex_rec::annexb_nals(au.data(), uint32_t(au.size()))) {
        if (n.len == 0) continue;
        const uint8_t head = au[n.offset];
        const bool param = h265 ? ((head >> 1) & 0x3f) >= 32 && ((head >> 1) & 0x3f) <= 34
                                : (head & 0x1f) == 7 || (head & 0x1f) == 8;
        if (param) ps.insert(ps.end(), au.begin() + n.offset, au.begin() + n.offset + n.len);
    }
    return ps;
}

// The first audio frame starting in [from, to), if any.
bool first_audio(smss_dev *dev, readers &rd, const std::vector<smss_cluster_info> &cl, uint64_t from, uint64_t to,
                 frame &f) {
    std::vector<frame> v;
    for (const smss_cluster_info &c : cl) {
        if (c.last_seg_time < from || c.first_seg_time >= to) continue;
        smss_cluster_hdl *r = rd.get(c.phy_id);
        if (!r) continue;
        smss_seg_info s{};
        uint64_t when = from;
        int32_t got = c.first_seg_time >= from ? smss_segment_seek(dev, r, nullptr, nullptr, &s)
                                               : smss_segment_seek(dev, r, nullptr, &when, &s);
        for (; got == 0; got = smss_segment_next(dev, r, nullptr, nullptr, &s)) {
            if (s.start_time >= to) break;
            if (s.start_time >= from) {
                f = {c.phy_id, s};
                return true;
            }
        }
    }
    return false;
}

// Cuts the frames into segments: runs split at gaps, clock steps and new
// sessions; in a run, a segment from the first key frame of each slot.
void cut(const std::vector<frame> &v, std::vector<hls_segment> &segs, std::vector<size_t> &key_of) {
    bool in_run = false, in_seg = false;
    const frame *prev = nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        const smss_seg_info &s = v[i].info;
        if (prev) {
            const smss_seg_info &p = prev->info;
            const uint64_t covered = std::max(p.end_time, p.start_time);
            if (s.start_time < p.start_time || s.start_time > covered + k_hls_gap_ms ||
                session_of(s) != session_of(p)) {
                if (in_seg) segs.back().to = covered;
                in_run = in_seg = false;
            }
        }
        prev = &v[i];
        if (!in_run) {
            if (!is_key(s)) continue; // nothing to show before a run's first key frame
            in_run = true;
            hls_segment g;
            g.discontinuity = !segs.empty();
            g.from = s.start_time;
            g.session = session_of(s);
            segs.push_back(g);
            key_of.push_back(i);
            in_seg = true;
            continue;
        }
        if (is_key(s) && s.start_time / k_hls_slot_ms > segs.back().from / k_hls_slot_ms) {
            segs.back().to = s.start_time;
            hls_segment g;
            g.from = s.start_time;
            g.session = segs.back().session;
            segs.push_back(g);
            key_of.push_back(i);
        }
    }
    if (in_seg && prev) {
        segs.back().to = std::max(prev->info.end_time, prev->info.start_time);
        segs.back().complete = false; // nothing after it yet
    }
    for (hls_segment &g : segs) g.slot = g.from / k_hls_slot_ms;
}

// Per run: whether it carries audio and which init segment it plays with.
void describe_runs(smss_dev *dev, readers &rd, const store_view &sv, hls_plan &plan, const std::vector<frame> &v,
                   const std::vector<size_t> &key_of) {
    const std::vector<smss_cluster_info> *audio = plan.audio.empty() ? nullptr : &sv.by.at(plan.audio);
    const bool h265 = orvex_rec::owner_channel(sv.by.at(plan.video).front().owner_info).data_type == orvex_rec::data_h265;
    run_params last;
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < plan.segments.size(); ++k) {
        hls_segment &g = plan.segments[k];
        if (k > 0 && !g.discontinuity) {
            const hls_segment &p = plan.segments[k - 1];
            g.audio = p.audio;
            g.map_from = p.map_from;
            g.map_to = p.map_to;
            continue;
        }
        run_params now;
        const frame &key = v[key_of[k]];
        if (payload(dev, rd, key.cid, key.info, bytes)) now.video = parameter_sets(bytes, h265);
        frame a{};
        if (audio && first_audio(dev, rd, *audio, g.from, g.to, a)) {
            now.has_audio = true;
            // Profile, rate and channels of the ADTS header (bytes 2 and 3).
            if (payload(dev, rd, a.cid, a.info, bytes) && bytes.size() >= 7)
                now.audio = {uint8_t(bytes[2] & 0xfd), uint8_t(bytes[3] & 0xc0)};
        }
        g.audio = now.has_audio;
        g.new_map = k == 0 || !(now == last);
        if (g.new_map) {
            g.map_from = g.from;
            g.map_to = g.to;
        } else {
            g.map_from = plan.segments[k - 1].map_from;
            g.map_to = plan.segments[k - 1].map_to;
        }
        last = now;
    }
}

// Segments [first, end) of the plan kept, the first without a
// discontinuity before it, and their runs described.
void keep(smss_dev *dev, readers &rd, const store_view &sv, hls_plan &plan, const std::vector<frame> &v,
          const std::vector<size_t> &key_of, size_t first, size_t end) {
    const std::vector<size_t> keys(key_of.begin() + std::ptrdiff_t(first), key_of.begin() + std::ptrdiff_t(end));
    std::vector<hls_segment> kept(plan.segments.begin() + std::ptrdiff_t(first),
                                  plan.segments.begin() + std::ptrdiff_t(end));
    kept.front().discontinuity = false;
    plan.segments = std::move(kept);
    describe_runs(dev, rd, sv, plan, v, keys);
}

int plan_frames(smss_dev *dev, const hls_query &q, uint64_t lo, uint64_t hi, hls_plan &plan, store_view &sv,
                readers &rd, std::vector<frame> &v, std::vector<size_t> &key_of, std::string &err) {
    if (!load_view(dev, sv, err)) return 500;
    if (int r = pick(sv, orvex_rec::data_h264, q.video, false, plan.video, err)) return r;
    if (int r = pick(sv, orvex_rec::data_aac, q.audio, true, plan.audio, err)) return r;
    const auto &cl = sv.by.at(plan.video);
    plan.newest = newest_end(cl);
    frames_in(dev, rd, cl, lo, hi, v);
    cut(v, plan.segments, key_of);
    return 0;
}

} // namespace

int hls_channels(smss_dev *dev, const hls_query &q, std::string &video, std::string &audio, std::string &err) {
    store_view sv;
    if (!load_view(dev, sv, err)) return 500;
    if (int r = pick(sv, orvex_rec::data_h264, q.video, false, video, err)) return r;
    return pick(sv, orvex_rec::data_aac, q.audio, true, audio, err);
}

int hls_plan_range(smss_dev *dev, const hls_query &q, hls_plan &plan, std::string &err) {
    plan = hls_plan{};
    if (q.from >= q.to) {
        err = "the range is empty: from must be before to";
        return 400;
    }
    if (q.to - q.from > k_hls_max_range_ms) {
        err = "the range is longer than 24 hours";
        return 400;
    }
    store_view sv;
    readers rd(dev);
    std::vector<frame> v;
    std::vector<size_t> key_of;
    const uint64_t lo = q.from > k_look_ms ? q.from - k_look_ms : 0;
    const uint64_t hi = q.to > UINT64_MAX - k_look_ms ? UINT64_MAX : q.to + k_look_ms;
    if (int r = plan_frames(dev, q, lo, hi, plan, sv, rd, v, key_of, err)) return r;
    plan.open = q.to > plan.newest;
    plan.start = q.from;
    // From the segment holding from (or the first after it) to the last
    // starting before to.
    size_t first = 0, end = plan.segments.size();
    while (first < end && plan.segments[first].to <= q.from) ++first;
    while (end > first && plan.segments[end - 1].from >= q.to) --end;
    if (first == end) {
        err = "nothing recorded in the range";
        return 404;
    }
    keep(dev, rd, sv, plan, v, key_of, first, end);
    return 0;
}

int hls_plan_live(smss_dev *dev, const hls_query &q, uint32_t count, hls_plan &plan, std::string &err) {
    plan = hls_plan{};
    store_view sv;
    readers rd(dev);
    std::vector<frame> v;
    std::vector<size_t> key_of;
    // The channel's newest frame first, then the window before it.
    if (!load_view(dev, sv, err)) return 500;
    std::string video;
    if (int r = pick(sv, orvex_rec::data_h264, q.video, false, video, err)) return r;
    const uint64_t newest = newest_end(sv.by.at(video));
    const uint64_t lo = newest > k_hls_live_window_ms ? newest - k_hls_live_window_ms : 0;
    if (int r = plan_frames(dev, q, lo, UINT64_MAX, plan, sv, rd, v, key_of, err)) return r;
    plan.open = true;
    // The newest run only (its session names its timeline in every
    // reload): an earlier run is no live view, even in the last minute.
    size_t first = plan.segments.size();
    while (first > 0 && !plan.segments[first - 1].discontinuity) --first;
    if (first > 0) --first;
    size_t end = plan.segments.size();
    while (end > first && !plan.segments[end - 1].complete) --end;
    if (end == first) {
        err = "nothing live: no finished segment of a recording in the last minute";
        return 404;
    }
    first = std::max(first, end > count ? end - count : 0);
    keep(dev, rd, sv, plan, v, key_of, first, end);
    return 0;
}

} // namespace orvex_web
