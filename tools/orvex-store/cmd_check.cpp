// check: every cluster's records and every payload's CRC-32, with what is
// damaged listed by time. It only reads, like the other looking commands.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "frame_read.h"
#include "store_rec.h"
#include "tool.h"
#include "cli_json.h"

namespace orvex_tool {

using namespace orvex_rec;

namespace {

// Goes over the data clusters of a store image and reports what is damaged, by time, as text or
// JSON. cmd_check lists the busy clusters, check_busy reads the segments of each, and
// check_unlisted looks at the clusters that listing left out. Both append to one tally, whose
// problems alone decide between exit_ok and exit_damaged. The listed flags must be filled before
// the second pass, which uses them to skip busy clusters, and the sort has to follow both passes
// because they add problems in cluster order.
struct problem {
    uint64_t time; // of the segment or the cluster's first one; 0 unknown
    std::string channel;
    uint32_t cluster;
    int64_t segment; // -1: the whole cluster
    std::string what;
};

// check_busy adds up segments, frames, bytes and unchecked; clusters is set once by cmd_check
// after both passes. unchecked counts segments without a CRC-32, which are no problem and do not
// change the exit status.
struct tally {
    uint32_t clusters = 0, segments = 0, unchecked = 0;
    uint64_t frames = 0; // in the segments that read back whole (a pack holds several)
    uint64_t bytes = 0;
    std::vector<problem> problems;
};

// A busy cluster's segments, each payload read and compared with its CRC-32.
void check_busy(const image &img, const smss_cluster_info &c, tally &t) {
    const std::string ch = owner_channel(c.owner_info).name;
    auto add = [&](uint64_t time, int64_t sid, std::string what) {
        t.problems.push_back({time, ch, c.phy_id, sid, std::move(what)});
    };
    // This test comes before anything relies on the summary's counts. A cluster that fails it gets
    // one problem and none of its segments is read.
    if (!cluster_plausible(c, img.info())) {
        add(c.first_seg_time, -1, "its summary is implausible (" + std::to_string(c.seg_cnt) + " segments, " +
                                      std::to_string(c.data_size) + " bytes); its segments cannot be listed");
        return;
    }
    std::vector<smss_seg_info> segs;
    const int32_t e = list_segments(img.dev(), c.phy_id, segs);
    // Neither case returns: the segments that were listed are still checked. With 10 in the
    // summary and 7 listed, the problem says 3 of its 10 cannot be read.
    if (e != 0) add(c.first_seg_time, -1, "its segments cannot be listed: " + img.why(e));
    else if (segs.size() < c.seg_cnt)
        add(c.first_seg_time, -1,
            std::to_string(c.seg_cnt - segs.size()) + " of its " + std::to_string(c.seg_cnt) + " segments cannot be read");
    // An empty list opens nothing, so a null r is an error only when there are segments to read.
    // The close at the end tests r for the same reason.
    smss_cluster_hdl *r = segs.empty() ? nullptr : smss_cluster_open(img.dev(), c.phy_id, 'r');
    if (!segs.empty() && !r) {
        add(c.first_seg_time, -1, "it cannot be opened: " + img.why(smss_last_err(img.dev())));
        return;
    }
    std::vector<uint8_t> payload;
    std::vector<stored_frame> frames;
    for (const smss_seg_info &s : segs) {
        ++t.segments;
        t.bytes += s.data_len;
        std::string why;
        // A pack's frame table is checked against its payload as well.
        const frames_state st = read_frames(img.dev(), r, c.phy_id, s, payload, frames, why);
        // The first three characters of why are cut so that the rest continues "its payload ".
        // read_frames must therefore give at least three for an unreadable segment, as substr
        // throws past the end.
        if (st == frames_state::unreadable) add(s.start_time, s.sid, "its payload " + why.substr(3));
        else if (st == frames_state::damaged) add(s.start_time, s.sid, why);
        if (st == frames_state::unchecked) ++t.unchecked;
        t.frames += frames.size();
    }
    if (r) smss_cluster_close(img.dev(), r);
}

// A cluster the listing leaves out: free, or broken.
void check_unlisted(const image &img, uint32_t cid, tally &t) {
    // A failed open is a problem here only for the mismatch error; the cluster has no readable
    // summary then, so its time is 0 and its channel empty.
    smss_cluster_hdl *r = smss_cluster_open(img.dev(), cid, 'r');
    if (!r) {
        if (smss_last_err(img.dev()) == smss_err_cluster_seg_mismatch)
            t.problems.push_back({0, "", cid, -1,
                                  "broken: its records disagree with its summary (another cluster's bytes over it?)"});
        return;
    }
    smss_cluster_info ci{};
    smss_cluster_info_get(img.dev(), r, &ci);
    smss_cluster_close(img.dev(), r);
    // Free and busy are both ordinary states, and any other one is reported with its character. ci
    // is a copy filled before the close, so it can still be read here.
    if (ci.state == SMSS_CLUSTER_BUSY || ci.state == SMSS_CLUSTER_FREE) return;
    t.problems.push_back({ci.seg_cnt ? ci.first_seg_time : 0, owner_channel(ci.owner_info).name, cid, -1,
                          std::string("broken (state '") + char(ci.state) + "')"});
}

// A channel "cam", cluster 5 and segment 2 give "cam cluster 5 segment 2". Segment 0 is a real
// one, so the test is >= 0, and -1 leaves the word out.
std::string where(const problem &p) {
    std::string s = "cluster " + std::to_string(p.cluster);
    if (p.segment >= 0) s += " segment " + std::to_string(p.segment);
    if (!p.channel.empty()) s = p.channel + " " + s;
    return s;
}

} // namespace

int cmd_check(int argc, char **argv) {
    args a(argc, argv, {}, {"--force", "--verbose", "-v", "--json"});
    if (a.positional().size() != 1) fail(exit_usage, "check takes one IMAGE");
    image img(a.positional()[0], image::look, a.flag("--force"));
    std::vector<smss_cluster_info> busy;
    std::string err;
    // Without the list of busy clusters there is nothing to compare against, so this ends the
    // command before any cluster is checked.
    if (!list_clusters(img.dev(), busy, err)) fail(exit_damaged, img.path() + ": " + err);
    const uint32_t n = img.info().total_cluster_num;
    std::vector<bool> listed(n, false);
    // The id comes from the image and is used as an index, so one of n or more must not reach
    // listed.
    for (const auto &c : busy)
        if (c.phy_id < n) listed[c.phy_id] = true;
    tally t;
    progress bar("checking");
    size_t k = 0;
    for (const auto &c : busy) {
        check_busy(img, c, t);
        bar.update(++k, busy.size());
    }
    // The store counts its broken clusters; each one is found and named.
    for (uint32_t cid = 2; cid < n; ++cid)
        if (!listed[cid]) check_unlisted(img, cid, t);
    bar.finish();
    // Ids 0 and 1 are not counted, in line with the loop above that starts at 2: n = 100 gives 98.
    // The test keeps the unsigned subtraction from wrapping, as 1 - 2 would give 4294967295.
    t.clusters = n > 2 ? n - 2 : 0;
    // Problems of unknown time have 0 and come first. The stable sort keeps those of equal time in
    // the order they were found.
    std::stable_sort(t.problems.begin(), t.problems.end(),
                     [](const problem &x, const problem &y) { return x.time < y.time; });

    if (a.flag("--json")) {
        json list = json::array();
        // Unknown values become null, so a reader of the JSON never meets the 0, the empty channel
        // or the -1 that stand for them inside.
        for (const problem &p : t.problems)
            list.push_back(json{{"time", p.time ? time_json(p.time) : json(nullptr)},
                                {"channel", p.channel.empty() ? json(nullptr) : json(p.channel)},
                                {"cluster", p.cluster},
                                {"segment", p.segment >= 0 ? json(p.segment) : json(nullptr)},
                                {"problem", p.what}});
        print_json(json{{"image", img.path()},
                        {"clusters_checked", t.clusters},
                        {"clusters_in_use", busy.size()},
                        {"segments", t.segments},
                        {"frames", t.frames},
                        {"bytes", t.bytes},
                        {"without_crc", t.unchecked},
                        {"problems", list},
                        {"sound", t.problems.empty()}});
    } else {
        for (const problem &p : t.problems) {
            // An empty d for a nonzero time means no date could be made of it, and the raw number
            // of milliseconds is printed instead. The temporary strings behind c_str() live until
            // the printf call is done.
            const std::string d = p.time ? fmt_date(p.time) : "";
            std::printf("%s  %s: %s\n",
                        p.time ? (d.empty() ? std::to_string(p.time) + " ms" : d).c_str() : "(no time)",
                        where(p).c_str(), p.what.c_str());
        }
        std::printf("checked %s: %u data clusters (%zu in use), %u segments (%" PRIu64 " frames), %" PRIu64
                    " payload bytes: %s\n",
                    img.path().c_str(), t.clusters, busy.size(), t.segments, t.frames, t.bytes,
                    t.problems.empty() ? "sound" : (std::to_string(t.problems.size()) + " damaged").c_str());
        if (t.unchecked)
            std::printf("%u segments were recorded without a payload CRC-32 and were read, not verified\n",
                        t.unchecked);
    }
    if (t.problems.empty()) return exit_ok;
    // Nothing here advises a write: what is still sound stays readable.
    std::fprintf(stderr, "orvex-store: damaged: %zu (listed above); the rest of the store is readable: "
                         "'orvex-store export' leaves damaged segments out. Keep the image as it is.\n",
                 t.problems.size());
    return exit_damaged;
}

} // namespace orvex_tool
