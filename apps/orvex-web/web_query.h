// The words of a query: times, channel names, the [from, to) of a range.
// Everything a client sends is checked here before it reaches the store.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>

namespace orvex_web {

// Milliseconds since 1970, or UTC "YYYY-MM-DDTHH:MM:SS[.fff]Z". false for
// anything else, a time before 1970 or past year 9999.
bool parse_time(const std::string &s, uint64_t &ms);

// A channel name as the store keeps it: 1 to 12 bytes of letters, digits,
// '_', '-' and '.'.
bool valid_channel(const std::string &s);

struct time_range {
    std::string channel; // empty when the query named none
    uint64_t from = 0, to = 0;
};

// channel, from and to of a query: from and to required, to after from,
// the span at most most_ms (0: any); the channel optional unless
// need_channel. false with why (a line for the 400 answer).
bool parse_range(const httplib::Params &q, bool need_channel, uint64_t most_ms, time_range &out, std::string &why);

// The byte ranges of a request made explicit for content of size bytes:
// each [first, last] inside it (a suffix counted from the end, a last past
// the end cut to it), as a server must send them. 0; 416 when one cannot
// be satisfied (nothing of it lies in the content); more than most ranges
// are dropped (the whole content is sent).
int fit_ranges(httplib::Ranges &ranges, uint64_t size, size_t most = 8);

} // namespace orvex_web
