// Command-line words the bus programs share: numbers, sizes and times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace busapp_args {

// A whole decimal number; false for anything else.
inline bool parse_u64(const std::string &s, uint64_t &out) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

// "16M", "64K", "1G" or bytes.
inline bool parse_size(std::string s, uint64_t &out) {
    uint64_t mul = 1;
    if (!s.empty()) {
        char c = s.back();
        if (c == 'K' || c == 'k') mul = 1ull << 10;
        if (c == 'M' || c == 'm') mul = 1ull << 20;
        if (c == 'G' || c == 'g') mul = 1ull << 30;
        if (mul != 1) s.pop_back();
    }
    uint64_t v = 0;
    if (!parse_u64(s, v) || v > (UINT64_MAX >> 30)) return false;
    out = v * mul;
    return true;
}

// The value after an option: argv[i + 1], i moved past it; null when missing.
inline const char *value(int argc, char **argv, int &i) { return i + 1 < argc ? argv[++i] : nullptr; }

// --version: the program's name and the kit's version, as the tools print them.
inline int print_version(const char *program) {
    std::printf("%s %s\n", program, ORVEX_VERSION_TEXT);
    return 0;
}

// The bus key: --bus, else ORVEX_BUS, else "orvex".
inline std::string default_key() {
    const char *k = std::getenv("ORVEX_BUS");
    return k && *k ? k : "orvex";
}

// ms since 1970 as "2026-12-22T16:51:48.123Z".
inline std::string utc_text(uint64_t ms) {
    time_t t = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(ms % 1000));
    return buf;
}

} // namespace busapp_args
