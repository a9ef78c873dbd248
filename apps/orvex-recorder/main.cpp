// orvex-recorder: the bus component that writes every frame it receives
// as a segment into a store on an image file (one writer per channel),
// answers status and export requests, and flushes its writers on a timer
// (durable without sealing: a cluster is sealed when it is full or at the
// end, so clusters fill whatever the bit rate).
//
// Exactly once: a frame picked from the queue is out of the queue, so a
// recorder killed before its write loses it however late it frees it.
// Every segment therefore carries its frame's identity, the capture
// session and the sequence number in it; at start the recorder reads the
// last one of each channel from the store, stores only the next frame of
// the channel's session and acknowledges a repeated one without writing
// it. A frame of another session starts a new run after everything the
// channel holds (a capture started again, a camera that reconnected);
// sessions seen before are remembered with their last frame, so a late
// resend of one is recognised. A frame past a gap is kept in a bounded window until the gap
// fills, and capture is asked ("frame_want") for the missing range only;
// a channel of which nothing came while the recorder read the queue it
// found at its start is asked for every frame after its last stored one.
//
// Packs: frames of a channel gather into one segment (up to --pack MS of
// media, a size bound, the next video key frame); a frame is acknowledged
// once the segment holding it is written, never while it waits in memory,
// so a kill loses only frames capture still holds. The pack is written when
// it has waited --pack MS on the clock too, at each flush, status or export
// request, when the channel's session changes, before a want and at the end.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_config.h"
#include "bus_args.h"
#include "filedev.h"
#include "foreign_data.h"
#include "frame_read.h"
#include "manual.h"
#include "protect.h"
#include "prog_log.h"
#include "recorder_app.h"
#include "store_claim.h"
#include "store_export.h"
#include "store_rec.h"

using namespace orvex_rec;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr uint32_t k_sector = 512;
// Without --cluster, the smallest power of two from 64K that indexes the
// store; 16M clusters index 512G.
constexpr uint64_t k_cluster_least = 64u << 10, k_cluster_most = 16u << 20;
constexpr uint64_t k_size_least = 1u << 20, k_size_most = 512ull << 30;

// The frames kept past a gap, per channel: enough for a backlog of many
// seconds; a frame beyond it is dropped and asked for once the gap fills.
constexpr size_t k_window_frames = 1024;
constexpr size_t k_window_bytes = 16u << 20;

struct held_frame {
    std::vector<uint8_t> bytes;
    uint64_t start, end;
    bool key, gap, step;
};

// Channels at most, as many as a status reply lists.
constexpr size_t k_channels_max = 1024;

static_assert(BUSAPP_ACK_FULL == smss_err_stor_full, "a refusal for a full store carries the store's code");

// Protected ranges a status reply lists at most (the message's bound).
constexpr size_t k_ranges_told = 1024;

// Sessions remembered per channel besides the current one.
constexpr size_t k_sessions_kept = 64;

// Acknowledgements waiting to go in one message for a run of frames.
struct pending_ack {
    busapp_frame_ack ack{};
    uint32_t to = 0;
    uint32_t frames = 0;
};

// A channel of the store: one found in it at the start, or one a capture
// named first (any number, as cameras appear). camera and stream tell the
// capture it comes from: its queue and its stream index.
struct chan_state {
    channel ch;
    std::string camera; // empty: the unnamed capture
    uint32_t stream = UINT32_MAX; // 0 video, 1 audio; another name is no capture's
    std::unique_ptr<channel_writer> w;
    bool in_store = false; // the store held clusters of it at the start
    uint32_t session = 0; // of the channel's last stored frame (0: a store of earlier builds)
    uint32_t next = 0;    // next seq of that session
    std::map<uint32_t, uint32_t> ended; // earlier sessions: one past their last stored seq
    std::vector<uint32_t> ended_order;  // oldest first, to bound them
    uint32_t asked_end = 0;             // frames below it were asked for
    std::map<uint32_t, held_frame> held; // past a gap, by seq
    size_t held_bytes = 0;
    uint32_t seen_end = 0; // one past the highest seq that came
    bool heard = false;
    bool dirty = false;
    uint32_t gaps = 0; // frames marked BUSAPP_FRAME_GAP stored
    uint32_t clock_steps = 0; // frames stored marked after a wall-clock step
    uint64_t last_end = 0;    // the latest end the channel holds
    pending_ack acks;
    // No cluster could be recycled for it (every one protected or in use):
    // its frames are refused until one can.
    bool refusing = false;
    bool refused_since = false; // until a frame is stored again
    uint32_t pack_since = 0;    // tick the open pack took its first frame
    uint32_t ack_to = 0;        // queue of the frames' sender
    uint32_t acked_session = 0, acked_next = 0; // written and acknowledged
    uint64_t pack_last_end = 0; // the channel's last end before the open pack's first frame
};

// A capture session whose frames are stored later than sent, to keep its
// camera's channels increasing.
struct session_move {
    uint64_t ms = 0;
    std::vector<uint32_t> marked; // channels whose first moved frame is marked
};

struct recorder {
    busapp_comp bus{};
    smss_dev_ctrl ctrl{};
    smss_dev *dev = nullptr;
    std::vector<chan_state> ch; // by the index a channel got when it was first seen
    bool reading_backlog = true; // the queue found at the start is not read yet
    mtimer *flush = nullptr;
    std::string store;
    uint32_t capture = BUSAPP_ID_CAPTURE;
    uint64_t stored = 0, repeated = 0, gaps = 0, dropped = 0, asked = 0, timer_flushes = 0, sessions = 0, recycled = 0,
             store_failures = 0; // writes, flushes and closes the store refused: exit 1
    uint32_t share_pct = 0;  // --share: at most this part of the data clusters per channel
    uint64_t max_age_ms = 0; // --max-age: sealed clusters older than this behind the newest go
    std::map<uint32_t, session_move> moved; // by session
    uint32_t pack_ms = 500;  // --pack: 0 writes every frame as a segment of its own
};
recorder g;

void keep_share(const std::string &name);
int32_t recycle_oldest();

// The channel of name, added (its writer made) when it is new; its index.
void make_writer(chan_state &s) {
    s.w = std::make_unique<channel_writer>(g.dev, s.ch);
    if (g.pack_ms) s.w->set_packing(pack_bounds{pack_bytes_default, g.pack_ms});
    s.w->set_make_room(recycle_oldest);
    s.w->set_before_alloc(keep_share);
}

uint32_t chan_of(const std::string &name, uint8_t data_type) {
    for (uint32_t c = 0; c < g.ch.size(); ++c)
        if (g.ch[c].ch.name == name) return c;
    chan_state s;
    s.ch = {name, data_type};
    // "NAME.video" and "NAME.audio" are camera NAME's, "video" and "audio"
    // the unnamed capture's.
    const size_t dot = name.rfind('.');
    const std::string stream = dot == std::string::npos ? name : name.substr(dot + 1);
    if (dot != std::string::npos) s.camera = name.substr(0, dot);
    if ((stream == "video" || stream == "audio") && (s.camera.empty() || busapp_camera_name_ok(s.camera.c_str())))
        s.stream = stream == "video" ? 0 : 1;
    make_writer(s);
    g.ch.push_back(std::move(s));
    return static_cast<uint32_t>(g.ch.size() - 1);
}

// The queue of the capture a channel's frames come from; 0 for none.
uint32_t capture_of(uint32_t c) {
    if (g.ch[c].stream == UINT32_MAX) return 0;
    return g.ch[c].camera.empty() ? g.capture : busapp_camera_queue(g.ch[c].camera.c_str());
}

