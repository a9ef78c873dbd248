// GET /api/recordings?channel=C&from=T&to=T[&gap_ms=N]: the channel's
// continuous runs in [from, to) with the gaps between them, its protected
// ranges and the places its clock stepped back, from the store's index.
#include "web_context.h"
#include "web_json.h"
#include "web_query.h"
#include "web_store.h"
#include "web_time.h"

namespace orvex_web {

namespace {

// A month and a half: the page's widest view with room.
constexpr uint64_t k_list_most_ms = 45ull * 86400000;
// Runs answered at most; a range holding more says so.
constexpr size_t k_runs_most = 20000;

json span(uint64_t from, uint64_t to) {
    return json{{"from", from}, {"to", to}, {"from_utc", utc_text(from)}, {"to_utc", utc_text(to)}};
}

void get_recordings(web_context &cx, const httplib::Request &rq, httplib::Response &rs) {
    time_range r;
    std::string why;
    if (!parse_range(rq.params, true, k_list_most_ms, r, why)) return send_error(rs, 400, why);
    uint64_t gap = k_run_gap_ms;
    if (rq.has_param("gap_ms")) {
        const std::string g = rq.get_param_value("gap_ms");
        if (g.empty() || g.size() > 8 || g.find_first_not_of("0123456789") != std::string::npos ||
            (gap = std::stoull(g)) < k_run_gap_least_ms || gap > 86400000)
            return send_error(rs, 400, "gap_ms takes milliseconds from 100 to 86400000");
    }
    // What the recorder holds in its writers is listed too, once flushed;
    // without an answer the store is listed as last flushed.
    std::string err;
    recorder_status st;
    cx.bus.status(st, 2000, err);
    const std::string path = cx.store_path(err);
    if (path.empty()) return send_error(rs, 503, "the store is not known: " + err);
    auto v = store_view::open(path, err);
    if (!v) return send_error(rs, 503, "the store cannot be read: " + err);
    auto it = v->channels().find(r.channel);
    if (it == v->channels().end()) return send_error(rs, 404, "no channel named '" + r.channel + "' in the store");
    std::vector<uint64_t> steps;
    std::vector<time_run> runs = cx.runs.runs(v->dev(), it->second, r.from, r.to, gap, &steps);
    const bool truncated = runs.size() > k_runs_most;
    if (truncated) runs.resize(k_runs_most);
    json jr = json::array(), jg = json::array(), jp = json::array(), js = json::array();
    for (size_t i = 0; i < runs.size(); ++i) {
        json one = span(runs[i].from, runs[i].to);
        one["bytes"] = runs[i].bytes;
        jr.push_back(one);
        if (i > 0 && runs[i].from > runs[i - 1].to) jg.push_back(span(runs[i - 1].to, runs[i].from));
    }
    for (const smss_cluster_info &c : it->second) {
        if (!(c.flags & SMSS_CLUSTER_FLAG_LOCKED) || c.seg_cnt == 0) continue;
        const uint64_t a = std::max(c.first_seg_time, r.from), b = std::min(c.last_seg_time, r.to);
        if (a >= b) continue;
        if (!jp.empty() && jp.back()["to"].get<uint64_t>() >= a) jp.back() = span(jp.back()["from"].get<uint64_t>(), std::max(b, jp.back()["to"].get<uint64_t>()));
        else jp.push_back(span(a, b));
    }
    for (uint64_t s : steps)
        if (s >= r.from && s < r.to) js.push_back(json{{"at", s}, {"at_utc", utc_text(s)}});
    send_json(rs, json{{"channel", r.channel},
                       {"from", r.from},
                       {"to", r.to},
                       {"gap_ms", gap},
                       {"runs", jr},
                       {"gaps", jg},
                       {"protected", jp},
                       {"clock_steps", js},
                       {"truncated", truncated}});
}

} // namespace

void recordings_routes(route_table &t) { t.get("/api/recordings", get_recordings); }

} // namespace orvex_web
