// GET /api/status: the recorder's own figures (asked over the bus, so
// they are current), the protected ranges from the store's clusters and
// the bus's figures.
#include <chrono>

#include "web_context.h"
#include "web_json.h"
#include "web_time.h"

namespace orvex_web {

namespace {

// How long a request waits for the recorder's answer, both here and in store_path.
constexpr uint32_t k_ask_ms = 3000;

// Every channel gets an empty array first, so one with nothing protected shows as [] instead of
// being absent.
json protected_ranges(const recorder_status &st) {
    json out = json::object();
    for (const channel_figures &c : st.channels) out[c.name] = json::array();
    for (const protected_figures &p : st.protected_ranges)
        out[p.channel].push_back(json{{"from", p.first},
                                      {"to", p.last},
                                      {"from_utc", utc_text(p.first)},
                                      {"to_utc", utc_text(p.last)},
                                      {"clusters", p.clusters},
                                      {"bytes", p.bytes}});
    return out;
}

// The two failures are told apart: 503 when no answer came over the bus, 502 when the recorder
// answered but with a nonzero result.
void get_status(web_context &cx, const httplib::Request &, httplib::Response &rs) {
    recorder_status st;
    std::string err;
    if (!cx.bus.status(st, k_ask_ms, err)) return send_error(rs, 503, "the recorder did not answer: " + err);
    if (st.result != 0) return send_error(rs, 502, "the recorder could not list its store (" + std::to_string(st.result) + ")");
    json chs = json::array();
    for (const channel_figures &c : st.channels)
        chs.push_back(json{{"name", c.name},
                           {"kind", c.kind},
                           {"clusters", c.clusters},
                           {"segments", c.segments},
                           {"bytes", c.bytes},
                           {"first", c.first},
                           {"last", c.last},
                           {"first_utc", utc_text(c.first)},
                           {"last_utc", utc_text(c.last)},
                           {"next_seq", c.next_seq},
                           {"source_reopens", c.reopens},
                           {"clock_steps", c.clock_steps}});
    const bus_figures b = cx.bus.figures();
    // The system clock, not the steady one, because this value is given as milliseconds since
    // 1970.
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    json body{{"now", now},
              {"store", {{"image", st.store},
                         {"clusters_total", st.clusters_total},
                         {"clusters_free", st.clusters_free},
                         {"recycled", st.recycled},
                         {"clock_steps", st.clock_steps},
                         {"holds_ms", st.holds_ms}}},
              {"channels", chs},
              {"bus", {{"map_bytes", b.map_size},
                       {"queues", b.queues},
                       {"floating_messages", b.float_msgs},
                       {"alloc_fails", b.alloc_fails},
                       {"overload", b.overload != 0}}}};
    body["protected"] = protected_ranges(st);
    // null when the recorder gives no text here, so clients can test for null rather than for an
    // empty string.
    body["refusing"] = st.refusing.empty() ? json(nullptr) : json(st.refusing);
    {
        std::lock_guard<std::mutex> l(cx.mu);
        // Remembers the path from the first answer, which saves store_path a question over the
        // bus; a path already known is not replaced.
        if (cx.known_store.empty()) cx.known_store = st.store;
    }
    send_json(rs, body);
}

} // namespace

// Tries the override first, then the remembered path, and only then asks the recorder. An empty
// result with err set means the recorder did not answer. The path is returned as a copy because
// known_store may be written by another thread once the lock is gone.
std::string web_context::store_path(std::string &err) {
    if (!store_override.empty()) return store_override;
    {
        std::lock_guard<std::mutex> l(mu);
        if (!known_store.empty()) return known_store;
    }
    // Asked without holding mu, so other requests are not blocked for up to k_ask_ms. Two threads
    // may both ask at the same time; each then stores the answer it got.
    recorder_status st;
    if (!bus.status(st, k_ask_ms, err)) return "";
    std::lock_guard<std::mutex> l(mu);
    known_store = st.store;
    return known_store;
}

void status_routes(route_table &t) { t.get("/api/status", get_status); }

} // namespace orvex_web
