/*
 * Turns the text of a request into checked numbers and names, and refuses what does not fit.
 * parse_range takes the three parameters out of the query, has the channel's characters and both
 * times checked, and only then compares the times with each other and with the longest span
 * allowed. Its first failure ends the work and leaves one line of explanation for the client. Byte
 * ranges are handled apart from this, rewritten in place against the content's size. Nothing is
 * kept between calls, so several workers can use these functions at once.
 */
#include "web_query.h"

#include <algorithm>
#include <ctime>

#include "bus_args.h"
#include "web_time.h"

namespace orvex_web {

namespace {

constexpr uint64_t k_ms_most = 253402300799999ull; // 9999-12-31T23:59:59.999Z

// Reads exactly n digits at position at, and fails when the string ends before them. On failure
// out may hold a partial number.
bool digits(const std::string &s, size_t at, size_t n, int &out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

std::string utc_text(uint64_t ms) { return ms > k_ms_most ? "" : busapp_args::utc_text(ms); }

bool parse_time(const std::string &s, uint64_t &ms) {
    if (s.empty() || s.size() > 32) return false;
    // Digits alone are always milliseconds, so 2024 means 2.024 s after the epoch, not a year. The
    // length limit, the digit count of k_ms_most, keeps stoull from throwing on overflow.
    if (s.find_first_not_of("0123456789") == std::string::npos) {
        if (s.size() > 15) return false;
        ms = std::stoull(s);
        return ms <= k_ms_most;
    }
    int y, mo, d, h, mi, se;
    if (!(digits(s, 0, 4, y) && s.size() > 4 && s[4] == '-' && digits(s, 5, 2, mo) && s.size() > 7 && s[7] == '-' &&
          digits(s, 8, 2, d) && s.size() > 10 && s[10] == 'T' && digits(s, 11, 2, h) && s.size() > 13 &&
          s[13] == ':' && digits(s, 14, 2, mi) && s.size() > 16 && s[16] == ':' && digits(s, 17, 2, se)))
        return false;
    size_t at = 19;
    unsigned frac = 0;
    // Digits past the third are checked but dropped: .5 gives 500 and .1239 gives 123. A bare dot
    // or more than nine digits is refused.
    if (at < s.size() && s[at] == '.') {
        size_t n = 0;
        unsigned scale = 100;
        for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
            if (n < 3) frac += static_cast<unsigned>(s[at] - '0') * scale;
            scale /= 10;
        }
        if (n == 0 || n > 9) return false;
    }
    if (at + 1 != s.size() || s[at] != 'Z') return false;
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes mdays, so the order of these tests matters. February
    // gets its 29th day from the leap test, and a leap second (60) is refused.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 ||
        se > 59)
        return false;
    tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = se;
    // timegm reads the parts as UTC; mktime would apply the machine's time zone.
    const time_t t = timegm(&parts);
    if (t < 0) return false;
    ms = static_cast<uint64_t>(t) * 1000ull + frac;
    return true;
}

bool valid_channel(const std::string &s) {
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

bool parse_range(const httplib::Params &q, bool need_channel, uint64_t most_ms, time_range &out, std::string &why) {
    // A missing parameter is no error here: v stays empty, and the checks below treat it like one
    // given without a value.
    auto one = [&](const char *key, std::string &v) {
        const size_t n = q.count(key);
        if (n > 1) {
            why = std::string(key) + " given more than once";
            return false;
        }
        if (n == 1) v = q.find(key)->second;
        return true;
    };
    std::string ch, from, to;
    if (!one("channel", ch) || !one("from", from) || !one("to", to)) return false;
    if (!ch.empty() && !valid_channel(ch)) {
        why = "channel takes 1 to 12 letters, digits, '_', '-' or '.'";
        return false;
    }
    if (ch.empty() && need_channel) {
        why = "channel is needed";
        return false;
    }
    if (from.empty() || to.empty()) {
        why = "from and to are needed (ms since 1970 or YYYY-MM-DDTHH:MM:SS[.fff]Z)";
        return false;
    }
    if (!parse_time(from, out.from)) {
        why = "from is not a time (ms since 1970 or YYYY-MM-DDTHH:MM:SS[.fff]Z)";
        return false;
    }
    if (!parse_time(to, out.to)) {
        why = "to is not a time (ms since 1970 or YYYY-MM-DDTHH:MM:SS[.fff]Z)";
        return false;
    }
    if (out.to <= out.from) {
        why = "to must lie after from";
        return false;
    }
    // The subtraction cannot wrap, since to is known to be after from by now.
    if (most_ms && out.to - out.from > most_ms) {
        why = "the range is longer than " + std::to_string(most_ms / 1000) + " s";
        return false;
    }
    out.channel = ch;
    return true;
}

// A negative first or last stands for an end the client left out. For 1000 bytes, (-1, 200)
// becomes 800 to 999 and (900, 5000) becomes 900 to 999. On 416 the ranges before the bad one are
// already rewritten.
int fit_ranges(httplib::Ranges &ranges, uint64_t size, size_t most) {
    if (ranges.size() > most) {
        ranges.clear();
        return 0;
    }
    for (auto &[first, last] : ranges) {
        if (first < 0 && last < 0) return 416;
        if (first < 0) {
            // The last `last` bytes.
            if (last == 0 || size == 0) return 416;
            // The min keeps a suffix longer than the content from going below zero; it then starts
            // at byte 0.
            first = static_cast<ssize_t>(size - std::min<uint64_t>(static_cast<uint64_t>(last), size));
            last = static_cast<ssize_t>(size - 1);
            continue;
        }
        if (static_cast<uint64_t>(first) >= size) return 416;
        if (last < 0 || static_cast<uint64_t>(last) >= size) last = static_cast<ssize_t>(size - 1);
        if (last < first) return 416;
    }
    return 0;
}

} // namespace orvex_web
