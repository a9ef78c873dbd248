// The bus thread and the status handler.
#include "web_bus.h"

#include <chrono>

#include "web_app.h"

namespace orvex_web {

namespace {

// The one link the handlers answer to (one component per process).
bus_link *g_link = nullptr;

// The recorder answers within its flush; one that does not within this
// is taken as gone, and the next ask tries again.
constexpr uint32_t k_answer_ms = 3000;

// Copies the bytes by their length, without relying on a terminator. The copy matters: the
// handlers destroy the message as soon as on_status or on_protect returns.
std::string lstr(const pack_slot &s) {
    uint32_t n = 0;
    const char *p = reinterpret_cast<const char *>(busapp_bytes(&s, &n));
    return p ? std::string(p, n) : std::string();
}

} // namespace

// open_ is set only after busapp_open succeeds, and run() uses comp_ only once it has seen open_
// set.
int32_t bus_link::attach(std::string &err) {
    char berr[256] = "";
    int32_t r = busapp_open(&comp_, key_.c_str(), BUSAPP_ID_WEB, "orvex-web", web_registry(), BUSAPP_OPEN_EXISTING,
                            berr, sizeof berr);
    if (r != 0) {
        err = berr;
        return r;
    }
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    return 0;
}

int32_t bus_link::start(const std::string &key, std::string &err) {
    key_ = key;
    g_link = this;
    // No bus yet (the recorder starts later): the thread attaches once
    // there is one, and asks fail until then.
    int32_t r = attach(err);
    // Only -2, the code for no bus yet, lets the thread start without a bus. Any other failure
    // goes back to the caller with no thread running.
    if (r != 0 && r != -2) return r;
    thread_ = std::thread([this] { run(); });
    return 0;
}

// The flag is set under mu_ so that a waiter about to sleep cannot miss it. The thread must be
// joined before the component is closed, as run() uses comp_ without a lock. A second call, such
// as the destructor's after an explicit stop, finds nothing left to join or close.
void bus_link::stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (open_) busapp_close(&comp_, 1);
    open_ = false;
    g_link = nullptr;
}

