// Commands that only look: info, clusters, segments, dump.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "store_rec.h"
#include "tool.h"

namespace orvex_tool {

using namespace orvex_rec;

namespace {

const std::vector<std::string> k_look_flags = {"--force", "--verbose", "-v"};

std::string one_image(const args &a, const char *cmd) {
    if (a.positional().size() != 1) fail(exit_usage, std::string(cmd) + " takes one IMAGE");
    return a.positional()[0];
}

std::vector<smss_cluster_info> busy_clusters(const image &img) {
    std::vector<smss_cluster_info> all;
    std::string err;
    if (!list_clusters(img.dev(), all, err)) fail(exit_damaged, img.path() + ": " + err);
    return all;
}

// Names the store's broken clusters on standard error: they are not listed,
// so every other cluster is asked until all are found.
void name_broken(const image &img, const std::vector<smss_cluster_info> &busy) {
    // Counts down as broken clusters are named, so the scan stops at the last one instead of
    // opening the rest of the store. With no broken clusters nothing is opened.
    uint32_t left = img.info().exception_cluster_num;
    std::vector<bool> listed(img.info().total_cluster_num, false);
    for (const auto &c : busy)
        if (c.phy_id < listed.size()) listed[c.phy_id] = true;
    for (uint32_t cid = 2; cid < img.info().total_cluster_num && left; ++cid) {
        if (listed[cid]) continue;
        smss_cluster_hdl *r = smss_cluster_open(img.dev(), cid, 'r');
        if (!r) {
            // Other refusals, such as that of a free cluster, do not mean broken and must not use
            // up the count.
            if (smss_last_err(img.dev()) != smss_err_cluster_seg_mismatch) continue;
            std::fprintf(stderr, "orvex-store: cluster %u is broken: its records disagree with its summary "
                                 "(another cluster's bytes over it?)\n", cid);
            --left;
            continue;
        }
        smss_cluster_info ci{};
        smss_cluster_info_get(img.dev(), r, &ci);
        smss_cluster_close(img.dev(), r);
        // A broken cluster can also open normally and show itself only by a state that is neither
        // busy nor free.
        if (ci.state == SMSS_CLUSTER_BUSY || ci.state == SMSS_CLUSTER_FREE) continue;
        std::fprintf(stderr, "orvex-store: cluster %u is broken (state '%c')\n", cid, ci.state);
        --left;
    }
}

// The difference is unsigned, so first must not exceed last. cmd_info calls this only for a
// channel with segments; an empty one still has first at UINT64_MAX.
std::string range_text(uint64_t first, uint64_t last) {
    std::string s = std::to_string(first) + " .. " + std::to_string(last) + " (" + fmt_secs(last - first) + ")";
    return s;
}

} // namespace

// Works from the store's and the clusters' summaries alone and reads no segments. The report is
// printed in full before damage decides the exit code, so a damaged store still shows its figures.
int cmd_info(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    store_logging(a);
    image img(one_image(a, "info"), image::look, a.flag("--force"));
    const smss_stor_info &si = img.info();
    auto all = busy_clusters(img);
    const uint32_t data = si.total_cluster_num - 2;
    std::printf("image         %s (%" PRIu64 " bytes)\n", img.path().c_str(), img.device_size());
    std::printf("store         %" PRIu64 " bytes formatted, sector %u, cluster %u\n", si.total_stor_size,
                si.sector_size, si.cluster_size);
    std::printf("clusters      %u: 2 boot, %u data (%u free, %zu in use, %u broken)\n", si.total_cluster_num,
                data, si.free_cluster_num, all.size(), si.exception_cluster_num);
    std::printf("payload       %" PRIu64 " bytes\n", si.total_data_size);
    std::string date = fmt_date(si.last_update_time);
    std::printf("last update   %" PRIu64 "%s%s%s\n", si.last_update_time, date.empty() ? "" : " (",
                date.c_str(), date.empty() ? "" : ")");
    uint32_t implausible = 0;
    // Implausible clusters are only counted here; their figures still go into the channel totals
    // below.
    for (const auto &c : all) implausible += cluster_plausible(c, si) ? 0 : 1;
    auto by = clusters_by_channel(all);
    std::printf("channels      %zu\n", by.size());
    for (const auto &[name, cl] : by) {
        // Starting at the opposite extremes lets the first cluster that has segments set both ends
        // of the range.
        uint64_t segs = 0, bytes = 0, first = UINT64_MAX, last = 0;
        for (const auto &c : cl) {
            segs += c.seg_cnt;
            bytes += c.data_size;
            // An empty cluster has no times of its own; a first time of 0 in its summary would
            // drag the channel's start down to 0.
            if (c.seg_cnt) {
                first = std::min(first, c.first_seg_time);
                last = std::max(last, c.last_seg_time);
            }
        }
        // The kind comes from the group's front cluster, the one with the earliest first segment
        // time, and stands for the whole channel.
        std::printf("  %-12s  %-4s  %3zu clusters  %6" PRIu64 " segments  %10" PRIu64 " bytes  %s\n", name.c_str(),
                    kind_name(owner_channel(cl.front().owner_info).data_type), cl.size(), segs, bytes,
                    segs ? range_text(first, last).c_str() : "empty");
    }
    // Implausible clusters alone also lead here. name_broken then has nothing to look for and
    // returns at once, and only their count is printed; cmd_clusters gives their ids.
    if (si.exception_cluster_num || implausible) {
        name_broken(img, all);
        std::fprintf(stderr, "orvex-store: %u broken clusters, %u with an implausible summary\n",
                     si.exception_cluster_num, implausible);
        return exit_damaged;
    }
    return exit_ok;
}

int cmd_clusters(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    store_logging(a);
    image img(one_image(a, "clusters"), image::look, a.flag("--force"));
    auto all = busy_clusters(img);
    std::printf("%6s  %-12s  %-4s  %-5s  %-6s  %-5s  %8s  %10s  %14s  %14s\n", "id", "owner", "kind", "state",
                "permit", "flags", "segments", "bytes", "first", "last");
    uint32_t implausible = 0;
    for (const auto &c : all) {
        channel ch = owner_channel(c.owner_info);
        // The row is printed even for an implausible cluster, so its odd figures can be seen; the
        // warning goes to standard error and leaves the table on standard output intact.
        if (!cluster_plausible(c, img.info())) {
            ++implausible;
            std::fprintf(stderr, "orvex-store: cluster %u has an implausible summary\n", c.phy_id);
        }
        std::printf("%6u  %-12s  %-4s  %-5c  %-6u  0x%02x   %8u  %10u  %14" PRIu64 "  %14" PRIu64 "\n", c.phy_id,
                    ch.name.c_str(), kind_name(ch.data_type), c.state, c.write_permit, c.flags, c.seg_cnt,
                    c.data_size, c.first_seg_time, c.last_seg_time);
    }
    const smss_stor_info &si = img.info();
    std::printf("%zu in use, %u free, %u broken\n", all.size(), si.free_cluster_num, si.exception_cluster_num);
    if (si.exception_cluster_num) name_broken(img, all);
    // Either kind of damage sets the exit code, though only the broken clusters appear in the
    // closing line.
    return si.exception_cluster_num || implausible ? exit_damaged : exit_ok;
}

int cmd_segments(int argc, char **argv) {
    args a(argc, argv, {}, k_look_flags);
    store_logging(a);
    if (a.positional().size() != 2) fail(exit_usage, "segments takes IMAGE and CLUSTER");
    image img(a.positional()[0], image::look, a.flag("--force"));
    const uint32_t n = img.info().total_cluster_num;
    const uint64_t cid = parse_uint("CLUSTER", a.positional()[1], UINT32_MAX);
    // Clusters 0 and 1 are the boot clusters and hold no segments. In a store of 16 clusters, 2 to
    // 15 are accepted.
    if (cid < 2 || cid >= n)
        fail(exit_usage, "CLUSTER must be a data cluster, 2 to " + std::to_string(n - 1));
    // Opened here first only to tell a free, an unreadable, a broken and an implausible cluster
    // apart, each with its own message. list_segments later opens a reader of its own, so this one
    // is closed before that.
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
    if (ci.state != SMSS_CLUSTER_BUSY)
        fail(exit_damaged, "cluster " + std::to_string(cid) + " is broken (state '" + char(ci.state) + "')");
    // list_segments makes the same test but returns just a code; testing here lets the message
    // show the figures.
    if (!cluster_plausible(ci, img.info()))
        fail(exit_damaged, "cluster " + std::to_string(cid) + " has an implausible summary (" +
                               std::to_string(ci.seg_cnt) + " segments, " + std::to_string(ci.data_size) + " bytes)");
    std::vector<smss_seg_info> segs;
    // The code is kept until the table is out, so that the segments found before an error are
    // still printed.
    int32_t e = list_segments(img.dev(), uint32_t(cid), segs);
    channel ch = owner_channel(ci.owner_info);
    std::printf("cluster %" PRIu64 ": owner %s, %u segments, %u bytes\n", cid, ch.name.c_str(), ci.seg_cnt, ci.data_size);
    std::printf("%8s  %14s  %14s  %8s  %8s  %-4s  %-5s  %s\n", "sid", "start", "end", "ms", "bytes", "type", "flags",
                "trigger");
    for (const auto &s : segs)
        std::printf("%8u  %14" PRIu64 "  %14" PRIu64 "  %8" PRIu64 "  %8u  %-4s  0x%02x%s  0x%02x/0x%02x\n", s.sid,
                    s.start_time, s.end_time, s.end_time - s.start_time, s.data_len, kind_name(s.data_type), s.flags,
                    (s.flags & seg_flag_key) ? " key" : "    ", s.trigger, s.trigger1);
    if (e != 0) fail(exit_damaged, "listing stopped: " + store_err(e));
    // Segments can be missing even when the walk ended normally, and only the summary's count
    // reveals it: 117 listed against a count of 120 is reported as 3 of 120.
    if (segs.size() != ci.seg_cnt) {
        // The minimum keeps the unsigned subtraction from wrapping when more segments are listed
        // than the summary counts. Five listed against a count of 3 prints 0 of 3, and the command
        // still exits as damaged.
        std::fprintf(stderr, "orvex-store: %zu of %u segments of cluster %" PRIu64 " cannot be read\n",
                     ci.seg_cnt - std::min<size_t>(segs.size(), ci.seg_cnt), ci.seg_cnt, cid);
        return exit_damaged;
    }
    return exit_ok;
}

} // namespace orvex_tool