int usage(const std::string &why) {
    if (!why.empty()) {
        std::fprintf(stderr, "orvex-recorder: %s (see --help)\n", why.c_str());
        return 2;
    }
    std::printf("Usage: orvex-recorder --store IMAGE [--bus KEY] [--size SIZE] [--cluster SIZE] [--flush MS]\n"
                "                      [--pack MS] [--trace N] [--max-age AGE] [--share PCT] [--config FILE]\n"
                "Writes the frames sent to it on the bus into a store on IMAGE (formatted with SIZE,\n"
                "1M to 512G, default 16M, and clusters of SIZE, a power of two from 4K to 16M, default\n"
                "the smallest from 64K that can index the store, when it holds none) and answers\n"
                "status and export requests. KEY defaults to $ORVEX_BUS, else \"orvex\". Channels come as\n"
                "captures send them: \"video\" and \"audio\" of the unnamed capture, \"NAME.video\" and\n"
                "\"NAME.audio\" of the capture of camera NAME (orvex-capture --name), any number. Every MS\n"
                "milliseconds (default 1000) what was written is flushed (its cluster stays open); a\n"
                "cluster is sealed when full and on SIGTERM or SIGINT. --pack MS (default 500, 0 to 10000)\n"
                "stores the frames of each channel in segments of up to MS of media (a video key frame\n"
                "starts one; 0: a segment per frame); a frame is acknowledged once its segment is\n"
                "written, at most MS after it came (or at the next flush). A full store recycles its oldest\n"
                "sealed cluster (loop recording); --max-age AGE (N s, or Ns, Nm, Nh, Nd) also recycles\n"
                "every cluster older than AGE behind the newest media while space is left; --share PCT\n"
                "keeps each channel to PCT %% of the data clusters (its own oldest go first). None of them\n"
                "takes a protected cluster (orvex-ctl protect): a store full of protected recordings\n"
                "refuses frames, which capture keeps, until a range is unprotected. --trace N sends the\n"
                "traps and logs of the first N frames and of every request to the collector (queue 3).\n"
                "One writer per store and one recorder per bus: an image or a bus another recorder holds\n"
                "is refused, naming it.\n"
                "A channel's times only increase: a frame that starts before what its channel holds ends\n"
                "(capture started again after the wall clock was set back) is stored later, with every\n"
                "later frame of its capture session on its camera's channels; a move of 1 s or more is\n"
                "logged and marked in the store as a wall-clock step (\"clock_steps\" in the status).\n"
                "It runs until SIGTERM or SIGINT: it takes no more frames, seals its clusters, prints a\n"
                "summary line and exits.\n"
                "--config FILE reads the options from a TOML file (keys: the options without their\n"
                "dashes, at the top or in a [recorder] table; relative paths from the file's folder); an option on the\n"
                "command line overrides the file's; an unknown key or a bad value is refused with the\n"
                "file, line and key. Run by systemd (orvex-recorder.service, Type=notify) it reports\n"
                "READY=1 once it serves its queue, STATUS= lines, and STOPPING=1 on its way out.\n"
                "Exit status: 0 stopped; 1 the store failed (a write, flush or close it refused while\n"
                "recording); 2 bad command line or configuration file; 3 the image or the bus cannot be\n"
                "opened or another holds it; 4 the image holds no valid store.\n"
                "--version prints the version.\n"
                "Log options (the libraries' lines on standard error; its own always go there):\n%s",
                orvex_log::k_options_help);
    return 0;
}

void send_ack(uint32_t c, const busapp_frame_ack &a, uint32_t to, trans_obj *o, uint32_t frames = 1);

// Acknowledges what the channel's writer wrote since it was last asked (an
// ack of seq covers every frame before it); o: the frame's transaction
// whose reply it is, or null. false when nothing new of the channel's
// session was written, else the last seq written in seq.
bool ack_written(uint32_t c, trans_obj *o, uint32_t &seq) {
    chan_state &s = g.ch[c];
    uint32_t session = 0;
    if (!s.w || !s.w->take_written(session, seq)) return false;
    // The frames it covers: those of the packs written since the last.
    const bool same = session == s.acked_session && seq >= s.acked_next;
    const uint32_t frames = same ? seq + 1 - s.acked_next : 1;
    s.acked_session = session;
    s.acked_next = seq + 1;
    const uint32_t to = o ? o->peer_id : s.ack_to ? s.ack_to : capture_of(c);
    send_ack(c, busapp_frame_ack{s.stream, seq, 0, session}, to, o, frames);
    return session == s.session;
}

// After a refused write: the frames of the pack it dropped were not
// stored; the channel's next frame is the first of them (capture still
// holds them and sends them again).
// A store full of protected recordings refuses without dropping anything:
// the frames are taken once a range is given back.
void refuse_full(uint32_t c) {
    if (!g.ch[c].refused_since)
        std::fprintf(stderr, "orvex-recorder: the store is full of protected recordings: %s frames are refused "
                     "until a range is unprotected (orvex-ctl unprotect)\n", g.ch[c].ch.name.c_str());
    g.ch[c].refusing = g.ch[c].refused_since = true;
}

// r: the store's refusal. A refusal of a full store is told (and counts as
// no failure); another is printed with err.
void dropped_pack(uint32_t c, uint32_t durable, trans_obj *o, int32_t r, const std::string &err) {
    uint32_t seq = 0;
    const uint32_t next = ack_written(c, o, seq) ? std::max(durable, seq + 1) : durable;
    g.stored -= g.ch[c].next - next;
    g.ch[c].next = next;
    // The dropped frames' ends go with them (a resend is not moved past them).
    g.ch[c].last_end = std::min(g.ch[c].last_end, g.ch[c].pack_last_end);
    if (r == smss_err_stor_full) {
        refuse_full(c);
        return;
    }
    const int e = filedev_errno(&g.ctrl);
    std::fprintf(stderr, "orvex-recorder: %s%s%s\n", err.c_str(), e ? ": " : "", e ? std::strerror(e) : "");
    g.store_failures++;
}

// The channel's open pack written and acknowledged (as the reply of o when
// given); false when the store refused it.
bool seal_pack(uint32_t c, trans_obj *o = nullptr) {
    chan_state &s = g.ch[c];
    if (!s.w || s.w->pending() == 0) return true;
    const uint32_t durable = s.next - s.w->pending();
    std::string err;
    if (const int32_t r = s.w->write_pack(err); r != 0) {
        dropped_pack(c, durable, o, r, err);
        // Capture goes back to the first frame not stored.
        if (r == smss_err_stor_full)
            send_ack(c, busapp_frame_ack{s.stream, s.next, BUSAPP_ACK_FULL, s.session},
                     o ? o->peer_id : s.ack_to ? s.ack_to : capture_of(c), o);
        return false;
    }
    uint32_t seq = 0;
    ack_written(c, o, seq);
    return true;
}

// The packs that waited --pack MS on the clock are written; the time until
// the next is due (UINT32_MAX: none waits).
uint32_t seal_due_packs() {
    uint32_t left = UINT32_MAX;
    for (uint32_t c = 0; c < g.ch.size(); ++c) {
        if (!g.ch[c].w || g.ch[c].w->pending() == 0) continue;
        const uint32_t waited = static_cast<uint32_t>(mtime_tick() - g.ch[c].pack_since);
        if (waited >= g.pack_ms) seal_pack(c);
        else left = std::min(left, g.pack_ms - waited);
    }
    return left;
}

// The writers that wrote since their last flush, flushed: what they wrote
// is durable and listed (index batch, cluster summary) while the cluster
// stays open for more; how many were.
uint32_t flush_writers() {
    uint32_t flushed = 0;
    for (uint32_t c = 0; c < g.ch.size(); ++c) {
        if (g.ch[c].w && g.ch[c].dirty) {
            flushed++;
            seal_pack(c);
            int32_t r = g.ch[c].w->flush();
            if (r != 0) {
                g.store_failures++;
                std::fprintf(stderr, "orvex-recorder: flushing the %s writer failed: %s\n",
                             g.ch[c].ch.name.c_str(), store_err(r).c_str());
            }
        }
        g.ch[c].dirty = false;
    }
    return flushed;
}

