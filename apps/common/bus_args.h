// Command-line words the bus programs share: numbers, sizes and times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

} // namespace busapp_args
