/*
 * Writes a plan out as playlist text. hls_playlist first picks the segments to list, because the
 * target duration, the sequence numbers and the start offset in the header all depend on that
 * choice, then writes each segment's tags followed by its URL. The URLs carry channels and store
 * times, or a session for a live init segment, so a later request can be answered without
 * remembering the playlist.
 */
#include "hls_playlist.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace orvex_web {

std::string url_encode(const std::string &v) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters: a byte from 0x80 up held in a signed char would be negative, and c >> 4
    // would index before hex. The two bytes C3 A9 come out as "%C3%A9".
    for (unsigned char c : v) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string iso_time(uint64_t ms) {
    const std::time_t s = std::time_t(ms / 1000);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, so calls on several threads do not share a result.
    gmtime_r(&s, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms % 1000));
    return buf;
}

namespace {

// Integer arithmetic keeps every millisecond exact, and %03u keeps the leading zeros: 2005 gives
// "2.005", not "2.5".
std::string seconds(uint64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03u", static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return buf;
}

// The "-" is written out because an empty audio name can mean the store's only audio channel in a
// query.
std::string query(const hls_plan &p, bool audio, uint64_t from, uint64_t to) {
    return "video=" + url_encode(p.video) + "&audio=" + (audio ? url_encode(p.audio) : std::string("-")) +
           "&from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

// Live, the init segment is named by its run's session, so its URI stays
// the same in every reload while the window slides.
std::string map_line(const hls_plan &p, const hls_segment &g, bool live) {
    const std::string q = live ? "video=" + url_encode(p.video) + "&audio=" +
                                     (g.audio ? url_encode(p.audio) : std::string("-")) +
                                     "&session=" + std::to_string(g.session)
                               : query(p, g.audio, g.map_from, g.map_to);
    return "#EXT-X-MAP:URI=\"init.mp4?" + q + "\"\n";
}

} // namespace

std::string hls_playlist(const hls_plan &plan, bool live) {
    // An open range lists only what will not change; live the same.
    std::vector<const hls_segment *> segs;
    for (const hls_segment &g : plan.segments)
        if (g.complete || !plan.open) segs.push_back(&g);
    // Rounded to the nearest second, no segment may last longer.
    uint64_t target = 2;
    // Adding 500 before dividing rounds to nearest: 2499 ms counts as 2 and 2500 ms as 3. The
    // target starts at 2, so shorter segments never lower it.
    for (const hls_segment *g : segs) target = std::max(target, (g->to - g->from + 500) / 1000);
    std::string t = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
    if (live) {
        t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(segs.empty() ? 0 : segs.front()->slot) + "\n";
        t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(segs.empty() ? 0 : segs.front()->session) + "\n";
    } else {
        t += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:" + std::string(plan.open ? "EVENT" : "VOD") + "\n";
    }
    t += "#EXT-X-INDEPENDENT-SEGMENTS\n";
    // A range starts playing at its from, inside the segment of the key
    // frame before it.
    if (!live && !segs.empty() && plan.start > segs.front()->from)
        t += "#EXT-X-START:TIME-OFFSET=" + seconds(plan.start - segs.front()->from) + ",PRECISE=YES\n";
    for (size_t k = 0; k < segs.size(); ++k) {
        const hls_segment &g = *segs[k];
        if (k > 0 && g.discontinuity) t += "#EXT-X-DISCONTINUITY\n";
        // The first listed segment needs a map line whatever its new_map says; a later one without
        // its own keeps using the last map written.
        if (k == 0 || g.new_map) t += map_line(plan, g, live);
        t += "#EXT-X-PROGRAM-DATE-TIME:" + iso_time(g.from) + "\n";
        t += "#EXTINF:" + seconds(g.to - g.from) + ",\n";
        t += "media.m4s?" + query(plan, g.audio, g.from, g.to) + "\n";
    }
    // Players stop reloading at this tag, so it is left out while more segments may follow.
    if (!plan.open && !live) t += "#EXT-X-ENDLIST\n";
    return t;
}

} // namespace orvex_web