// Every writer's cluster sealed (at the end).
void close_writers() {
    for (uint32_t c = 0; c < g.ch.size(); ++c) {
        if (!g.ch[c].w) continue;
        int32_t r = g.ch[c].w->close();
        if (r != 0) {
            g.store_failures++;
            std::fprintf(stderr, "orvex-recorder: closing the %s writer failed: %s\n", g.ch[c].ch.name.c_str(),
                         store_err(r).c_str());
        }
        g.ch[c].dirty = false;
    }
}

// --share: a channel about to take a cluster while it holds its share of
// the data clusters gives back its own oldest sealed one first.
void keep_share(const std::string &name) {
    if (!g.share_pct) return;
    std::vector<smss_cluster_info> all;
    std::string err;
    smss_stor_info si{};
    if (smss_info_get(g.dev, &si) != 0 || !list_clusters(g.dev, all, err)) return;
    const uint64_t limit = uint64_t(si.total_cluster_num - 2) * g.share_pct / 100;
    uint64_t held = 0;
    const smss_cluster_info *oldest = nullptr;
    for (const smss_cluster_info &c : all) {
        if (owner_channel(c.owner_info).name != name) continue;
        held++;
        if (c.state != SMSS_CLUSTER_BUSY || c.write_permit || (c.flags & SMSS_CLUSTER_FLAG_LOCKED)) continue;
        if (!oldest || c.last_seg_time < oldest->last_seg_time) oldest = &c;
    }
    if (held < limit || !oldest) return;
    const smss_cluster_info c = *oldest;
    if (smss_cluster_free(g.dev, c.phy_id) != 0) return;
    g.recycled++;
    orvex_log::note("orvex-recorder: info: %s holds its share (%" PRIu32 " %%): recycled cluster %" PRIu32
                 " (%" PRIu32 " segments, %" PRIu64 " to %" PRIu64 " ms)\n", name.c_str(), g.share_pct, c.phy_id,
                 c.seg_cnt, c.first_seg_time, c.last_seg_time);
}

// --max-age: every sealed unlocked cluster whose newest segment lies more
// than the age behind the store's newest one is recycled, space left or not.
void recycle_older() {
    std::vector<smss_cluster_info> all;
    std::string err;
    if (!list_clusters(g.dev, all, err)) return;
    uint64_t newest = 0;
    for (const smss_cluster_info &c : all)
        if (c.seg_cnt) newest = std::max(newest, c.last_seg_time);
    for (const smss_cluster_info &c : all) {
        if (c.state != SMSS_CLUSTER_BUSY || c.write_permit || (c.flags & SMSS_CLUSTER_FLAG_LOCKED)) continue;
        if (!c.seg_cnt || c.last_seg_time + g.max_age_ms >= newest) continue;
        if (smss_cluster_free(g.dev, c.phy_id) != 0) continue;
        g.recycled++;
        orvex_log::note("orvex-recorder: info: older than --max-age: recycled cluster %" PRIu32 " (%s, %" PRIu32
                     " segments, %" PRIu64 " to %" PRIu64 " ms)\n", c.phy_id, owner_channel(c.owner_info).name.c_str(),
                     c.seg_cnt, c.first_seg_time, c.last_seg_time);
    }
}

// [from, to) of a request: each relative one (BUSAPP_EXPORT_FROM_REL,
// _TO_REL) counted from the store's first segment.
void resolve_range(uint64_t from, uint64_t to, uint32_t flags, uint64_t &out_from, uint64_t &out_to) {
    uint64_t first = UINT64_MAX;
    if (flags & (BUSAPP_EXPORT_FROM_REL | BUSAPP_EXPORT_TO_REL)) {
        std::vector<smss_cluster_info> all;
        std::string err;
        if (list_clusters(g.dev, all, err))
            for (const smss_cluster_info &ci : all)
                if (ci.seg_cnt && ci.first_seg_time < first) first = ci.first_seg_time;
    }
    if (first == UINT64_MAX) first = 0;
    out_from = (flags & BUSAPP_EXPORT_FROM_REL) ? first + from : from;
    out_to = (flags & BUSAPP_EXPORT_TO_REL) ? first + to : to;
}

// Loop recording: the store is full, so the sealed cluster whose newest
// segment is the oldest of all channels goes, unless it is locked (a
// protected recording) or still being written. 0 when one was freed.
int32_t recycle_oldest() {
    std::vector<smss_cluster_info> all;
    std::string err;
    if (!list_clusters(g.dev, all, err)) return -1;
    const smss_cluster_info *pick = nullptr;
    for (const smss_cluster_info &c : all) {
        if (c.state != SMSS_CLUSTER_BUSY || c.write_permit || (c.flags & SMSS_CLUSTER_FLAG_LOCKED)) continue;
        if (!pick || c.last_seg_time < pick->last_seg_time) pick = &c;
    }
    if (!pick) return -1;
    const smss_cluster_info c = *pick;
    int32_t r = smss_cluster_free(g.dev, c.phy_id);
    if (r != 0) {
        std::fprintf(stderr, "orvex-recorder: the oldest cluster %" PRIu32 " cannot be recycled: %s\n", c.phy_id,
                     store_err(r).c_str());
        return r;
    }
    g.recycled++;
    orvex_log::note("orvex-recorder: info: the store is full: recycled cluster %" PRIu32 " (%s, %" PRIu32
                 " segments, %" PRIu64 " to %" PRIu64 " ms)\n", c.phy_id, owner_channel(c.owner_info).name.c_str(),
                 c.seg_cnt, c.first_seg_time, c.last_seg_time);
    return 0;
}

// Remembers how far a session that is no longer the channel's got.
void session_ended(uint32_t c, uint32_t session, uint32_t next) {
    auto [it, fresh] = g.ch[c].ended.insert({session, next});
    if (!fresh) {
        it->second = std::max(it->second, next);
        return;
    }
    g.ch[c].ended_order.push_back(session);
    if (g.ch[c].ended_order.size() > k_sessions_kept) {
        g.ch[c].ended.erase(g.ch[c].ended_order.front());
        g.ch[c].ended_order.erase(g.ch[c].ended_order.begin());
    }
}

// The session and next sequence number of every channel, from the last
// segment written that carries one; the sessions before it are remembered
// with their last frame, looking back over the channel's newest clusters
// (at most k_clusters_looked_at, or until k_sessions_kept are known).
constexpr size_t k_clusters_looked_at = 256;

bool read_next_seqs(std::string &err) {
    std::vector<smss_cluster_info> all;
    if (!list_clusters(g.dev, all, err)) return false;
    auto by = clusters_by_channel(all);
    for (auto it = by.begin(); it != by.end(); ++it) {
        const uint8_t held = owner_channel(it->second.front().owner_info).data_type;
        const uint32_t c = chan_of(it->first, held);
        g.ch[c].in_store = true;
        if (g.ch[c].ch.data_type != held) { // made at the start as H.264, nothing written yet
            g.ch[c].ch.data_type = held;
            make_writer(g.ch[c]);
        }
        for (const smss_cluster_info &ci : it->second)
            if (ci.seg_cnt) g.ch[c].last_end = std::max(g.ch[c].last_end, ci.last_seg_time);
        bool found = false;
        std::vector<uint32_t> older; // newest first
        size_t looked = 0;
        for (auto ci = it->second.rbegin(); ci != it->second.rend() && looked < k_clusters_looked_at &&
                                             older.size() < k_sessions_kept;
             ++ci, ++looked) {
            std::vector<smss_seg_info> segs;
            if (list_segments(g.dev, ci->phy_id, segs) != 0) continue;
            smss_cluster_hdl *rd = smss_cluster_open(g.dev, ci->phy_id, 'r');
            for (auto s = segs.rbegin(); s != segs.rend(); ++s) {
                uint32_t session = 0, seq = 0;
                if (!refer_get_seq(s->refer, session, seq)) continue;
                // Only the newest segment of each session tells its end.
                const bool telling = !found || (session != g.ch[c].session && !g.ch[c].ended.count(session));
                if (telling && rd) segment_last_seq(g.dev, rd, *s, session, seq);
                if (!found) {
                    g.ch[c].session = session;
                    g.ch[c].next = seq + 1;
                    found = true;
                } else if (session != g.ch[c].session && !g.ch[c].ended.count(session)) {
                    g.ch[c].ended[session] = seq + 1; // its newest frame comes first
                    older.push_back(session);
                }
            }
            if (rd) smss_cluster_close(g.dev, rd);
        }
        g.ch[c].ended_order.assign(older.rbegin(), older.rend());
    }
    return true;
}

