// The JSON forms the commands share: one shape for a stored time.
#pragma once

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tool.h"

namespace orvex_tool {

using json = nlohmann::ordered_json;

// A stored time: the milliseconds and, when they are a date, ISO-8601 UTC.
inline json time_json(uint64_t ms) {
    std::string d = fmt_date(ms);
    return json{{"ms", ms}, {"utc", d.empty() ? json(nullptr) : json(d)}};
}

inline void print_json(const json &j) { std::printf("%s\n", j.dump(2).c_str()); }

} // namespace orvex_tool
