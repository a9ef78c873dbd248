// The JSON forms every program shares: one shape for a stored time and one
// for an error, as --json prints them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "cli.h"

namespace orvex_tool {

using json = nlohmann::ordered_json;

// A stored time: {"ms": milliseconds as stored, "utc": ISO-8601 UTC, or
// null when the milliseconds are no date}.
inline json time_json(uint64_t ms) {
    std::string d = fmt_date(ms);
    return json{{"ms", ms}, {"utc", d.empty() ? json(nullptr) : json(d)}};
}

// A failure: {"error": {"code": exit status, "name", "message"}}.
inline json error_json(int code, const std::string &name, const std::string &message) {
    return json{{"error", {{"code", code}, {"name", name}, {"message", message}}}};
}

// A text's lines ("\r\n" or "\n" ended) as an array of strings.
inline json text_lines(const std::string &text) {
    json lines = json::array();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(at, stop - at));
        at = end + 1;
    }
    return lines;
}

inline void print_json(const json &j) {
    std::printf("%s\n", j.dump(2).c_str());
    std::fflush(stdout);
}

} // namespace orvex_tool