// The channel goes on with another session's frames: what was held for
// the one before is dropped (its capture sends it again, unacknowledged).
void switch_session(uint32_t c, uint32_t session) {
    seal_pack(c); // a pack holds one session's frames
    session_ended(c, g.ch[c].session, g.ch[c].next);
    auto it = g.ch[c].ended.find(session);
    g.ch[c].next = it == g.ch[c].ended.end() ? 0 : it->second;
    if (it != g.ch[c].ended.end()) {
        g.ch[c].ended.erase(it);
        g.ch[c].ended_order.erase(std::find(g.ch[c].ended_order.begin(), g.ch[c].ended_order.end(), session));
    }
    g.ch[c].session = session;
    g.dropped += g.ch[c].held.size();
    g.ch[c].held.clear();
    g.ch[c].held_bytes = 0;
    g.ch[c].seen_end = g.ch[c].next;
    g.ch[c].asked_end = g.ch[c].next;
    g.sessions++;
}

// Asks for [next, end) unless that was asked already (its frames are on
// their way); a want that cannot be sent is asked on the next occasion.
void ack_flush(uint32_t c);

void want(uint32_t c, uint32_t end) {
    if (end <= g.ch[c].asked_end) return;
    // A want tells capture that every frame before next is stored: none
    // of them may still wait in a pack.
    if (!seal_pack(c)) return;
    ack_flush(c);
    if (!capture_of(c)) return;
    busapp_frame_want w{g.ch[c].stream, g.ch[c].next, end, g.ch[c].session};
    if (busapp_send(&g.bus, &pack_type_frame_want, &w, 0, capture_of(c), 0, 0, 1000, 0) != 0) return;
    g.ch[c].asked_end = end;
    g.asked++;
}

// What the channel is known to miss: up to the first frame held, else up
// to the highest one that came and was dropped.
void want_missing(uint32_t c) {
    if (!g.ch[c].held.empty()) want(c, g.ch[c].held.begin()->first);
    else if (g.ch[c].seen_end > g.ch[c].next) want(c, g.ch[c].seen_end);
}

// The queue found at the start is read: a frame the killed recorder took
// may have been the last one sent of its channel.
void backlog_read() {
    g.reading_backlog = false;
    // A camera's capture may be gone for good: its channels are asked when
    // its next frame comes past what they hold, or its silence probe does.
    for (uint32_t c = 0; c < g.ch.size(); ++c)
        if (!g.ch[c].heard && g.ch[c].camera.empty()) want(c, BUSAPP_WANT_ALL);
}

// A channel's times only increase: a frame that would start before what
// the channel holds ends (capture started again after the wall clock went
// back, a peer that does not keep its times increasing) moves forward, and
// every later frame of its session with it: past the ends of all of its
// camera's channels, so they move alike and stay in sync. A move of a
// second or more is told and marked as a clock step on each channel's
// first frame it moves.
constexpr uint64_t k_move_marked_ms = 1000;
constexpr size_t k_moves_kept = 16;

// True when the frame is its channel's first the move reaches: it is to be marked.
bool keep_increasing(uint32_t c, uint32_t seq, uint64_t &start, uint64_t &end) {
    chan_state &ch = g.ch[c];
    session_move &m = g.moved[ch.session];
    start += m.ms;
    end += m.ms;
    if (start < ch.last_end) {
        uint64_t past = ch.last_end;
        for (const chan_state &o : g.ch)
            if (o.camera == ch.camera && o.stream != UINT32_MAX) past = std::max(past, o.last_end);
        const uint64_t by = past - start;
        m.ms += by;
        start += by;
        end += by;
        if (by >= k_move_marked_ms)
            std::fprintf(stderr, "orvex-recorder: warn: %s frame %" PRIu32 " of session %" PRIu32 " starts %" PRIu64
                         " ms before the channel's last end (a wall clock set back?): the session's frames are stored "
                         "%" PRIu64 " ms later than sent\n", ch.ch.name.c_str(), seq, ch.session, by, m.ms);
    }
    const bool step = m.ms >= k_move_marked_ms && std::find(m.marked.begin(), m.marked.end(), c) == m.marked.end();
    // Frames of ended sessions are never stored again: their moves can go.
    if (g.moved.size() > k_moves_kept)
        for (auto it = g.moved.begin(); it != g.moved.end();) {
            bool current = false;
            for (const chan_state &o : g.ch) current = current || o.session == it->first;
            it = current ? std::next(it) : g.moved.erase(it);
        }
    return step;
}

// Stores the channel's next frame (into its open pack, or written); what
// got written is acknowledged, as the reply of o when given (at_once: its
// pack written now). 0 or the store's refusal, which goes to capture as
// the frame's reply with the first frame not stored (a full store drops
// nothing: capture keeps the frames and sends them again).
int32_t store_frame(uint32_t c, const uint8_t *bytes, uint32_t len, uint64_t start, uint64_t end, bool key, bool gap,
                    uint32_t seq, bool step, trans_obj *o, bool at_once) {
    chan_state &s = g.ch[c];
    const bool moved = keep_increasing(c, seq, start, end);
    step = moved || step;
    std::string err;
    const uint32_t waiting = s.w->pending(), durable = s.next - waiting;
    int32_t r = s.w->write(bytes, len, start, end, key, err, seq, s.session, step ? seg_flag_clock_step : 0);
    if (r != 0) {
        dropped_pack(c, durable, nullptr, r, err);
        return r;
    }
    s.next++;
    s.dirty = true;
    if (gap) s.gaps++;
    const uint64_t end_before = s.last_end;
    s.last_end = std::max(s.last_end, end);
    g.stored++;
    if (o) s.ack_to = o->peer_id;
    const uint32_t now = s.w->pending();
    if (now && (waiting == 0 || now <= waiting)) { // a new pack began
        s.pack_since = mtime_tick();
        s.pack_last_end = end_before;
    }
    if (at_once && now) {
        const uint32_t first = s.next - now;
        if (const int32_t w = s.w->write_pack(err); w != 0) {
            dropped_pack(c, first, o, w, err);
            return w;
        }
    }
    uint32_t last = 0;
    if (ack_written(c, o, last)) { // not only waiting in the pack
        g.ch[c].refusing = false;
        if (g.ch[c].refused_since) {
            g.ch[c].refused_since = false;
            std::fprintf(stderr, "orvex-recorder: info: %s is recorded again from frame %" PRIu32 "\n",
                         g.ch[c].ch.name.c_str(), seq);
        }
    }
    if (moved) g.moved[g.ch[c].session].marked.push_back(c); // its first moved frame is in
    if (step) {
        g.ch[c].clock_steps++;
        std::fprintf(stderr, "orvex-recorder: info: %s frame %" PRIu32 " at %" PRIu64
                     " ms is the first after a wall-clock step (marked in the store)\n", g.ch[c].ch.name.c_str(), seq,
                     start);
    }
    return 0;
}

