// Commands that only look: info, clusters, segments, dump.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "frame_read.h"
#include "store_rec.h"
#include "tool.h"
#include "cli_json.h"

namespace orvex_tool {

using namespace orvex_rec;

namespace {

// Prints what a store holds at three depths: totals per channel, a row per cluster in use, and a
// row per segment of one cluster, as text or as one JSON object. Each command opens the image in
// look mode and starts from cluster summaries; the segment listing also reads pack tables to count
// frames. Damage found on the way is told on standard error and turns the exit status into
// exit_damaged, so the JSON on standard output stays whole.
const std::vector<std::string> k_look_flags = {"--force", "--verbose", "-v", "--json"};

double secs(uint64_t ms) { return double(ms) / 1000.0; }

// " (2026-12-22T16:51:48.123Z)" beside a stored time, or nothing.
std::string date_note(uint64_t ms) {
    // An empty result from fmt_date means there is no date to show, and the caller then prints the
    // bare number.
    std::string d = fmt_date(ms);
    return d.empty() ? "" : " (" + d + ")";
}

std::string one_image(const args &a, const char *cmd) {
    if (a.positional().size() != 1) fail(exit_usage, std::string(cmd) + " takes one IMAGE");
    return a.positional()[0];
}

// A failed listing ends the command here, so callers can take the returned list as complete and
// need no error path of their own.
std::vector<smss_cluster_info> busy_clusters(const image &img) {
    std::vector<smss_cluster_info> all;
    std::string err;
    if (!list_clusters(img.dev(), all, err)) fail(exit_damaged, img.path() + ": " + err);
    return all;
}

// Names the store's broken clusters on standard error: they are not listed,
// so every other cluster is asked until all are found.
void name_broken(const image &img, const std::vector<smss_cluster_info> &busy) {
    // The store's own count of broken clusters sets when to stop. With a count of 0 the loop does
    // not run at all, and with 2 it ends at the second one found instead of opening the rest.
    uint32_t left = img.info().exception_cluster_num;
    std::vector<bool> listed(img.info().total_cluster_num, false);
    // The ids come from the store, so one beyond the cluster count is ignored rather than used as
    // an index.
    for (const auto &c : busy)
        if (c.phy_id < listed.size()) listed[c.phy_id] = true;
    // Clusters 0 and 1 are the boot clusters and hold no recordings, so the search begins at 2.
    for (uint32_t cid = 2; cid < img.info().total_cluster_num && left; ++cid) {
        if (listed[cid]) continue;
        smss_cluster_hdl *r = smss_cluster_open(img.dev(), cid, 'r');
        if (!r) {
            // Other reasons for a refused open, such as an idle cluster, do not mark it as broken.
            // They must not lower left, or the search would stop before the real ones are found.
            if (smss_last_err(img.dev()) != smss_err_cluster_seg_mismatch) continue;
            std::fprintf(stderr, "orvex-store: cluster %u is broken: its records disagree with its summary "
                                 "(another cluster's bytes over it?)\n", cid);
            --left;
            continue;
        }
        // The summary is copied into ci, so the handle can be closed before the state is looked at
        // and none of the paths below has to close it.
        smss_cluster_info ci{};
        smss_cluster_info_get(img.dev(), r, &ci);
        smss_cluster_close(img.dev(), r);
        // Opening can succeed on a broken cluster too; its state then tells. Busy and free are the
        // healthy states, and anything else counts as one of those sought.
        if (ci.state == SMSS_CLUSTER_BUSY || ci.state == SMSS_CLUSTER_FREE) continue;
        std::fprintf(stderr, "orvex-store: cluster %u is broken (state '%c')\n", cid, ci.state);
        --left;
    }
}

// Both times are in milliseconds and first must not be above last, since the length is an unsigned
// difference. The dates are added just when both ends have one, so half a range is not printed.
std::string range_text(uint64_t first, uint64_t last) {
    std::string s = std::to_string(first) + " .. " + std::to_string(last) + " (" + fmt_secs(last - first) + ")";
    std::string d0 = fmt_date(first), d1 = fmt_date(last);
    if (!d0.empty() && !d1.empty()) s += " " + d0 + " .. " + d1;
    return s;
}

} // namespace

// Works from the cluster summaries alone: they are grouped by channel, each group is reduced to
// one span, and the same figures feed the JSON and the text. The report is printed before damage
// is judged, so a damaged store still shows its totals.
int cmd_info(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    image img(one_image(a, "info"), image::look, a.flag("--force"));
    const smss_stor_info &si = img.info();
    auto all = busy_clusters(img);
    // Two of the clusters are boot clusters. A store of 100 clusters therefore has 98 for data.
    const uint32_t data = si.total_cluster_num - 2;
    uint32_t implausible = 0;
    for (const auto &c : all) implausible += cluster_plausible(c, si) ? 0 : 1;
    auto by = clusters_by_channel(all);
    // first starts at the highest value and last at the lowest, so the first cluster with segments
    // replaces both. While segs is 0 they are not times and must not be printed.
    struct span {
        uint64_t segs = 0, bytes = 0, first = UINT64_MAX, last = 0;
    };
    auto span_of = [](const std::vector<smss_cluster_info> &cl) {
        span sp;
        for (const auto &c : cl) {
            sp.segs += c.seg_cnt;
            sp.bytes += c.data_size;
            // A cluster without segments has no times to offer and would spoil the range. Clusters
            // of 100 .. 200 and 150 .. 300 give 100 .. 300, whatever their order.
            if (c.seg_cnt) {
                sp.first = std::min(sp.first, c.first_seg_time);
                sp.last = std::max(sp.last, c.last_seg_time);
            }
        }
        return sp;
    };
    if (a.flag("--json")) {
        json ch = json::array();
        for (const auto &[name, cl] : by) {
            span sp = span_of(cl);
            json c{{"name", name},
                   {"kind", kind_name(owner_channel(cl.front().owner_info).data_type)},
                   {"clusters", cl.size()},
                   {"segments", sp.segs},
                   {"bytes", sp.bytes}};
            // A channel whose clusters hold no segments gets null times and a length of 0, because
            // its span still has its starting values.
            c["first"] = sp.segs ? time_json(sp.first) : json(nullptr);
            c["last"] = sp.segs ? time_json(sp.last) : json(nullptr);
            c["duration_s"] = sp.segs ? secs(sp.last - sp.first) : 0.0;
            ch.push_back(c);
        }
        print_json(json{{"image", img.path()},
                        {"image_bytes", img.device_size()},
                        {"store_bytes", si.total_stor_size},
                        {"sector_size", si.sector_size},
                        {"cluster_size", si.cluster_size},
                        {"clusters",
                         json{{"total", si.total_cluster_num},
                              {"boot", 2},
                              {"data", data},
                              {"free", si.free_cluster_num},
                              {"in_use", all.size()},
                              {"broken", si.exception_cluster_num},
                              {"implausible", implausible}}},
                        {"payload_bytes", si.total_data_size},
                        {"last_update", time_json(si.last_update_time)},
                        {"channels", ch}});
    } else {
        std::printf("image         %s (%" PRIu64 " bytes)\n", img.path().c_str(), img.device_size());
        std::printf("store         %" PRIu64 " bytes formatted, sector %u, cluster %u\n", si.total_stor_size,
                    si.sector_size, si.cluster_size);
        std::printf("clusters      %u: 2 boot, %u data (%u free, %zu in use, %u broken)\n", si.total_cluster_num,
                    data, si.free_cluster_num, all.size(), si.exception_cluster_num);
        std::printf("payload       %" PRIu64 " bytes (not read by info: 'orvex-store check' verifies them)\n",
                    si.total_data_size);
        std::printf("last update   %" PRIu64 "%s\n", si.last_update_time, date_note(si.last_update_time).c_str());
        std::printf("channels      %zu\n", by.size());
        for (const auto &[name, cl] : by) {
            span sp = span_of(cl);
            std::printf("  %-12s  %-4s  %3zu clusters  %6" PRIu64 " segments  %10" PRIu64 " bytes  %s\n",
                        name.c_str(), kind_name(owner_channel(cl.front().owner_info).data_type), cl.size(), sp.segs,
                        sp.bytes, sp.segs ? range_text(sp.first, sp.last).c_str() : "empty");
        }
    }
    // name_broken lists broken clusters and nothing else: if there are merely implausible
    // summaries, it returns at once and the count below is what the user sees. Either kind of
    // damage makes the command fail, even though the report was printed.
    if (si.exception_cluster_num || implausible) {
        name_broken(img, all);
        std::fprintf(stderr, "orvex-store: %u broken clusters, %u with an implausible summary\n",
                     si.exception_cluster_num, implausible);
        return exit_damaged;
    }
    return exit_ok;
}

// Writes one row or JSON entry per cluster in use. A cluster with an implausible summary is still
// listed, with its stored figures as they are, and is named on standard error as well.
int cmd_clusters(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    image img(one_image(a, "clusters"), image::look, a.flag("--force"));
    auto all = busy_clusters(img);
    const bool as_json = a.flag("--json");
    if (!as_json)
        std::printf("%6s  %-12s  %-4s  %-5s  %-6s  %-5s  %8s  %10s  %14s  %14s  %s\n", "id", "owner", "kind", "state",
                    "permit", "flags", "segments", "bytes", "first", "last", "first (UTC)");
    uint32_t implausible = 0;
    json list = json::array();
    for (const auto &c : all) {
        channel ch = owner_channel(c.owner_info);
        const bool plausible = cluster_plausible(c, img.info());
        if (!plausible) {
            ++implausible;
            std::fprintf(stderr, "orvex-store: cluster %u has an implausible summary\n", c.phy_id);
        }
        if (as_json) {
            // The smaller of the two times is subtracted, so a summary with its times reversed
            // gives 0 and not a huge wrapped number: first 800 and last 500 become 500 - 500.
            list.push_back(json{{"id", c.phy_id},
                                {"owner", ch.name},
                                {"kind", kind_name(ch.data_type)},
                                {"state", std::string(1, char(c.state))},
                                {"write_permit", c.write_permit},
                                {"flags", c.flags},
                                {"segments", c.seg_cnt},
                                {"bytes", c.data_size},
                                {"first", time_json(c.first_seg_time)},
                                {"last", time_json(c.last_seg_time)},
                                {"duration_s", secs(c.last_seg_time - std::min(c.first_seg_time, c.last_seg_time))},
                                {"plausible", plausible}});
            continue;
        }
        std::printf("%6u  %-12s  %-4s  %-5c  %-6u  0x%02x   %8u  %10u  %14" PRIu64 "  %14" PRIu64 "  %s\n",
                    c.phy_id, ch.name.c_str(), kind_name(ch.data_type), c.state, c.write_permit, c.flags, c.seg_cnt,
                    c.data_size, c.first_seg_time, c.last_seg_time, fmt_date(c.first_seg_time).c_str());
    }
    const smss_stor_info &si = img.info();
    if (as_json)
        print_json(json{{"clusters", list},
                        {"in_use", all.size()},
                        {"free", si.free_cluster_num},
                        {"broken", si.exception_cluster_num}});
    else
        std::printf("%zu in use, %u free, %u broken\n", all.size(), si.free_cluster_num, si.exception_cluster_num);
    // Implausible clusters were already named in the loop above, so just the broken ones, which
    // the list lacks, are searched for here.
    if (si.exception_cluster_num) name_broken(img, all);
    return si.exception_cluster_num || implausible ? exit_damaged : exit_ok;
}

// Goes from the cluster's summary to its segments and then to the frames inside packs. The summary
// is checked first, since its segment count is what the listing is measured against at the end. A
// listing that breaks off is printed as far as it got before the command fails.
int cmd_segments(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    if (a.positional().size() != 2) fail(exit_usage, "segments takes IMAGE and CLUSTER");
    image img(a.positional()[0], image::look, a.flag("--force"));
    const uint32_t n = img.info().total_cluster_num;
    const uint64_t cid = parse_uint("CLUSTER", a.positional()[1], UINT32_MAX);
    // The bound is checked before the narrowing to 32 bits below, and it also keeps the two boot
    // clusters out.
    if (cid < 2 || cid >= n)
        fail(exit_usage, "CLUSTER must be a data cluster, 2 to " + std::to_string(n - 1));
    smss_cluster_hdl *r = smss_cluster_open(img.dev(), uint32_t(cid), 'r');
    if (!r) {
        int32_t e = smss_last_err(img.dev());
        // A refused open of a free cluster leaves 0 or "idle" as its reason.
        if (e == 0 || e == smss_err_cluster_is_idle)
            fail(exit_failed, "cluster " + std::to_string(cid) + " is free");
        fail(exit_damaged, "cluster " + std::to_string(cid) + " cannot be read: " + store_err(e));
    }
    smss_cluster_info ci{};
    smss_cluster_info_get(img.dev(), r, &ci);
    smss_cluster_close(img.dev(), r);
    // A successful open does not prove the cluster sound, so the state is checked on its own.
    if (ci.state != SMSS_CLUSTER_BUSY)
        fail(exit_damaged, "cluster " + std::to_string(cid) + " is broken (state '" + char(ci.state) + "')");
    if (!cluster_plausible(ci, img.info()))
        fail(exit_damaged, "cluster " + std::to_string(cid) + " has an implausible summary (" +
                               std::to_string(ci.seg_cnt) + " segments, " + std::to_string(ci.data_size) + " bytes)");
    std::vector<smss_seg_info> segs;
    // The error is kept rather than acted on, so that the segments found before it are still
    // printed; it is raised after the output.
    int32_t e = list_segments(img.dev(), uint32_t(cid), segs);
    channel ch = owner_channel(ci.owner_info);
    // Frames per segment: a pack's from its table (null when it cannot be read).
    std::vector<json> frames(segs.size(), json(1));
    // Reading pack tables needs an open handle, and a cluster with no segments skips the second
    // open. Segments that are not packs keep their preset count of 1.
    if (smss_cluster_hdl *rd = segs.empty() ? nullptr : smss_cluster_open(img.dev(), uint32_t(cid), 'r')) {
        std::vector<stored_frame> fs;
        std::string why;
        for (size_t i = 0; i < segs.size(); ++i)
            if (is_packed(segs[i].data_type))
                frames[i] = segment_frames(img.dev(), rd, uint32_t(cid), segs[i], fs, why) == frames_state::ok
                                ? json(fs.size())
                                : json(nullptr);
        smss_cluster_close(img.dev(), rd);
    }
    if (a.flag("--json")) {
        json list = json::array();
        for (size_t i = 0; i < segs.size(); ++i) {
            const smss_seg_info &sg = segs[i];
            // The duration is 0 when the stored end lies before the start, by the same subtraction
            // of the smaller time as in the cluster list.
            list.push_back(json{{"sid", sg.sid},
                                {"start", time_json(sg.start_time)},
                                {"end", time_json(sg.end_time)},
                                {"duration_s", secs(sg.end_time - std::min(sg.start_time, sg.end_time))},
                                {"bytes", sg.data_len},
                                {"kind", kind_name(sg.data_type)},
                                {"flags", sg.flags},
                                {"key", (sg.flags & seg_flag_key) != 0},
                                {"clock_step", (sg.flags & seg_flag_clock_step) != 0},
                                {"trigger", sg.trigger},
                                {"trigger1", sg.trigger1},
                                {"frames", frames[i]}});
        }
        // complete is true when the listing ended without error and found as many segments as the
        // summary counts. A reader of the JSON can thus tell a short list from a short cluster.
        print_json(json{{"cluster", cid},
                        {"owner", ch.name},
                        {"kind", kind_name(ch.data_type)},
                        {"segment_count", ci.seg_cnt},
                        {"bytes", ci.data_size},
                        {"segments", list},
                        {"complete", e == 0 && segs.size() == ci.seg_cnt}});
    } else {
        std::printf("cluster %" PRIu64 ": owner %s, %u segments, %u bytes\n", cid, ch.name.c_str(), ci.seg_cnt,
                    ci.data_size);
        std::printf("%8s  %14s  %14s  %8s  %8s  %-4s  %-5s  %-9s  %s\n", "sid", "start", "end", "ms", "bytes", "type",
                    "flags", "trigger", "start (UTC)");
        for (const auto &sg : segs)
            std::printf("%8u  %14" PRIu64 "  %14" PRIu64 "  %8" PRIu64 "  %8u  %-4s  0x%02x%s  0x%02x/0x%02x  %s%s\n",
                        sg.sid, sg.start_time, sg.end_time, sg.end_time - sg.start_time, sg.data_len,
                        kind_name(sg.data_type), sg.flags, (sg.flags & seg_flag_key) ? " key" : "    ", sg.trigger,
                        sg.trigger1, fmt_date(sg.start_time).c_str(),
                        (sg.flags & seg_flag_clock_step) ? "  (wall clock stepped before it)" : "");
    }
    if (e != 0) fail(exit_damaged, "listing stopped: " + store_err(e));
    // A listing can end without an error and still differ from the summary. With 10 segments
    // counted and 7 listed, 3 are reported; the min keeps the unsigned difference from wrapping.
    if (segs.size() != ci.seg_cnt) {
        std::fprintf(stderr, "orvex-store: %zu of %u segments of cluster %" PRIu64 " cannot be read\n",
                     ci.seg_cnt - std::min<size_t>(segs.size(), ci.seg_cnt), ci.seg_cnt, cid);
        return exit_damaged;
    }
    return exit_ok;
}

} // namespace orvex_tool
