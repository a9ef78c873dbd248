// Command-line words: sizes and times.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tool.h"

namespace orvex_tool {

// Takes an optional one-letter binary suffix, in either case, off the end and scales the rest by
// it: "4M" is read as 4 with a unit of 2^20 and gives 4194304.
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
        // With no known suffix the unit is still 1 and the last character stays, so a plain number
        // keeps its final digit and an unknown letter goes on to parse_uint.
        if (unit != 1) digits.pop_back();
    }
    // The limit is the largest count whose product with the unit still fits 64 bits; for "k" that
    // is 2^54 - 1.
    uint64_t v = parse_uint(what, digits, UINT64_MAX / unit);
    return v * unit;
}

namespace {

// Digits of text from at, at least min and at most max of them; false
// when fewer are there.
bool digits(const std::string &t, size_t &at, size_t min, size_t max, uint64_t &v) {
    size_t n = 0;
    v = 0;
    while (at < t.size() && n < max && t[at] >= '0' && t[at] <= '9') v = v * 10 + uint64_t(t[at++] - '0'), ++n;
    // On false, at may already have moved past some digits, so callers give up instead of trying
    // another form from there.
    return n >= min;
}

// A fraction of a second after '.': its milliseconds (further digits cut).
bool fraction_ms(const std::string &t, size_t &at, uint64_t &ms) {
    ms = 0;
    // A missing fraction is fine and counts as 0 ms; a '.' with no digit after it is refused
    // below.
    if (at >= t.size() || t[at] != '.') return true;
    ++at;
    size_t n = 0;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++n)
        if (n < 3) ms = ms * 10 + uint64_t(t[at] - '0');
    if (n == 0) return false;
    // Pads short fractions to three places: ".5" leaves ms at 5 and n at 1, then becomes 50 and
    // 500.
    for (; n < 3; ++n) ms *= 10;
    return true;
}

// "2027-01-03T16:03:01[.fff](Z|+HH[:MM]|-HH[:MM])", 'T' or ' ' between.
bool iso_date(const std::string &t, uint64_t &ms, std::string &why) {
    size_t at = 0;
    uint64_t y, mo, d, h, mi, sec = 0, frac = 0;
    // Moves on only when the character matches, so a failed try leaves at in place for the next
    // alternative.
    auto lit = [&](char c) { return at < t.size() && t[at] == c ? (++at, true) : false; };
    if (!digits(t, at, 4, 4, y) || !lit('-') || !digits(t, at, 2, 2, mo) || !lit('-') || !digits(t, at, 2, 2, d))
        return false;
    if (!lit('T') && !lit(' ') && !lit('t')) return false;
    if (!digits(t, at, 2, 2, h) || !lit(':') || !digits(t, at, 2, 2, mi)) return false;
    if (lit(':') && (!digits(t, at, 2, 2, sec) || !fraction_ms(t, at, frac))) return false;
    int64_t offset_min = 0;
    if (lit('Z') || lit('z')) {
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        const int sign = t[at++] == '-' ? -1 : 1;
        uint64_t oh, om = 0;
        if (!digits(t, at, 2, 2, oh)) return false;
        // The colon is optional: "+0130" and "+01:30" both give 90 minutes.
        lit(':');
        if (at < t.size() && !digits(t, at, 2, 2, om)) return false;
        if (oh > 23 || om > 59) return false;
        offset_min = sign * int64_t(oh * 60 + om);
    } else {
        why = "has no zone: add Z for UTC or an offset such as +01:00";
        return false;
    }
    if (at != t.size()) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || y < 1970) return false;
    struct tm tm {};
    tm.tm_year = int(y) - 1900;
    tm.tm_mon = int(mo) - 1;
    tm.tm_mday = int(d);
    tm.tm_hour = int(h);
    tm.tm_min = int(mi);
    tm.tm_sec = int(sec);
    const time_t secs = timegm(&tm);
    // timegm folds a day past the month's end into the next: refused.
    if (secs < 0 || tm.tm_mday != int(d)) return false;
    // An offset east of UTC is ahead of it, so it is subtracted: 16:03 at +01:00 is 15:03 UTC.
    const int64_t utc = int64_t(secs) - offset_min * 60;
    // A time early on 1970-01-01 with a positive offset falls before the epoch, which the unsigned
    // ms cannot hold.
    if (utc < 0) return false;
    ms = uint64_t(utc) * 1000 + frac;
    return true;
}