// Keeps a frame past a gap when the window has room; false when it is full.
bool hold(uint32_t c, const busapp_frame *f) {
    if (g.ch[c].held.count(f->seq)) return true; // a second copy
    uint32_t len = 0;
    const uint8_t *bytes = busapp_bytes(&f->data, &len);
    if (g.ch[c].held.size() >= k_window_frames || g.ch[c].held_bytes + len > k_window_bytes) return false;
    held_frame h{std::vector<uint8_t>(bytes, bytes + len), f->start, f->end, (f->flags & BUSAPP_FRAME_KEY) != 0,
                 (f->flags & BUSAPP_FRAME_GAP) != 0, (f->flags & BUSAPP_FRAME_CLOCK_STEP) != 0};
    g.ch[c].held_bytes += len;
    g.ch[c].held.emplace(f->seq, std::move(h));
    return true;
}

// Acknowledgements of stored frames wait per channel and go in one
// message for a run of them (an ack of seq tells capture that every frame
// below seq + 1 is stored; a frame's is made once its pack is written):
// when the queue has run empty, once they cover k_ack_every frames, and
// before anything else goes to capture about the channel. One that goes while its frame is handled is that frame's reply;
// a traced frame is acknowledged at once, so its log shows the exchange. A kill loses only acks: capture sends
// those frames again and they are acknowledged as stored before, not
// written twice.
constexpr uint32_t k_ack_every = 16;

void ack_flush(uint32_t c) {
    pending_ack &p = g.ch[c].acks;
    if (p.frames == 0) return;
    p.frames = 0;
    busapp_send(&g.bus, &pack_type_frame_ack, &p.ack, 0, p.to, 0, 0, 1000, 0);
}

bool acks_pending() {
    for (const chan_state &s : g.ch)
        if (s.acks.frames) return true;
    return false;
}

void acks_flush() {
    for (uint32_t c = 0; c < g.ch.size(); ++c) ack_flush(c);
}

// c: the recorder's channel, UINT32_MAX for a frame refused before it got
// one; o: the frame's transaction (its reply), or null; frames: how many
// frames it newly covers (a pack's). A refusal goes at once, after what
// waits.
void send_ack(uint32_t c, const busapp_frame_ack &a, uint32_t to, trans_obj *o, uint32_t frames) {
    pending_ack *p = c < g.ch.size() ? &g.ch[c].acks : nullptr;
    if (p && p->frames && (a.result < 0 || p->ack.session != a.session || p->to != to)) ack_flush(c);
    if (p && a.result >= 0) {
        p->ack = a;
        p->to = to;
        const bool traced = o && (o->flags & TRANS_OBJ_FLAG_TRACE);
        p->frames += std::max<uint32_t>(frames, 1);
        if (p->frames < k_ack_every && !traced && mmq_queue_has_msg(g.bus.list, g.bus.comp.queue)) return;
        p->frames = 0;
    }
    if (o)
        busapp_reply(o, &pack_type_frame_ack, &a, 0, 1000);
    else
        busapp_send(&g.bus, &pack_type_frame_ack, &a, 0, to, 0, 0, 1000, 0);
}

// Writes the held frames the gap's end made next, each acknowledged.
void write_held(uint32_t c) {
    auto &held = g.ch[c].held;
    while (!held.empty() && held.begin()->first == g.ch[c].next) {
        auto node = held.extract(held.begin());
        const held_frame &h = node.mapped();
        g.ch[c].held_bytes -= h.bytes.size();
        int32_t r = store_frame(c, h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), h.start, h.end, h.key,
                                h.gap, node.key(), h.step, nullptr, false);
        if (r != 0) {
            send_ack(c, busapp_frame_ack{g.ch[c].stream, std::min(node.key(), g.ch[c].next), r, g.ch[c].session},
                     capture_of(c), nullptr);
            return;
        }
    }
}

void cache_sizes(smss_dev_ctrl &c) {
    c.seg_cache_num = 16;
    c.seg_index_window_num = 64;
    c.cluster_info_cache_num = 64;
}

// A new image is formatted through plain writes and one sync (a durable
// write per record takes seconds); the store's records are complete on
// the device only once the handle that formatted it is gone.
int32_t format_if_blank(uint64_t size, uint64_t cluster, std::string &err, int &code) {
    smss_dev_ctrl c{};
    cache_sizes(c);
    std::error_code ec;
    const bool made = !std::filesystem::exists(g.store, ec);
    // Only a blank image is formatted (or grown): one that holds anything
    // else (a file system, a damaged store, any data) is left as it is, to
    // orvex-store format --force. An image another writer holds is refused
    // below as in use.
    bool store = false;
    if (!made) {
        smss_stor_info old{};
        store = holds_store(g.store, old);
        if (const std::string what = store ? std::string() : foreign_data(g.store); !what.empty()) {
            err = g.store + " holds " + what + ", not a store: the recorder formats only a blank image "
                  "(orvex-store format --force overwrites it)";
            code = 4;
            return smss_err_invalid_fs;
        }
    }
    // A store is opened as it is: --size is for the image it formats.
    int32_t r = filedev_open(&c, g.store.c_str(), store ? 0 : size, FILEDEV_CREATE | FILEDEV_EXCLUSIVE);
    if (r != 0) {
        err = r == -EBUSY ? store_in_use(g.store) : g.store + ": " + std::strerror(-r);
        code = 3;
        return r;
    }
    smss_dev *dev = nullptr;
    smss_stor_info info{};
    {
        // Finding no store on a new or blank image is why this looks.
        orvex_log::held_lines probe;
        dev = smss_create(&c);
        if (!dev || smss_info_get(dev, &info) != 0) r = -1;
        if (r == 0 && info.state != 0) probe.drop();
    }
    if (r == 0 && info.state != 0) {
        // A blank device may be larger than --size: its own size decides.
        const uint64_t total = filedev_size(&c);
        if (!cluster) cluster = store_fit_cluster(total, k_sector, k_cluster_least, k_cluster_most);
        std::string why;
        if (!store_geometry_ok(total, k_sector, cluster, why)) {
            err = g.store + ": cannot be formatted: " + why;
            r = smss_err_invalid_format_param;
        } else {
            smss_format_param fp{k_sector, static_cast<uint32_t>(cluster), total, 0};
            r = smss_format(dev, &fp);
            if (r != 0) err = g.store + ": formatting failed: " + store_err(r);
            else orvex_log::note("orvex-recorder: %s held no store: formatted %" PRIu64 " bytes in clusters of %" PRIu64
                                 "\n", g.store.c_str(), total, cluster);
        }
    }
    if (dev) smss_destroy(dev);
    if (filedev_sync(&c) != 0 && r == 0) r = -1;
    filedev_close(&c);
    if (r != 0) {
        if (err.empty()) err = g.store + ": the store cannot be opened";
        code = 4;
        if (made) std::filesystem::remove(g.store, ec); // no half-made image left
    }
    return r;
}

int32_t open_store(uint64_t size, uint64_t cluster, std::string &err, int &code) {
    int32_t r = format_if_blank(size, cluster, err, code);
    if (r != 0) return r;
    cache_sizes(g.ctrl);
    r = filedev_open(&g.ctrl, g.store.c_str(), 0, FILEDEV_DURABLE | FILEDEV_EXCLUSIVE);
    if (r != 0) {
        err = r == -EBUSY ? store_in_use(g.store) : g.store + ": " + std::strerror(-r);
        code = 3;
        return r;
    }
    g.dev = smss_create(&g.ctrl); // repairs what a killed recorder left open
    smss_stor_info info{};
    if (!g.dev || smss_info_get(g.dev, &info) != 0 || info.state != 0) {
        err = g.store + ": the store cannot be opened";
        code = 4;
        return -1;
    }
    // The unnamed capture's channels from the start: their next frames are told.
    chan_of("video", data_h264);
    chan_of("audio", data_aac);
    if (!read_next_seqs(err)) {
        code = 4;
        return -1;
    }
    return 0;
}

void finish_obj(trans_obj *o) { trans_destroy_obj(o, 0); }

