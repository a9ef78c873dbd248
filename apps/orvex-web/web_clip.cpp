/*
 * Answers a time range of a channel as an MP4 without building the file. get_clip checks the
 * request, has the recorder flush, and takes a plan from clip_cache or makes one with
 * export_range; the plan holds the file's head and the place of each sample. set_clip_content then
 * sends the head from memory and has clip_reader fetch media from the store piece by piece. Plans
 * are shared and constant once made, while each answer has its own store view and reader, so
 * answers share no read state.
 */
#include "web_clip.h"

#include <algorithm>
#include <atomic>

#include "basekit.h"
#include "store_rec.h"
#include "web_context.h"
#include "web_json.h"
#include "web_query.h"
#include "web_store.h"

namespace orvex_web {

namespace {

// A clip spans at most this; its plan takes some 40 bytes a sample.
constexpr uint64_t k_clip_most_ms = 4ull * 3600 * 1000;
// Plans made at once; a request past them waits for none and is told to
// come back.
constexpr int k_planning_most = 2;
// Bytes a content provider call hands over at most.
constexpr size_t k_chunk = 256 << 10;

// Plans being made now, over all requests. Every way out of the planning code in get_clip has to
// lower it again, or later clips would be refused for good.
std::atomic<int> g_planning{0};

std::string hex(uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

} // namespace

// Drops idle plans first, then moves a hit to the front, so that keep() trims the least recently
// used from the back. A plan dropped while being sent lives on through its shared_ptr.
std::shared_ptr<const clip_plan> clip_cache::find(const std::string &key) {
    std::lock_guard<std::mutex> l(mu_);
    const auto now = std::chrono::steady_clock::now();
    entries_.remove_if([&](const entry &e) { return now - e.used > k_idle; });
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->key == key) {
            it->used = now;
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().plan;
        }
    return nullptr;
}

void clip_cache::keep(const std::string &key, std::shared_ptr<const clip_plan> p) {
    std::lock_guard<std::mutex> l(mu_);
    // Two requests may have planned the same range at once; the later plan replaces the earlier,
    // so a key appears once.
    entries_.remove_if([&](const entry &e) { return e.key == key; });
    entries_.push_front({key, std::move(p), std::chrono::steady_clock::now()});
    while (entries_.size() > k_plans) entries_.pop_back();
}

clip_reader::~clip_reader() {
    for (auto &[cid, r] : open_) smss_cluster_close(dev_, r);
}

smss_cluster_hdl *clip_reader::reader(uint32_t cid) {
    for (auto &[c, r] : open_)
        if (c == cid) return r;
    smss_cluster_hdl *r = smss_cluster_open(dev_, cid, 'r');
    if (!r) return nullptr;
    // The clusters of a range are met in order: a few readers are enough.
    if (open_.size() >= 8) {
        smss_cluster_close(dev_, open_.front().second);
        open_.erase(open_.begin());
    }
    open_.push_back({cid, r});
    return r;
}

// Fills out with file bytes from offset on, at most n of them. max is tested before each sample,
// so out may pass it by part of a sample; a short result is normal, and the caller asks again from
// where it ended.
bool clip_reader::read(uint64_t offset, uint64_t n, size_t max, std::vector<uint8_t> &out) {
    out.clear();
    const orvex_rec::mp4_plan &p = plan_->mp4;
    const uint64_t end = std::min<uint64_t>(offset + n, p.size);
    if (offset < p.head.size()) {
        const uint64_t k = std::min<uint64_t>(end, p.head.size());
        out.insert(out.end(), p.head.begin() + std::ptrdiff_t(offset), p.head.begin() + std::ptrdiff_t(k));
        offset = k;
    }
    if (offset >= end) return true;
    // The sample holding offset, then the ones after it.
    auto it = std::upper_bound(p.samples.begin(), p.samples.end(), offset,
                               [](uint64_t o, const orvex_rec::mp4_plan_sample &s) { return o < s.pos; });
    if (it == p.samples.begin()) return false;
    for (--it; it != p.samples.end() && offset < end && out.size() < max; ++it) {
        // A pack's samples follow each other: its payload is read once.
        if (!have_ || it->cid != cid_ || it->sid != sid_) {
            smss_cluster_hdl *r = reader(it->cid);
            smss_seg_info seg{};
            seg.sid = it->sid;
            seg.data_len = it->data_len;
            // The numbers are noted even when the read fails, but have_ is then false, which
            // forces a new read next time.
            have_ = r && orvex_rec::read_payload(dev_, r, seg, payload_) == 0;
            cid_ = it->cid;
            sid_ = it->sid;
        }
        if (!have_ || !orvex_rec::plan_sample_bytes(p, *it, payload_.data(), uint32_t(payload_.size()), sample_))
            return false;
        // For a sample at 150 of 50 bytes, offset 170 and end 190 copy its bytes 20 to 40. With
        // end 300 they copy 20 to 50, and offset becomes 200, the start of the next sample.
        const uint64_t from = offset - it->pos, to = std::min<uint64_t>(it->len, end - it->pos);
        out.insert(out.end(), sample_.begin() + std::ptrdiff_t(from), sample_.begin() + std::ptrdiff_t(to));
        offset = it->pos + to;
    }
    return true;
}

namespace {

// The state of one answer: the plan, and the store opened at its first
// media byte.
struct clip_send {
    std::shared_ptr<const clip_plan> plan;
    std::string path;
    // Must stay declared before rd: members are destroyed in reverse order, and the reader closes
    // its clusters on this view's device.
    std::unique_ptr<store_view> view;
    std::unique_ptr<clip_reader> rd;
    std::vector<uint8_t> buf;
};

int status_of(int32_t code, const std::string &err) {
    if (code == smss_err_found_no_segment) return 404;
    // One code covers an unknown channel and other channel errors, so the message text decides
    // between 404 and 400. Rewording that message changes the HTTP status.
    if (code == smss_err_invalid_ch) return err.find("no channel named") != std::string::npos ? 404 : 400;
    return 500;
}

void get_clip(web_context &cx, const httplib::Request &rq, httplib::Response &rs) {
    time_range r;
    std::string why;
    if (!parse_range(rq.params, false, k_clip_most_ms, r, why)) return send_error(rs, 400, why);
    std::string audio;
    if (rq.has_param("audio")) {
        audio = rq.get_param_value("audio");
        if (audio != "-" && !valid_channel(audio))
            return send_error(rs, 400, "audio takes a channel name, or - for none");
    }
    std::string err;
    recorder_status st;
    cx.bus.status(st, 2000, err); // the recorder flushes: the range may reach into the cluster it writes
    const std::string path = cx.store_path(err);
    if (path.empty()) return send_error(rs, 503, "the store is not known: " + err);
    // The store's path is part of the key, so a plan is never used on another store's image.
    const std::string key = path + "\n" + r.channel + "\n" + audio + "\n" + std::to_string(r.from) + "\n" +
                            std::to_string(r.to);
    std::shared_ptr<const clip_plan> plan = cx.clips.find(key);
    if (!plan) {
        // fetch_add gives the count before this request: 0 and 1 go on, 2 is refused and takes its
        // own count back.
        if (g_planning.fetch_add(1) >= k_planning_most) {
            g_planning.fetch_sub(1);
            rs.set_header("Retry-After", "1");
            return send_error(rs, 503, "other clips are being planned; try again");
        }
        auto made = std::make_shared<clip_plan>();
        int32_t code = 0;
        {
            auto v = store_view::open(path, err);
            if (!v) {
                g_planning.fetch_sub(1);
                return send_error(rs, 503, "the store cannot be read: " + err);
            }
            orvex_rec::export_request q;
            q.from = r.from;
            q.to = r.to;
            q.video = r.channel;
            q.audio = audio;
            q.plan = &made->mp4;
            orvex_rec::export_result res;
            code = orvex_rec::export_range(v->dev(), q, res, err);
            made->video_samples = res.video_samples;
            made->audio_samples = res.audio_samples;
        }
        g_planning.fetch_sub(1);
        if (code != 0) return send_error(rs, status_of(code, err), err);
        // Made from a checksum of the head and the total size, so no media has to be read for it.
        // A size of 4096 gives a tag ending in -1000.
        made->etag = "\"" + hex(mcrc_32(0, made->mp4.head.data(), uint32_t(made->mp4.head.size()))) + "-" +
                     hex(made->mp4.size) + "\"";
        cx.clips.keep(key, made);
        plan = made;
    }
    rs.set_header("Accept-Ranges", "bytes");
    if (!answer_ranges(rq, rs, plan->mp4.size)) return;
    rs.set_header("ETag", plan->etag);
    rs.set_header("Cache-Control", "no-cache");
    rs.set_header("Content-Disposition", "inline; filename=\"" + (r.channel.empty() ? std::string("clip") : r.channel) +
                                             "-" + std::to_string(r.from) + ".mp4\"");
    set_clip_content(rs, plan, path);
}

} // namespace

void set_clip_content(httplib::Response &rs, std::shared_ptr<const clip_plan> plan, const std::string &path) {
    // The provider runs after the handler has returned, so it holds this state by shared_ptr.
    auto send = std::make_shared<clip_send>();
    send->plan = plan;
    send->path = path;
    rs.set_content_provider(
        plan->mp4.size, "video/mp4", [send](size_t offset, size_t length, httplib::DataSink &sink) {
            const uint64_t head = send->plan->mp4.head.size();
            // The store is opened at the first media byte only, so a range that lies within the
            // head never touches it. The view and reader then serve the later calls of this
            // answer.
            if (offset >= head && !send->rd) {
                std::string e;
                send->view = store_view::open(send->path, e);
                if (!send->view) return false;
                send->rd = std::make_unique<clip_reader>(send->plan, send->view->dev());
            }
            // Stops at the head's end even when more was asked for; the next call starts at the
            // first media byte.
            if (offset < head) {
                const size_t n = std::min<size_t>(length, head - offset);
                return sink.write(reinterpret_cast<const char *>(send->plan->mp4.head.data() + offset), n);
            }
            // A segment recycled since the plan was made: the answer ends
            // short, as an interrupted transfer, never with other bytes.
            if (!send->rd->read(offset, length, k_chunk, send->buf) || send->buf.empty()) return false;
            return sink.write(reinterpret_cast<const char *>(send->buf.data()), send->buf.size());
        });
}

void clip_routes(route_table &t) { t.get("/api/clip.mp4", get_clip); }

} // namespace orvex_web
