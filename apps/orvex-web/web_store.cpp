/*
 * Opens a store image read-only and hands out the frames of a time range. open() stacks an overlay
 * on the file and a store device on the overlay, then lists the clusters, drops implausible ones
 * and groups the rest by channel. frames() narrows a request from clusters to segments to single
 * frames by their times, reading payloads only for segments that touch the range. The cluster list
 * is taken once at open and is not refreshed.
 */
#include "web_store.h"

#include "frame_read.h"

#include <cerrno>
#include <cstring>

#include "filedev.h"
#include "frame_read.h"
#include "store_rec.h"

namespace orvex_web {

// Any failure returns null with err set; the half-built view is then destroyed, which is why the
// destructor tests dev_ and overlay_.
std::unique_ptr<store_view> store_view::open(const std::string &path, std::string &err) {
    std::unique_ptr<store_view> v(new store_view());
    v->file_.seg_index_window_num = 64;
    v->file_.cluster_info_cache_num = 64;
    int32_t r = filedev_open(&v->file_, path.c_str(), 0, FILEDEV_READONLY);
    if (r != 0) {
        err = path + ": " + std::strerror(-r);
        return nullptr;
    }
    v->overlay_ = std::make_unique<orvex_rec::overlay_dev>(v->file_, filedev_size(&v->file_));
    v->ctrl_ = v->overlay_->ctrl();
    v->dev_ = smss_create(&v->ctrl_);
    if (!v->dev_) {
        err = "out of memory";
        return nullptr;
    }
    smss_info_get(v->dev_, &v->info_);
    if (v->info_.state != 0) {
        err = path + " holds no valid store";
        return nullptr;
    }
    std::vector<smss_cluster_info> all;
    if (!orvex_rec::list_clusters(v->dev_, all, err)) return nullptr;
    // Filtered before grouping, so neither channels() nor frames() sees a cluster that fails the
    // check.
    std::vector<smss_cluster_info> sane;
    for (const smss_cluster_info &c : all)
        if (orvex_rec::cluster_plausible(c, v->info_)) sane.push_back(c);
    v->by_channel_ = orvex_rec::clusters_by_channel(sane);
    return v;
}

// Takes the layers down in reverse order: the device works through the overlay, and the overlay
// through the file.
store_view::~store_view() {
    if (dev_) smss_destroy(dev_);
    if (overlay_) overlay_.reset();
    filedev_close(&file_);
}

// An unknown channel gives 0 and no calls. Clusters and segments that cannot be read do not end
// the walk; they show only in skipped.
int32_t store_view::frames(const std::string &channel, uint64_t from, uint64_t to,
                           const std::function<bool(const stored_frame &)> &fn, std::string &err,
                           uint32_t *skipped) {
    auto it = by_channel_.find(channel);
    if (it == by_channel_.end()) return 0;
    std::vector<smss_seg_info> segs;
    std::vector<uint8_t> payload;
    for (const smss_cluster_info &c : it->second) {
        if (c.seg_cnt == 0 || c.last_seg_time <= from || c.first_seg_time >= to) continue;
        segs.clear();
        int32_t r = orvex_rec::list_segments(dev_, c.phy_id, segs);
        if (r != 0) {
            // Adds all the cluster's segments, including those outside the range, as their times
            // could not be listed.
            if (skipped) *skipped += c.seg_cnt;
            continue;
        }
        smss_cluster_hdl *rd = smss_cluster_open(dev_, c.phy_id, 'r');
        if (!rd) {
            if (skipped) *skipped += c.seg_cnt;
            continue;
        }
        bool go = true;
        std::vector<orvex_rec::stored_frame> frames;
        std::string why;
        for (const smss_seg_info &s : segs) {
            // Only a coarse test, since a pack may straddle the edge: with from at 1000, a pack
            // from 900 to 1200 is read, and its frames starting before 1000 are dropped below.
            if (s.end_time < from || s.start_time >= to) continue;
            // A pack holds a run of frames: each is handed out, the pack
            // read and checked once.
            const orvex_rec::frames_state st = orvex_rec::read_frames(dev_, rd, c.phy_id, s, payload, frames, why);
            if (st != orvex_rec::frames_state::ok && st != orvex_rec::frames_state::unchecked) {
                if (skipped) ++*skipped;
                continue;
            }
            for (const orvex_rec::stored_frame &x : frames) {
                if (x.start < from || x.start >= to) continue;
                stored_frame f;
                f.cid = c.phy_id;
                f.seg = s;
                // Points into payload, which the next segment's read reuses, so fn must copy
                // whatever it wants to keep.
                f.data = payload.data() + x.offset;
                f.len = x.len;
                f.key = x.key;
                f.start = x.start;
                f.end = x.end;
                // go carries the stop out through the loops, so the cluster handle is closed
                // before the walk ends.
                if (!(go = fn(f))) break;
            }
            if (!go) break;
        }
        smss_cluster_close(dev_, rd);
        if (!go) break;
    }
    (void)err;
    return 0;
}

} // namespace orvex_web
