// The JSON shapes every program's --json shares: a time is {"ms", "utc"}
// with the UTC text of those milliseconds, a failure is
// {"error": {"code", "name", "message"}} with the exit status as code.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

namespace jsonshape {

using json = nlohmann::json;

inline json parsed(const std::string &out, const std::string &what) {
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << what << ": not JSON:\n" << out;
    return j;
}

// A stored time: whole ms, and utc the same instant (null for a count
// below 2001, which is no date).
inline void expect_time(const json &t, const std::string &what) {
    ASSERT_TRUE(t.is_object() && t.size() == 2 && t.contains("ms") && t.contains("utc")) << what << ": " << t.dump();
    ASSERT_TRUE(t["ms"].is_number_unsigned()) << what << ": " << t.dump();
    const uint64_t ms = t["ms"].get<uint64_t>();
    if (ms < 978307200000ull) {
        EXPECT_TRUE(t["utc"].is_null()) << what << ": " << t.dump();
        return;
    }
    ASSERT_TRUE(t["utc"].is_string()) << what << ": " << t.dump();
    const time_t secs = time_t(ms / 1000);
    tm parts{};
    gmtime_r(&secs, &parts);
    char want[80];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, unsigned(ms % 1000));
    EXPECT_EQ(t["utc"].get<std::string>(), want) << what;
}

// A failure's object on standard output, with the exit status as its code.
inline void expect_error(int status, const std::string &out, int code, const std::string &name,
                         const std::string &what) {
    EXPECT_EQ(status, code) << what << ": " << out;
    const json j = parsed(out, what);
    ASSERT_TRUE(j.is_object() && j.size() == 1 && j.contains("error")) << what << ": " << out;
    const json &e = j["error"];
    EXPECT_EQ(e.size(), 3u) << what << ": " << out;
    EXPECT_EQ(e["code"], code) << what;
    EXPECT_EQ(e["name"], name) << what;
    ASSERT_TRUE(e["message"].is_string()) << what;
    EXPECT_FALSE(e["message"].get<std::string>().empty()) << what;
}

} // namespace jsonshape