void bus_link::run() {
    uint32_t tried = mtime_tick();
    for (;;) {
        bool opened;
        {
            std::unique_lock<std::mutex> l(mu_);
            opened = open_;
            if (!opened) {
                // Without a bus a status ask is failed here and counted as an answer, so its
                // caller returns with this reason instead of waiting out its whole time.
                if (want_) {
                    want_ = false;
                    ok_ = false;
                    why_ = "no bus \"" + key_ + "\" on this machine";
                    ++generation_;
                    cv_.notify_all();
                }
                // Only stopping_ ends this wait early; a new ask does not, and is seen when the
                // 100 ms are over.
                if (cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return stopping_; })) break;
            }
        }
        if (!opened) {
            std::string err;
            // Tries to attach at most about twice a second. tried moves on only after a failure;
            // after a success the next pass finds open_ set.
            if (mtime_tick() - tried >= 500 && attach(err) != 0) tried = mtime_tick();
            continue;
        }
        // Read before any ask goes out, so the answer a caller waits for
        // never comes before the first figures do.
        mmq_info info{};
        if (mmq_query(comp_.list, &info) == 0) {
            std::lock_guard<std::mutex> l(mu_);
            figures_ = {info.map_size, info.counts, info.float_msg_counts, info.alloc_fails, info.overload};
        }
        bool send = false, send_protect = false;
        busapp_protect_req preq{};
        std::string pchannel;
        {
            // What to send is decided under the lock, but the sending is done after it is
            // released. The out flags are set first, so askers arriving meanwhile already see a
            // request under way.
            std::unique_lock<std::mutex> l(mu_);
            if (stopping_) break;
            // The time-out clears protect_out_, which lets the next protect() call go ahead. A
            // caller still waiting gets true from protect() with result -1 and this message, so
            // callers must look at the result too.
            if (protect_out_ && mtime_tick() - protect_sent_at_ > k_answer_ms) {
                protect_out_ = false;
                protect_done_ = true;
                protect_res_ = {};
                protect_res_.result = -1;
                protect_res_.message = "no answer from the recorder";
                cv_.notify_all();
            }
            if (protect_want_ && !protect_out_) {
                protect_want_ = false;
                protect_out_ = send_protect = true;
                protect_sent_at_ = mtime_tick();
                preq = protect_req_;
                pchannel = protect_channel_;
            }
            // Counts as a failed answer. Someone who asked while this request was out needs one
            // more answer, and their want_ is sent just below in the same pass.
            if (out_ && mtime_tick() - sent_at_ > k_answer_ms) {
                out_ = false;
                ok_ = false;
                why_ = "no answer from the recorder";
                ++generation_;
                cv_.notify_all();
            }
            // While one ask is out, want_ stays set, so all who ask in the meantime are served by
            // the single request that follows.
            if (want_ && !out_) {
                want_ = false;
                out_ = send = true;
                sent_at_ = mtime_tick();
            }
        }
        if (send) {
            busapp_status_req q{};
            int32_t r = busapp_send(&comp_, &pack_type_status_req, &q, 0, BUSAPP_ID_RECORDER, 0, 0, 0, 0);
            // Nothing went out, so no reply will come to clear out_: the failure is published here
            // at once rather than after k_answer_ms.
            if (r != 0) {
                std::lock_guard<std::mutex> l(mu_);
                out_ = false;
                ok_ = false;
                why_ = r == -2 ? "no recorder on the bus" : "the bus is full";
                ++generation_;
                cv_.notify_all();
            }
        }
        if (send_protect) {
            busapp_slot_str(&preq.channel, pchannel.c_str());
            int32_t r = busapp_send(&comp_, &pack_type_protect_req, &preq, static_cast<uint32_t>(pchannel.size()),
                                    BUSAPP_ID_RECORDER, 0, 0, 0, 0);
            if (r != 0) {
                std::lock_guard<std::mutex> l(mu_);
                protect_out_ = false;
                protect_done_ = true;
                protect_res_ = {};
                protect_res_.result = -1;
                protect_res_.message = r == -2 ? "no recorder on the bus" : "the bus is full";
                cv_.notify_all();
            }
        }
        // The lock must not be held here: the reply handlers run on this thread and take mu_
        // themselves, and a std::mutex cannot be locked twice by one thread.
        busapp_step(&comp_, 20);
    }
}

bool bus_link::status(recorder_status &out, uint32_t ms, std::string &err) {
    std::unique_lock<std::mutex> l(mu_);
    // An answer to an ask sent before this call may predate frames the
    // caller saw acknowledged: wait for one asked after it.
    const uint64_t need = generation_ + (out_ ? 2 : 1);
    want_ = true;
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return generation_ >= need || stopping_; }) ||
        stopping_) {
        err = "no answer from the recorder within " + std::to_string(ms) + " ms";
        return false;
    }
    if (!ok_) {
        err = why_;
        return false;
    }
    out = last_;
    return true;
}

bool bus_link::protect(const std::string &channel, uint64_t from, uint64_t to, bool undo, protect_result &out,
                       uint32_t ms, std::string &err) {
    // Held until the call returns, so the single set of protect_ fields belongs to one caller at a
    // time. It is taken before mu_, which the waits below release for the bus thread.
    std::lock_guard<std::mutex> turn(protect_mu_);
    std::unique_lock<std::mutex> l(mu_);
    // An earlier request whose asker gave up ends first (its answer, or
    // the thread's time-out), so its answer is not taken for this one.
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !protect_out_ || stopping_; }) || stopping_) {
        err = "the recorder has not answered an earlier protect request";
        return false;
    }
    protect_req_ = {};
    protect_req_.from = from;
    protect_req_.to = to;
    protect_req_.flags = undo ? BUSAPP_PROTECT_UNDO : 0;
    protect_channel_ = channel;
    protect_done_ = false;
    protect_want_ = true;
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return protect_done_ || stopping_; }) || stopping_) {
        // Takes back a request not yet sent. One already sent keeps protect_out_ set, and the next
        // caller waits above until it is answered or timed out.
        protect_want_ = false;
        err = "no answer from the recorder within " + std::to_string(ms) + " ms";
        return false;
    }
    out = protect_res_;
    return true;
}

