// Command-line words: sizes and times.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tool.h"

namespace orvex_tool {

// Turns the words typed for sizes and times into integers, and stored milliseconds back into text
// for reports. The functions share no state, and the parsers strip prefix and suffix from a copy.
// A size loses its unit letter first, and the number is then limited to UINT64_MAX / unit so that
// the product cannot wrap: "64K" becomes 64 * 1024 = 65536.
uint64_t parse_size(const std::string &what, const std::string &text) {
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k': case 'K': unit = 1ull << 10; break;
        case 'm': case 'M': unit = 1ull << 20; break;
        case 'g': case 'G': unit = 1ull << 30; break;
        case 't': case 'T': unit = 1ull << 40; break;
        default: break;
        }
        if (unit != 1) digits.pop_back();
    }
    uint64_t v = parse_uint(what, digits, UINT64_MAX / unit);
    return v * unit;
}

time_arg parse_time(const std::string &what, const std::string &text) {
    time_arg t;
    std::string s = text;
    if (!s.empty() && s[0] == '+') {
        t.relative = true;
        s.erase(0, 1);
    }
    // The '+' is already gone here, so "+2s" gives relative with ms = 2000 and "12.5s" gives
    // 12500.
    if (!s.empty() && s.back() == 's') {
        s.pop_back();
        // strtod also accepts signs, exponents, hex, "inf" and "nan"; letting through only digits
        // and one point keeps those out, while "5." and ".5" pass.
        const bool ok = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                        std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
        if (!ok) fail(exit_usage, what + ": '" + text + "' is not a time in seconds");
        const double ms = std::strtod(s.c_str(), nullptr) * 1000;
        // Below 2^63 ms: llround stays in range and "+T" cannot wrap.
        if (!(ms < 9223372036854775808.0)) fail(exit_usage, what + " is too large: " + text);
        // Rounds because a decimal fraction times 1000 can land just below the whole millisecond,
        // and truncating would lose one.
        t.ms = uint64_t(std::llround(ms));
        return t;
    }
    // The same bound below 2^63 as for seconds.
    t.ms = parse_uint(what + " (milliseconds)", s, INT64_MAX);
    return t;
}

std::string fmt_date(uint64_t ms) {
    // Below the year 2001 a time is a relative count, not a date.
    if (ms < 978307200000ull || ms > 32503680000000ull) return "";
    time_t secs = time_t(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms % 1000));
    return buf;
}

// The remainder is padded to three digits: 5007 gives "5.007 s", not "5.7 s".
std::string fmt_secs(uint64_t ms) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%03u s", static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return buf;
}

} // namespace orvex_tool
