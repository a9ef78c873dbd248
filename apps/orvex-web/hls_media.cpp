/*
 * Makes one init or media segment in memory by running the fragmented export over a stretch of
 * store time and keeping only the pieces of the wanted kind. Both entry points end in export_kind,
 * which checks the range and channels before its callback gathers bytes into body. An init request
 * by session has no range of its own, so it first borrows one from the live plan.
 */
#include "hls_media.h"

#include "hls_plan.h"
#include "store_export.h"

namespace orvex_web {

namespace {

int status_of(int32_t code) {
    if (code == smss_err_found_no_segment) return 404;
    if (code == smss_err_invalid_read_param || code == smss_err_invalid_ch) return 400;
    return 500;
}

// The segments of [from, to) of kind into body.
int export_kind(smss_dev *dev, const hls_media_query &q, uint32_t kind, std::string &body, std::string &err) {
    if (q.from >= q.to) {
        err = "the segment's range is empty: from must be before to";
        return 400;
    }
    // The check above has ruled out from >= to, so this unsigned subtraction cannot wrap.
    if (q.to - q.from > k_hls_max_segment_ms) {
        err = "a segment spans at most 60 s";
        return 400;
    }
    // The channels exist and are of their kinds; audio only when named.
    std::string video, audio;
    hls_query cq{q.video, q.audio.empty() ? "-" : q.audio, 0, 0};
    if (int r = hls_channels(dev, cq, video, audio, err)) return r;
    orvex_rec::export_request req;
    req.from = q.from;
    req.to = q.to;
    req.video = video;
    req.audio = audio.empty() ? "-" : audio;
    req.fragmented = true;
    req.frag_epoch_ms = k_hls_epoch_ms;
    body.clear();
    bool done = false;
    req.on_segment = [&](const mp4_frag_segment &seg, const uint8_t *data, uint32_t len) {
        if (seg.kind != kind) return true;
        body.append(reinterpret_cast<const char *>(data), len);
        // The init segment is all an init request needs.
        if (kind == MP4_FRAG_SEG_INIT) done = true;
        return !done;
    };
    orvex_rec::export_result res;
    const int32_t r = orvex_rec::export_range(dev, req, res, err);
    // Tested before r: the callback stopped the export on purpose once the init segment was in
    // body, so whatever code that stop gives must not become an error.
    if (done) return 0;
    if (r != 0) return status_of(r);
    if (body.empty()) {
        err = "nothing recorded in the segment's range";
        return 404;
    }
    return 0;
}

} // namespace

int hls_init_segment(smss_dev *dev, const hls_media_query &q, std::string &body, std::string &err) {
    if (!q.by_session) return export_kind(dev, q, MP4_FRAG_SEG_INIT, body, err);
    hls_plan plan;
    hls_query lq{q.video, q.audio.empty() ? "-" : q.audio, 0, 0};
    if (int r = hls_plan_live(dev, lq, UINT32_MAX, plan, err)) return r;
    // UINT32_MAX leaves the plan uncapped, and walking it backwards takes the session's newest
    // segment.
    for (auto it = plan.segments.rbegin(); it != plan.segments.rend(); ++it)
        if (it->session == q.session) {
            hls_media_query at = q;
            at.by_session = false;
            at.from = it->from;
            at.to = it->to;
            return export_kind(dev, at, MP4_FRAG_SEG_INIT, body, err);
        }
    err = "no live recording of that session";
    return 404;
}

int hls_media_segment(smss_dev *dev, const hls_media_query &q, std::string &body, std::string &err) {
    return export_kind(dev, q, MP4_FRAG_SEG_MEDIA, body, err);
}

} // namespace orvex_web
