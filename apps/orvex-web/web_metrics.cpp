// GET /metrics: the recorder's and the bus's figures and this server's
// own, in the Prometheus text format.
#include <sstream>

#include "web_context.h"
#include "web_json.h"
#include "web_store.h"

namespace orvex_web {

namespace {

// Escapes a label value for the text format: backslash, double quote and newline are the three
// characters it cannot hold raw. The value a"b comes out as a\"b. The quotes around the value are
// left to the caller.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw newline would end the sample line in the middle, so it becomes a backslash and the
        // letter n, and the continue keeps the raw character out.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Collects the answer line by line. Call family once for a metric, then value for its samples,
// before starting the next metric: the format wants all lines of one metric in a single group.
class text {
public:
    void family(const char *name, const char *type, const char *help) {
        os_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    // The labels are written as given, so the caller must already have passed their values through
    // label. Without labels the braces are left out.
    template <typename T>
    void value(const char *name, T v, const std::string &labels = "") {
        os_ << name;
        if (!labels.empty()) os_ << '{' << labels << '}';
        os_ << ' ' << v << '\n';
    }
    std::string str() const { return os_.str(); }

private:
    std::ostringstream os_;
};

void get_metrics(web_context &cx, const httplib::Request &, httplib::Response &rs) {
    text t;
    recorder_status st;
    std::string err;
    // An answer alone is not enough: a reply with a nonzero result also counts as down, and its
    // figures are not used.
    const bool up = cx.bus.status(st, 2000, err) && st.result == 0;
    t.family("orvex_recorder_up", "gauge", "1 when the recorder answered its status request");
    t.value("orvex_recorder_up", up ? 1 : 0);
    // With the recorder down its families are left out rather than sent as zeros, which would read
    // as an empty store. The families after this block are still sent.
    if (up) {
        t.family("orvex_store_segments", "gauge", "Segments (stored frames) the store holds per channel");
        // The channels are walked again for each family, since one loop writing every figure of a
        // channel would mix the families' lines.
        for (const channel_figures &c : st.channels)
            t.value("orvex_store_segments", c.segments, "channel=\"" + label(c.name) + "\",kind=\"" + label(c.kind) + "\"");
        t.family("orvex_store_bytes", "gauge", "Payload bytes the store holds per channel");
        for (const channel_figures &c : st.channels)
            t.value("orvex_store_bytes", c.bytes, "channel=\"" + label(c.name) + "\",kind=\"" + label(c.kind) + "\"");
        t.family("orvex_source_reopens_total", "counter",
                 "Runs of a channel ended by its source reopened (a camera reconnect), since the recorder started");
        for (const channel_figures &c : st.channels)
            t.value("orvex_source_reopens_total", c.reopens, "channel=\"" + label(c.name) + "\"");
        t.family("orvex_clock_steps_total", "counter",
                 "Frames of a channel marked after a wall-clock step, since the recorder started");
        for (const channel_figures &c : st.channels)
            t.value("orvex_clock_steps_total", c.clock_steps, "channel=\"" + label(c.name) + "\"");
        t.family("orvex_recorder_refusing", "gauge", "1 while the recorder refuses frames (a store full of protected recordings)");
        t.value("orvex_recorder_refusing", st.refusing.empty() ? 0 : 1);
        t.family("orvex_store_clusters", "gauge", "Data clusters of the store");
        t.value("orvex_store_clusters", st.clusters_total);
        t.family("orvex_store_free_clusters", "gauge", "Free data clusters");
        t.value("orvex_store_free_clusters", st.clusters_free);
        t.family("orvex_store_recycled_clusters_total", "counter",
                 "Clusters freed for newer media since the recorder started");
        t.value("orvex_store_recycled_clusters_total", st.recycled);
        t.family("orvex_store_holds_seconds", "gauge", "Media the whole store holds at the rate of what it holds");
        // Milliseconds become seconds with the fraction kept: 90500 gives 90.5.
        t.value("orvex_store_holds_seconds", double(st.holds_ms) / 1000.0);
    }
    // Tried even when the recorder did not answer, because the path may come from --store or be
    // known already.
    const std::string path = cx.store_path(err);
    // An empty path never reaches open. With no view the store's families are missing and the
    // scrape still succeeds; err is not reported.
    if (auto v = path.empty() ? nullptr : store_view::open(path, err)) {
        uint32_t locked = 0;
        for (const auto &[name, clusters] : v->channels())
            for (const smss_cluster_info &c : clusters) locked += (c.flags & SMSS_CLUSTER_FLAG_LOCKED) ? 1 : 0;
        t.family("orvex_store_protected_clusters", "gauge", "Clusters locked against recycling");
        t.value("orvex_store_protected_clusters", locked);
        t.family("orvex_store_free_bytes", "gauge", "Bytes of the free data clusters");
        // The cast comes before the product so that it is computed in 64 bits: 2000 free clusters
        // of 4 MiB are 8388608000 bytes, more than 32 bits hold.
        t.value("orvex_store_free_bytes", uint64_t(v->info().free_cluster_num) * v->info().cluster_size);
        t.family("orvex_store_broken_clusters", "gauge", "Clusters neither free nor in use (damaged)");
        t.value("orvex_store_broken_clusters", v->info().exception_cluster_num);
    }
    const bus_figures b = cx.bus.figures();
    t.family("orvex_bus_queues", "gauge", "Queues open on the bus, the transfer queue included");
    t.value("orvex_bus_queues", b.queues);
    t.family("orvex_bus_floating_messages", "gauge", "Messages allocated and in no queue");
    t.value("orvex_bus_floating_messages", b.float_msgs);
    t.family("orvex_bus_alloc_fails_total", "counter", "Message allocations the bus refused");
    t.value("orvex_bus_alloc_fails_total", b.alloc_fails);
    t.family("orvex_bus_overload", "gauge", "1 when the bus's buffer reached its overload size");
    t.value("orvex_bus_overload", b.overload ? 1 : 0);
    t.family("orvex_bus_map_bytes", "gauge", "Size of the bus's shared map");
    t.value("orvex_bus_map_bytes", b.map_size);
    {
        // Other workers may be counting answers while the map is walked, so the lock is held for
        // the loop; the block ends it before the remaining figures are written.
        std::lock_guard<std::mutex> l(cx.http.mu);
        t.family("orvex_http_requests_total", "counter", "HTTP requests answered, by status");
        for (const auto &[code, n] : cx.http.by_status) t.value("orvex_http_requests_total", n, "code=\"" + std::to_string(code) + "\"");
    }
    t.family("orvex_http_refused_connections_total", "counter", "Connections answered 503 past the bound");
    t.value("orvex_http_refused_connections_total", cx.http.refused.load());
    // The pointer is null until a server is set, and the gauge is then left out.
    if (cx.server) {
        t.family("orvex_http_open_connections", "gauge", "Connections being served");
        t.value("orvex_http_open_connections", cx.server->open_connections().load());
    }
    // The version here is that of the Prometheus text format, not of this program.
    rs.set_content(t.str(), "text/plain; version=0.0.4; charset=utf-8");
}

} // namespace

// Registered without the open flag, unlike the login routes, so a scraper needs the access token
// too.
void metrics_routes(route_table &t) { t.get("/metrics", get_metrics); }

} // namespace orvex_web