// "[HH:]MM:SS[.mmm]", minutes and seconds below 60 after an hour field.
bool clock_time(const std::string &t, uint64_t &ms) {
    size_t at = 0;
    uint64_t f[3], n = 0, frac = 0;
    for (;;) {
        // Refuses a fourth field; at most 12 digits per field keeps the value far from
        // overflowing.
        if (n == 3 || !digits(t, at, 1, 12, f[n])) return false;
        ++n;
        if (at < t.size() && t[at] == ':') {
            ++at;
            continue;
        }
        break;
    }
    if (n < 2 || !fraction_ms(t, at, frac) || at != t.size()) return false;
    // Fields are counted from the end, since the hour is the optional one: "90:00" has m = 90 and
    // gives 5400000 ms, "1:02:03" has h = 1.
    const uint64_t h = n == 3 ? f[0] : 0, m = f[n - 2], sec = f[n - 1];
    if (sec > 59 || (n == 3 && m > 59) || h > 1000000 || m > 60000000) return false;
    ms = ((h * 60 + m) * 60 + sec) * 1000 + frac;
    return true;
}

} // namespace

// Tries the forms in order: date, clock time, seconds with 's', bare milliseconds. "end+5s" sets
// end and 5000 ms, "+5s" sets relative and 5000 ms.
time_arg parse_time(const std::string &what, const std::string &text) {
    time_arg t;
    std::string s = text;
    if (s.rfind("end", 0) == 0) {
        t.end = true;
        s.erase(0, 3);
        if (s.empty()) return t;
        if (s[0] != '+') fail(exit_usage, what + ": '" + text + "' is not 'end' or 'end+T'");
    }
    if (!s.empty() && s[0] == '+') {
        t.relative = !t.end;
        s.erase(0, 1);
    }
    std::string why;
    // The length test must come before s[4] is read. Dates are left out after '+' or "end+", where
    // only a duration makes sense.
    if (!t.relative && !t.end && s.size() >= 10 && s[4] == '-') {
        if (!iso_date(s, t.ms, why))
            fail(exit_usage, what + ": '" + text + "' " + (why.empty() ? "is not an ISO-8601 date and time" : why));
        return t;
    }
    if (s.find(':') != std::string::npos) {
        if (!clock_time(s, t.ms)) fail(exit_usage, what + ": '" + text + "' is not a time [HH:]MM:SS[.mmm]");
        // A clock time counts as relative even without '+', unlike "5s" or bare milliseconds.
        if (!t.end) t.relative = true;
        return t;
    }
    if (!s.empty() && s.back() == 's') {
        s.pop_back();
        // Checked before strtod, which would also take signs, exponents, hex and "inf".
        const bool ok = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                        std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
        if (!ok) fail(exit_usage, what + ": '" + text + "' is not a time in seconds");
        const double ms = std::strtod(s.c_str(), nullptr) * 1000;
        // Below 2^63 ms: llround stays in range and "+T" cannot wrap.
        if (!(ms < 9223372036854775808.0)) fail(exit_usage, what + " is too large: " + text);
        // Rounds to the nearest millisecond, so "1.2346s" gives 1235, where the clock form cuts
        // further digits.
        t.ms = uint64_t(std::llround(ms));
        return t;
    }
    t.ms = parse_uint(what + " (milliseconds)", s, INT64_MAX);
    return t;
}

std::string fmt_secs(uint64_t ms) {
    char buf[48];
    // The remainder is padded to three digits: 61005 prints as "61.005 s".
    std::snprintf(buf, sizeof buf, "%llu.%03u s", static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return buf;
}

} // namespace orvex_tool
