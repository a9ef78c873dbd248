// The lines printf_ex prints, kept by an allocation-failure test whose own
// bookkeeping must not fail: the sink stores them with failures paused.
#pragma once

#include <string>
#include <vector>

#include "basekit.h"
#include "fail_new.h"

struct quiet_capture {
    std::vector<std::string> lines;
    quiet_capture() { printf_ex_set_sink(&sink, this); }
    ~quiet_capture() { printf_ex_set_sink(nullptr, nullptr); }
    quiet_capture(const quiet_capture &) = delete;
    quiet_capture &operator=(const quiet_capture &) = delete;
    static void sink(void *ctx, const char *line, size_t len) {
        fail_new::pause p;
        static_cast<quiet_capture *>(ctx)->lines.emplace_back(line, len);
    }
    bool has(const std::string &part) const {
        for (const std::string &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};
