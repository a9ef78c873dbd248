// The frames of a file as ffmpeg sees them, for comparing an export with
// the streams it was recorded from.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace tooltest {

// Decoded pictures (video), or the raw AAC frames (audio).
inline std::vector<std::string> frame_md5(const std::string &file, bool video, bool adts = false) {
    std::string cmd = "ffmpeg -nostdin -v error -i " + quote(file) +
                      (video ? " -map 0:v -f framemd5 -" : " -map 0:a -c copy ") +
                      (!video && adts ? "-bsf:a aac_adtstoasc " : "") + (video ? "" : "-f framemd5 -");
    run_result r = run(cmd);
    EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
    std::vector<std::string> out;
    std::istringstream ss(r.out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, md5[, side data]
        std::istringstream fields(line);
        std::string f;
        for (int i = 0; i < 6 && std::getline(fields, f, ','); ++i) {
        }
        out.push_back(f.substr(f.find_first_not_of(' ')));
    }
    return out;
}

// Frames [from, to) of v, clipped to its end.
inline std::vector<std::string> slice(const std::vector<std::string> &v, size_t from, size_t to) {
    if (from > v.size()) from = v.size();
    if (to > v.size()) to = v.size();
    return {v.begin() + long(from), v.begin() + long(to)};
}

} // namespace tooltest
