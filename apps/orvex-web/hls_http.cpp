/*
 * Answers HTTP requests for HLS playlists and MP4 segments from a store. hls_request checks the
 * resource name and the device, then answer validates the query and passes it to the planner or
 * the segment builders. The parameter helpers throw bad, which hls_request turns into a 400, while
 * the planner and builders return nonzero values used directly as the HTTP status. Errors leave as
 * JSON, and nothing is kept between requests.
 */
#include "hls_http.h"

#include <charconv>

#include "hls_media.h"
#include "hls_plan.h"
#include "hls_playlist.h"

namespace orvex_web {

namespace {

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

hls_response error(int status, const std::string &msg) {
    return {status, "application/json",
            "{\"error\": {\"status\": " + std::to_string(status) + ", \"message\": " + json_text(msg) + "}}\n"};
}

// A bad parameter: why, for the 400's message.
struct bad {
    std::string why;
};

// Milliseconds since 1970: digits only, no sign, within 48 bits (the
// store's field).
uint64_t time_param(const std::map<std::string, std::string> &q, const char *name, bool need, uint64_t fallback) {
    auto it = q.find(name);
    if (it == q.end()) {
        if (need) throw bad{std::string("'") + name + "' is missing"};
        return fallback;
    }
    const std::string &v = it->second;
    uint64_t t = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
    // The end check refuses trailing text: "12x" parses as 12 but stops at the x. The first value
    // too large is 281474976710656.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || t >= (uint64_t(1) << 48))
        throw bad{std::string("'") + name + "' is not a time in ms since 1970"};
    return t;
}

// A missing parameter and an empty one both give "", so callers cannot tell them apart.
std::string text_param(const std::map<std::string, std::string> &q, const char *name) {
    auto it = q.find(name);
    if (it == q.end()) return "";
    // Channel names are at most 12 bytes in the store.
    if (it->second.size() > 64) throw bad{std::string("'") + name + "' is too long"};
    return it->second;
}

void only(const std::map<std::string, std::string> &q, std::initializer_list<const char *> names) {
    for (const auto &[k, v] : q) {
        bool known = false;
        for (const char *n : names) known = known || k == n;
        if (!known) throw bad{"unknown parameter '" + k.substr(0, 64) + "'"};
    }
}

hls_response answer(smss_dev *dev, const std::string &name, const std::map<std::string, std::string> &q) {
    std::string err;
    if (name == "range.m3u8" || name == "live.m3u8") {
        const bool live = name == "live.m3u8";
        if (live) only(q, {"video", "audio"});
        else only(q, {"video", "audio", "from", "to"});
        // A live request keeps these widest bounds; a range request must give both and overwrites
        // them.
        hls_query hq{text_param(q, "video"), text_param(q, "audio"), 0, UINT64_MAX};
        if (!live) {
            hq.from = time_param(q, "from", true, 0);
            hq.to = time_param(q, "to", true, 0);
        }
        hls_plan plan;
        const int r = live ? hls_plan_live(dev, hq, k_hls_live_segments, plan, err) : hls_plan_range(dev, hq, plan, err);
        if (r) return error(r, err);
        return {200, "application/vnd.apple.mpegurl", hls_playlist(plan, live)};
    }
    hls_media_query mq;
    mq.video = text_param(q, "video");
    mq.audio = text_param(q, "audio");
    int r;
    hls_response out{200, "video/mp4", ""};
    // The mere presence of session selects this form, in which from and to are refused.
    if (name == "init.mp4" && q.count("session")) {
        only(q, {"video", "audio", "session"});
        const uint64_t s = time_param(q, "session", true, 0);
        // time_param admits 48 bits, so without this test 4294967296 would be narrowed to session
        // 0.
        if (s > UINT32_MAX) throw bad{"'session' is out of range"};
        mq.by_session = true;
        mq.session = uint32_t(s);
        r = hls_init_segment(dev, mq, out.body, err);
    } else {
        only(q, {"video", "audio", "from", "to"});
        mq.from = time_param(q, "from", true, 0);
        mq.to = time_param(q, "to", true, 0);
        // Only media.m4s is left for the second call, since hls_request lets no unknown name
        // through.
        r = name == "init.mp4" ? hls_init_segment(dev, mq, out.body, err) : hls_media_segment(dev, mq, out.body, err);
    }
    if (r) return error(r, err);
    return out;
}

} // namespace

// A name added here also needs a branch in answer, or it would be served as a media segment.
bool hls_known(const std::string &name) {
    return name == "range.m3u8" || name == "live.m3u8" || name == "init.mp4" || name == "media.m4s";
}

hls_response hls_request(smss_dev *dev, const std::string &name, const std::map<std::string, std::string> &query) {
    // Tested before the device, so an unknown name gives 404 even when there is no store.
    if (!hls_known(name)) return error(404, "no such HLS resource");
    if (!dev) return error(503, "the store cannot be read");
    try {
        return answer(dev, name, query);
    } catch (const bad &b) {
        return error(400, b.why);
    } catch (const std::bad_alloc &) {
        return error(503, "out of memory");
    }
}

} // namespace orvex_web