// "N wall-clock steps marked; " for the stop line, when there were any.
std::string steps_note() {
    uint32_t n = 0;
    for (const chan_state &c : g.ch) n = std::max(n, c.clock_steps);
    return n ? std::to_string(n) + " wall-clock steps marked; " : "";
}

// The channel a frame belongs to, added when it is the first of its name;
// UINT32_MAX (with one line per name) for a stream, camera name or codec
// this recorder cannot store.
uint32_t frame_channel(const busapp_frame *f) {
    static std::set<std::string> told;
    uint32_t len = 0;
    const char *cam = reinterpret_cast<const char *>(busapp_bytes(&f->camera, &len));
    const std::string camera(cam ? cam : "", cam ? len : 0);
    const uint8_t type = static_cast<uint8_t>(f->codec ? f->codec : f->channel == 0 ? uint32_t(data_h264) : uint32_t(data_aac));
    std::string why;
    if (f->channel >= BUSAPP_CHANNELS) why = "stream " + std::to_string(f->channel) + " is no capture's";
    else if (!camera.empty() && (camera.find('\0') != std::string::npos || !busapp_camera_name_ok(camera.c_str())))
        why = "the camera name is not 1 to " + std::to_string(BUSAPP_CAMERA_NAME_MAX) + " letters, digits, - or _";
    else if (f->codec > 0xff || std::strcmp(kind_name(type), "?") == 0)
        why = "codec " + std::to_string(f->codec) + " is not one this recorder stores";
    const std::string name =
        (camera.empty() ? "" : camera + ".") + (f->channel == 0 ? "video" : f->channel == 1 ? "audio" : "?");
    uint32_t c = UINT32_MAX;
    if (why.empty()) {
        bool known = false;
        for (const chan_state &s : g.ch) known = known || s.ch.name == name;
        if (!known && g.ch.size() >= k_channels_max)
            why = "the recorder takes at most " + std::to_string(k_channels_max) + " channels";
    }
    if (why.empty()) {
        c = chan_of(name, type);
        chan_state &s = g.ch[c];
        // A channel the store holds nothing of yet (the unnamed capture's,
        // made at the start as H.264) takes its first frame's codec.
        if (s.ch.data_type != type && !s.in_store && s.w->segments() == 0 && s.w->clusters_used() == 0) {
            s.w->close();
            s.ch.data_type = type;
            make_writer(s);
        }
        if (g.ch[c].ch.data_type != type)
            why = std::string("its channel holds ") + kind_name(g.ch[c].ch.data_type) + ", the frame is " + kind_name(type);
    }
    if (why.empty()) return c;
    if (told.size() < 64 && told.insert(name + why).second)
        std::fprintf(stderr, "orvex-recorder: frames for %s refused: %s\n", name.c_str(), why.c_str());
    return UINT32_MAX;
}

// Traces the first frames after a start and every request.
void start_trace(uint32_t frames) {
    if (busapp_trace(&g.bus, frames) != 0) {
        std::fprintf(stderr, "orvex-recorder: tracing cannot be started\n");
        return;
    }
    const kindreg_table *reg = recorder_registry();
    const kindreg *cls = reg->classes.list;
    for (uint32_t i = 0; cls && i < reg->classes.count; ++i, cls = cls->link.next)
        if (std::strcmp(cls->name.data, "rec_status") == 0 || std::strcmp(cls->name.data, "rec_export") == 0 ||
            std::strcmp(cls->name.data, "rec_protect") == 0)
            trans_ctl_class(trans_get_class_cb(g.bus.tbl, cls), 2, 100000);
}

} // namespace

