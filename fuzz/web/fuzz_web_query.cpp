// A request's words as a client may send them: the query text (parsed as
// the server parses it), its times, channel and range, and a Range header
// fitted to a content length. Whatever is accepted must hold the
// invariants the handlers rely on, and a time's text must read back as
// the same time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_query.h"
#include "web_time.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // query \n range header \n content length (8 bytes, the rest)
    std::string in(reinterpret_cast<const char *>(data), size);
    const size_t a = in.find('\n'), b = a == std::string::npos ? a : in.find('\n', a + 1);
    const std::string query = in.substr(0, a);
    const std::string range = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    uint64_t length = 0;
    if (b != std::string::npos)
        for (size_t i = b + 1; i < in.size() && i < b + 9; ++i) length = length << 8 | uint8_t(in[i]);
    length %= (1ull << 40);

    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    for (bool need : {false, true})
        for (uint64_t most : {uint64_t(0), uint64_t(4) * 3600 * 1000}) {
            orvex_web::time_range r;
            std::string why;
            if (orvex_web::parse_range(params, need, most, r, why)) {
                check(r.from < r.to);
                check(!most || r.to - r.from <= most);
                check(!need || orvex_web::valid_channel(r.channel));
                check(r.channel.empty() || orvex_web::valid_channel(r.channel));
            } else {
                check(!why.empty());
            }
        }
    for (const auto &[k, v] : params) {
        uint64_t ms = 0;
        if (orvex_web::parse_time(v, ms)) {
            const std::string text = orvex_web::utc_text(ms);
            uint64_t again = 0;
            check(!text.empty() && orvex_web::parse_time(text, again) && again == ms);
        }
        (void)k;
    }

    httplib::Ranges ranges;
    if (httplib::detail::parse_range_header("bytes=" + range, ranges) ||
        httplib::detail::parse_range_header(range, ranges)) {
        if (orvex_web::fit_ranges(ranges, length) == 0)
            for (const auto &[first, last] : ranges)
                check(first >= 0 && first <= last && uint64_t(last) < length);
    }
    return 0;
}