bus_figures bus_link::figures() {
    std::lock_guard<std::mutex> l(mu_);
    return figures_;
}

// The whole reply is copied into a local before the lock is taken, so askers are held up only for
// the move. A list whose pointer is null is left empty, whatever its count says.
void bus_link::on_status(const busapp_status_reply &r) {
    recorder_status s;
    s.result = r.result;
    s.clusters_total = r.clusters_total;
    s.clusters_free = r.clusters_free;
    s.recycled = r.recycled;
    s.clock_steps = r.clock_steps;
    s.holds_ms = r.holds_ms;
    s.store = lstr(r.store);
    const uint32_t n = pack_slot_counts(&r.channels);
    auto *chs = static_cast<const busapp_channel_status *>(pack_slot_ptr(&r.channels));
    for (uint32_t i = 0; chs && i < n; ++i) {
        channel_figures c;
        c.name = lstr(chs[i].name);
        c.kind = lstr(chs[i].kind);
        c.clusters = chs[i].clusters;
        c.segments = chs[i].segments;
        c.bytes = chs[i].bytes;
        c.first = chs[i].first;
        c.last = chs[i].last;
        c.next_seq = chs[i].next_seq;
        c.reopens = chs[i].gaps;
        c.clock_steps = chs[i].clock_steps;
        s.channels.push_back(std::move(c));
    }
    const uint32_t np = pack_slot_counts(&r.protected_ranges);
    auto *prs = static_cast<const busapp_protected_range *>(pack_slot_ptr(&r.protected_ranges));
    for (uint32_t i = 0; prs && i < np; ++i)
        s.protected_ranges.push_back({lstr(prs[i].channel), prs[i].first, prs[i].last, prs[i].bytes, prs[i].clusters});
    s.refusing = lstr(r.refusing);
    std::lock_guard<std::mutex> l(mu_);
    last_ = std::move(s);
    ok_ = true;
    out_ = false;
    ++generation_;
    cv_.notify_all();
}

void bus_link::on_protect(const busapp_protect_reply &r) {
    std::lock_guard<std::mutex> l(mu_);
    if (!protect_out_) return; // the asker gave up; nobody waits for it
    protect_res_ = {r.result, r.clusters, r.changed, r.bytes, r.first, r.last, lstr(r.message)};
    // Together with protect_done_ this frees both kinds of waiter: the one who wants this result
    // and one waiting for an earlier request to end.
    protect_out_ = false;
    protect_done_ = true;
    cv_.notify_all();
}

} // namespace orvex_web

extern "C" {

// Each handler destroys the message it is given; this one does nothing else with it.
int web_default_on_msg(trans_obj *o) {
    trans_destroy_obj(o, 0);
    return 0;
}

// The reply is read in place, so it may be destroyed only after on_status has returned.
int web_status_on_status_reply(trans_obj *o) {
    if (orvex_web::g_link) orvex_web::g_link->on_status(*static_cast<const busapp_status_reply *>(busapp_data(o)));
    trans_destroy_obj(o, 0);
    return 0;
}

int web_protect_on_protect_reply(trans_obj *o) {
    if (orvex_web::g_link) orvex_web::g_link->on_protect(*static_cast<const busapp_protect_reply *>(busapp_data(o)));
    trans_destroy_obj(o, 0);
    return 0;
}

} // extern "C"