extern "C" {

int recorder_default_on_msg(trans_obj *o) {
    std::fprintf(stderr, "orvex-recorder: a message it has no use for from queue %" PRIu32 " left\n", o->peer_id);
    finish_obj(o);
    return 1;
}

int rec_frame_on_frame(trans_obj *o) {
    auto *f = static_cast<const busapp_frame *>(busapp_data(o));
    busapp_frame_ack ack{f->channel, f->seq, 0, f->session};
    const uint32_t c = frame_channel(f);
    if (c == UINT32_MAX || f->session == 0 || f->session > BUSAPP_SESSION_MAX) {
        ack.result = -1;
        send_ack(c, ack, o->peer_id, o);
        finish_obj(o);
        return 1;
    }
    if (f->session != g.ch[c].session) {
        auto ended = g.ch[c].ended.find(f->session);
        if (ended != g.ch[c].ended.end() && f->seq < ended->second) {
            // A late copy of an earlier session's frame: stored already.
            g.ch[c].heard = true;
            ack.seq = ended->second - 1;
            ack.result = 1;
            g.repeated++;
            send_ack(c, ack, o->peer_id, o);
            finish_obj(o);
            return 1;
        }
        switch_session(c, f->session);
    }
    const uint32_t durable = g.ch[c].next - g.ch[c].w->pending();
    if (f->seq < durable) {
        // Sent again after a restart or a stall: stored already.
        g.ch[c].heard = true;
        ack.seq = durable - 1;
        ack.result = 1;
        g.repeated++;
    } else if (f->seq < g.ch[c].next) {
        // A copy of a frame waiting in the open pack: acknowledged with it.
        g.ch[c].heard = true;
        g.repeated++;
        finish_obj(o);
        return 1;
    } else if (f->seq > g.ch[c].next && g.ch[c].refusing) {
        // The store could not take the frame before it: neither this one
        // (capture sends it again after that one), nor held.
        g.ch[c].heard = true;
        ack.result = BUSAPP_ACK_FULL;
    } else if (f->seq > g.ch[c].next) {
        // One before it is missing (it was picked by a recorder that died):
        // kept until the gap fills, unacknowledged; dropped when the window
        // is full, and asked for once the gap is filled.
        g.ch[c].heard = true;
        g.gaps++;
        if (f->seq + 1 > g.ch[c].seen_end) g.ch[c].seen_end = f->seq + 1;
        if (!hold(c, f)) {
            g.dropped++;
            if (f->seq < g.ch[c].asked_end) g.ch[c].asked_end = f->seq; // asked for and dropped: ask again
        }
        want_missing(c);
        finish_obj(o);
        return 1;
    } else {
        g.ch[c].heard = true;
        if (f->seq + 1 > g.ch[c].seen_end) g.ch[c].seen_end = f->seq + 1;
        uint32_t len = 0;
        const uint8_t *bytes = busapp_bytes(&f->data, &len);
        // The frame is acknowledged once the store has the segment holding
        // it (now, or when its pack is written); a traced one at once.
        // While the store refuses, each frame is tried at once.
        const bool at_once = (o->flags & TRANS_OBJ_FLAG_TRACE) != 0 || g.ch[c].refusing;
        ack.result = store_frame(c, bytes, len, f->start, f->end, (f->flags & BUSAPP_FRAME_KEY) != 0,
                                 (f->flags & BUSAPP_FRAME_GAP) != 0, f->seq, (f->flags & BUSAPP_FRAME_CLOCK_STEP) != 0, o,
                                 at_once);
        if (ack.result != 0) {
            ack.seq = std::min(f->seq, g.ch[c].next); // the first frame not stored
            send_ack(c, ack, o->peer_id, o);
        }
        finish_obj(o);
        if (ack.result == 0) {
            write_held(c);
            want_missing(c);
        }
        return 1;
    }
    send_ack(c, ack, o->peer_id, o);
    finish_obj(o);
    return 1;
}

int rec_tick_on_mtimer_time_out(trans_obj *o) {
    g.timer_flushes += flush_writers();
    if (g.max_age_ms) recycle_older();
    // The service manager's status line, when there is news.
    static uint64_t told = 0;
    if (g.stored + g.store_failures != told) {
        told = g.stored + g.store_failures;
        sd_notifyf(0, "STATUS=%" PRIu64 " frames stored, %" PRIu64 " store failures", g.stored, g.store_failures);
    }
    finish_obj(o);
    return 1;
}

int rec_status_on_status_req(trans_obj *o) {
    flush_writers(); // the summaries report the last segments
    busapp_status_reply rep{};
    std::vector<busapp_channel_status> chs;
    std::vector<protected_run> runs;
    std::vector<busapp_protected_range> ranges;
    std::vector<std::string> names;
    smss_stor_info si{};
    std::vector<smss_cluster_info> all;
    std::string err;
    if (smss_info_get(g.dev, &si) != 0 || !list_clusters(g.dev, all, err)) {
        rep.result = -1;
    } else {
        rep.clusters_total = si.total_cluster_num > 2 ? si.total_cluster_num - 2 : 0;
        rep.clusters_free = si.free_cluster_num;
        rep.recycled = static_cast<uint32_t>(g.recycled);
        auto by = clusters_by_channel(all);
        names.reserve(by.size());
        for (auto &[name, list] : by) {
            busapp_channel_status s{};
            names.push_back(name);
            busapp_slot_str(&s.name, names.back().c_str());
            channel ch = owner_channel(list.front().owner_info);
            busapp_slot_str(&s.kind, kind_name(ch.data_type));
            s.clusters = static_cast<uint32_t>(list.size());
            s.first = UINT64_MAX;
            for (const smss_cluster_info &ci : list) {
                s.segments += ci.seg_cnt;
                s.bytes += ci.data_size;
                if (ci.seg_cnt && ci.first_seg_time < s.first) s.first = ci.first_seg_time;
                if (ci.seg_cnt && ci.last_seg_time > s.last) s.last = ci.last_seg_time;
            }
            if (s.first == UINT64_MAX) s.first = 0;
            for (uint32_t c = 0; c < g.ch.size(); ++c)
                if (g.ch[c].ch.name == name) {
                    s.next_seq = g.ch[c].next;
                    s.gaps = g.ch[c].gaps;
                    s.clock_steps = g.ch[c].clock_steps;
                    rep.clock_steps = std::max(rep.clock_steps, s.clock_steps);
                }
            chs.push_back(s);
        }
        // At the rate of what it holds: the longest channel's span over the
        // clusters in use, for the whole data area.
        uint64_t span = 0;
        for (const busapp_channel_status &c : chs) span = std::max(span, c.last - c.first);
        const uint64_t used = rep.clusters_total - std::min(rep.clusters_total, rep.clusters_free);
        if (used && span) rep.holds_ms = span * rep.clusters_total / used;
        runs = protected_runs(all);
        if (runs.size() > k_ranges_told) runs.resize(k_ranges_told);
        for (const protected_run &p : runs) {
            busapp_protected_range pr{};
            busapp_slot_str(&pr.channel, p.channel.c_str());
            pr.first = p.first;
            pr.last = p.last;
            pr.clusters = p.clusters;
            pr.bytes = p.bytes;
            ranges.push_back(pr);
        }
    }
    const bool full = std::any_of(g.ch.begin(), g.ch.end(), [](const chan_state &c) { return c.refusing; });
    busapp_slot_str(&rep.refusing, full ? BUSAPP_REFUSING_FULL : "");
    busapp_slot_str(&rep.store, g.store.c_str());
    pack_slot_set(&rep.channels, static_cast<uint32_t>(chs.size()), chs.empty() ? nullptr : chs.data());
    pack_slot_set(&rep.protected_ranges, static_cast<uint32_t>(ranges.size()), ranges.empty() ? nullptr : ranges.data());
    uint32_t extra = static_cast<uint32_t>(g.store.size() + chs.size() * (sizeof(busapp_channel_status) + 64) +
                                           ranges.size() * (sizeof(busapp_protected_range) + 32) + 64);
    busapp_reply(o, &pack_type_status_reply, &rep, extra, 1000);
    finish_obj(o);
    return 1;
}

int rec_protect_on_protect_req(trans_obj *o) {
    auto *q = static_cast<const busapp_protect_req *>(busapp_data(o));
    flush_writers(); // the cluster being written shows its last segment
    uint32_t n = 0;
    const char *ch = reinterpret_cast<const char *>(busapp_bytes(&q->channel, &n));
    const std::string channel(ch ? ch : "", n);
    const bool lock = !(q->flags & BUSAPP_PROTECT_UNDO);
    uint64_t from = 0, to = 0;
    resolve_range(q->from, q->to, q->flags, from, to);
    busapp_protect_reply rep{};
    std::string err;
    protect_result res;
    if (to <= from) {
        rep.result = -1;
        err = "the range is empty: --to must lie after --from";
    } else {
        rep.result = protect_range(g.dev, channel, from, to, lock, res, err);
        if (rep.result == 0 && res.clusters == 0) {
            rep.result = -1;
            err = "no recording" + (channel.empty() ? std::string() : " of channel " + channel) + " lies in " +
                  std::to_string(from) + " to " + std::to_string(to) + " ms";
        }
    }
    if (res.changed)
        std::fprintf(stderr, "orvex-recorder: info: %s %" PRIu32 " clusters%s%s (%" PRIu64 " to %" PRIu64 " ms)\n",
                     lock ? "protected" : "unprotected", res.changed, channel.empty() ? "" : " of ",
                     channel.c_str(), res.first, res.last);
    // Given back, they can be recycled: the next frame of a refusing
    // channel says whether the store takes it.
    if (!lock && res.changed)
        for (chan_state &c : g.ch) c.refusing = false;
    rep.clusters = res.clusters;
    rep.changed = res.changed;
    rep.bytes = res.bytes;
    rep.first = res.first;
    rep.last = res.last;
    busapp_slot_str(&rep.message, err.c_str());
    busapp_reply(o, &pack_type_protect_reply, &rep, static_cast<uint32_t>(err.size()), 1000);
    finish_obj(o);
    return 1;
}

int rec_export_on_export_req(trans_obj *o) {
    auto *q = static_cast<const busapp_export_req *>(busapp_data(o));
    flush_writers();
    busapp_export_reply rep{};
    uint32_t plen = 0;
    const char *p = reinterpret_cast<const char *>(busapp_bytes(&q->path, &plen));
    std::string path(p ? p : "", plen), err;
    std::vector<std::string> notes;
    if (path.empty() || path[0] != '/') {
        rep.result = -1;
        err = "the output path must be absolute";
    } else if (!(q->flags & BUSAPP_EXPORT_FORCE) && std::filesystem::exists(path)) {
        rep.result = -1;
        err = path + " exists (replace it with --force)";
    } else {
        export_request req;
        resolve_range(q->from, q->to, q->flags, req.from, req.to);
        req.out = path;
        uint32_t clen = 0;
        const char *cam = reinterpret_cast<const char *>(busapp_bytes(&q->camera, &clen));
        const std::string camera(cam ? cam : "", cam ? clen : 0);
        err.clear();
        if (!camera.empty()) {
            // The camera's channels that the store holds; the other track is left out.
            std::vector<smss_cluster_info> all;
            std::map<std::string, std::vector<smss_cluster_info>> by;
            if (list_clusters(g.dev, all, err)) by = clusters_by_channel(all);
            req.video = by.count(camera + ".video") ? camera + ".video" : "-";
            req.audio = by.count(camera + ".audio") ? camera + ".audio" : "-";
            if (camera.find('\0') != std::string::npos || !busapp_camera_name_ok(camera.c_str()))
                err = "the camera name is not 1 to " + std::to_string(BUSAPP_CAMERA_NAME_MAX) + " letters, digits, - or _";
            else if (req.video == "-" && req.audio == "-")
                err = "the store holds no channel of camera " + camera;
        }
        export_result res;
        rep.result = err.empty() ? export_range(g.dev, req, res, err) : -1;
        if (rep.result == 0) {
            rep.video_samples = res.video_samples;
            rep.audio_samples = res.audio_samples;
            rep.first = res.first;
            rep.last = res.last;
            // Every segment of the range that is not in the file is counted and named.
            rep.left_out = res.skipped; // the damaged ones among them
            rep.broken_clusters = res.broken_clusters;
            for (const std::string &w : res.warnings) err += (err.empty() ? "" : "\n") + w;
        }
    }
    busapp_slot_str(&rep.path, path.c_str());
    busapp_slot_str(&rep.message, err.c_str());
    busapp_reply(o, &pack_type_export_reply, &rep, static_cast<uint32_t>(path.size() + err.size()), 1000);
    finish_obj(o);
    return 1;
}

} // extern "C"

