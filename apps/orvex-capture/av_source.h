// A camera or stream read through libavformat: RTSP (over TCP or UDP),
// HTTP, UDP, a file or standard input. Packets are taken as they come,
// without decoding, and turned into the frames the recorder stores: Annex B
// access units with their parameter sets in front of each key frame, AAC
// frames behind an ADTS header. A live source that fails or goes silent is
// reopened with a growing, bounded back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cap_source.h"

namespace capture {

struct av_options {
    std::string url;       // as given: "-" is standard input
    std::string transport; // RTSP: "tcp", "udp", or empty for libavformat's choice
    std::string user;      // empty: the URL's
    std::string password;  // empty: the URL's; never printed
    uint32_t open_timeout_ms = 10000;
    uint32_t stall_timeout_ms = 5000; // no packet for this long: reopened
    uint32_t backoff_max_ms = 30000;
    bool verbose = false;             // libavformat's own error lines (masked)
};

// The URL as it may be printed: a password in it replaced by "***".
std::string mask_url(const std::string &url);

// True for a source that is reopened when it ends (anything but a file or
// standard input).
bool is_live(const std::string &url);

// Starts reading; frames come from the returned source. Null with err for
// options that cannot work (a password the URL cannot carry).
std::unique_ptr<source> open_av(const av_options &o, std::string &err);

} // namespace capture
