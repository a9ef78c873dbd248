// Command-line words: options, sizes and times.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tool.h"

namespace orvex_tool {

void fail(int code, const std::string &msg) { throw tool_error{code, msg}; }

args::args(int argc, char **argv, std::vector<std::string> value_opts, std::vector<std::string> flag_opts) {
    auto in = [](const std::vector<std::string> &v, const std::string &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    bool only_pos = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (only_pos || a.size() < 2 || a[0] != '-' || a == "-") {
            pos_.push_back(a);
            continue;
        }
        if (a == "--") {
            only_pos = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        if (in(value_opts, name)) {
            if (!inline_value) {
                if (i + 1 >= argc) fail(exit_usage, name + " needs a value");
                value = argv[++i];
            }
            opts_.emplace_back(name, value);
        } else if (in(flag_opts, name) && !inline_value) {
            flags_.push_back(name);
        } else {
            fail(exit_usage, "unknown option '" + a + "'");
        }
    }
}

bool args::flag(const std::string &name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

bool args::has(const std::string &name) const {
    for (const auto &[n, v] : opts_)
        if (n == name) return true;
    return false;
}

std::string args::opt(const std::string &name, const std::string &def) const {
    for (auto it = opts_.rbegin(); it != opts_.rend(); ++it)
        if (it->first == name) return it->second;
    return def;
}

uint64_t parse_uint(const std::string &what, const std::string &text, uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        fail(exit_usage, what + " must be a whole number, not '" + text + "'");
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || v > max) fail(exit_usage, what + " is too large: " + text);
    return v;
}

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
    if (!s.empty() && s.back() == 's') {
        s.pop_back();
        const bool ok = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                        std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
        if (!ok) fail(exit_usage, what + ": '" + text + "' is not a time in seconds");
        const double ms = std::strtod(s.c_str(), nullptr) * 1000;
        // Below 2^63 ms: llround stays in range and "+T" cannot wrap.
        if (!(ms < 9223372036854775808.0)) fail(exit_usage, what + " is too large: " + text);
        t.ms = uint64_t(std::llround(ms));
        return t;
    }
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

std::string fmt_secs(uint64_t ms) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%03u s", static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return buf;
}

} // namespace orvex_tool