int main(int argc, char **argv) {
    std::string lerr;
    if (!orvex_log::take_options(argc, argv, lerr)) return usage(lerr);
    orvex_log::start();
    std::string key = busapp_args::default_key();
    uint64_t size = 16ull << 20, cluster = 0, flush_ms = 1000, trace_frames = 0;
    bool trace = false;
    std::vector<app_config::setting> settings;
    std::string cerr;
    if (!app_config::gather(argc, argv, "recorder",
                            {"--bus", "--store", "--size", "--cluster", "--flush", "--pack", "--capture", "--trace", "--max-age",
                             "--share", "--config"},
                            settings, cerr))
        return usage(cerr);
    for (const app_config::setting &s : settings) {
        const std::string &a = s.option;
        const char *v = s.value.c_str();
        auto bad = [&](const std::string &why) { return usage(app_config::at(s, why)); };
        uint64_t n = 0;
        if (a == "--help" || a == "-h") return usage("");
        if (a == "--help-all") {
            orvex_tool::print_manual(recorder_manual());
            return 0;
        }
        if (a == "--version") return busapp_args::print_version("orvex-recorder");
        if (a == "--bus") key = v;
        else if (a == "--store") g.store = v;
        else if (a == "--size") {
            if (!busapp_args::parse_size(v, size) || size < k_size_least || size > k_size_most)
                return bad("--size takes a size from 1M to 512G");
        } else if (a == "--cluster") {
            if (!busapp_args::parse_size(v, cluster) || cluster < 4096 || cluster > (16u << 20) || (cluster & (cluster - 1)))
                return bad("--cluster takes a power of two from 4K to 16M");
        } else if (a == "--flush") {
            if (!busapp_args::parse_u64(v, flush_ms) || flush_ms < 10 || flush_ms > 600000)
                return bad("--flush takes milliseconds from 10 to 600000");
        } else if (a == "--pack") {
            if (!busapp_args::parse_u64(v, n) || n > 10000) return bad("--pack takes milliseconds from 0 to 10000");
            g.pack_ms = static_cast<uint32_t>(n);
        } else if (a == "--share") {
            if (!busapp_args::parse_u64(v, n) || n < 10 || n > 100)
                return bad("--share takes a percentage of the store from 10 to 100");
            g.share_pct = static_cast<uint32_t>(n);
        } else if (a == "--max-age") {
            // Seconds, or with s, m, h or d.
            std::string t = v;
            uint64_t mul = 1000;
            if (!t.empty() && std::strchr("smhd", t.back())) {
                mul = t.back() == 's' ? 1000 : t.back() == 'm' ? 60000 : t.back() == 'h' ? 3600000 : 86400000;
                t.pop_back();
            }
            if (!busapp_args::parse_u64(t, n) || n == 0 || n > 3650ull * 86400000 / mul)
                return bad("--max-age takes a time from 1 s to 3650 d (N, Ns, Nm, Nh, Nd)");
            g.max_age_ms = n * mul;
        } else if (a == "--capture") {
            if (!busapp_args::parse_u64(v, n) || n == 0 || n > UINT32_MAX) return bad("--capture takes a queue id");
            g.capture = static_cast<uint32_t>(n);
        } else if (a == "--trace") {
            if (!busapp_args::parse_u64(v, trace_frames) || trace_frames > 1000000)
                return bad("--trace takes a number of frames");
            trace = true;
        } else return usage("unknown argument " + a);
    }
    if (g.store.empty()) return usage("--store IMAGE is required");
    // A geometry the store refuses is told before any file is made.
    std::string why;
    if (cluster && !store_geometry_ok(size, k_sector, cluster, why))
        return usage("--size " + std::to_string(size) + " with --cluster " + std::to_string(cluster) + ": " + why);
    g.store = std::filesystem::absolute(g.store).string();

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // The bus first: a second recorder on it is refused before it makes or
    // opens a store.
    char berr[256];
    if (busapp_open(&g.bus, key.c_str(), BUSAPP_ID_RECORDER, "recorder", recorder_registry(), BUSAPP_OPEN_TIMERS,
                    berr, sizeof berr) != 0) {
        std::fprintf(stderr, "orvex-recorder: %s\n", berr);
        return 3;
    }
    std::string err;
    int code = 0;
    if (open_store(size, cluster, err, code) != 0) {
        std::fprintf(stderr, "orvex-recorder: %s\n", err.c_str());
        busapp_close(&g.bus, 0); // its queue stays: frames wait in it for a recorder that can store them
        if (g.dev) smss_destroy(g.dev);
        filedev_close(&g.ctrl);
        return code;
    }
    if (trace) start_trace(static_cast<uint32_t>(trace_frames));
    g.flush = mtimer_start(&g.bus.comp, static_cast<uint32_t>(flush_ms), 1, 0, 0, 0);
    if (!g.flush) std::fprintf(stderr, "orvex-recorder: the flush timer cannot be started; writers close at the end\n");
    sd_notifyf(0, "READY=1\nSTATUS=recording on bus %s into %s", key.c_str(), g.store.c_str());
    orvex_log::note("orvex-recorder: on bus %s, store %s, next frames video %" PRIu32 " audio %" PRIu32 "\n",
                 key.c_str(), g.store.c_str(), g.ch[0].next, g.ch[1].next);

    // Handlers return 1, so 0 is a queue that stayed empty. The queue found
    // at the start is read when it stays empty for 50 ms (a frame sent just
    // then is heard, not asked for), or after a second of a queue that
    // never empties.
    const uint32_t started = mtime_tick();
    while (!g_stop) {
        const uint32_t due = seal_due_packs();
        // Acks that wait go once the queue runs empty, before the wait.
        const bool acks = acks_pending();
        const int32_t r = busapp_step(&g.bus, acks ? 0 : std::min<uint32_t>(due, g.reading_backlog ? 50 : 100));
        if (acks && r == 0) acks_flush();
        if (g.reading_backlog && ((!acks && r == 0) || static_cast<uint32_t>(mtime_tick() - started) >= 1000))
            backlog_read();
    }
    for (uint32_t c = 0; c < g.ch.size(); ++c) seal_pack(c);
    acks_flush();

    sd_notify(0, "STOPPING=1");
    if (g.flush) mtimer_stop(g.flush);
    // The queue stays open: frames sent while no recorder runs wait in it.
    busapp_close(&g.bus, 0);
    close_writers();
    for (chan_state &s : g.ch) s.w.reset();
    smss_destroy(g.dev);
    // 1 when the store refused a write, flush or close, as the help says.
    if (const int32_t r = filedev_close(&g.ctrl); r != 0) {
        g.store_failures++;
        std::fprintf(stderr, "orvex-recorder: closing %s failed: %s\n", g.store.c_str(), std::strerror(-r));
    }
    orvex_log::note("orvex-recorder: stopped: %" PRIu64 " frames stored, %" PRIu64 " repeated, %" PRIu64
                 " past a gap (%" PRIu64 " of them dropped, the window full), %" PRIu64 " wants, %" PRIu64
                 " new sessions, %" PRIu64 " clusters recycled; the timer flushed %" PRIu64 " writers; %s%" PRIu64
                 " store failures\n", g.stored, g.repeated, g.gaps, g.dropped, g.asked, g.sessions, g.recycled,
                 g.timer_flushes, steps_note().c_str(), g.store_failures);
    return g.store_failures ? 1 : 0;
}
