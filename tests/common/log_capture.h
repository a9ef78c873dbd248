// Collects the lines the kit logs while an instance is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "basekit.h"

namespace orvex_test {

class log_capture {
public:
    log_capture() { printf_ex_set_sink(&log_capture::sink, this); }
    ~log_capture() { printf_ex_set_sink(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_.size();
    }
    // True when some line contains every given fragment.
    bool has(std::initializer_list<std::string> parts) {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto &l : lines_) {
            bool all = true;
            for (auto &p : parts) all = all && l.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.clear();
    }

private:
    static void sink(void *ctx, const char *line, size_t len) {
        auto *self = static_cast<log_capture *>(ctx);
        // The logging lock is held; ours only guards readers.
        std::lock_guard<std::mutex> lk(self->mu_);
        self->lines_.emplace_back(line, len);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

} // namespace orvex_test
