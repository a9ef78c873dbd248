// A write function for the writer's media buffer that fails one chosen
// call (mp4__file_set_pwrite), and a log of every call it saw.
#pragma once

#include <cerrno>
#include <cstdint>
#include <unistd.h>
#include <vector>

namespace boxtest {

struct write_call {
    uint64_t offset;
    size_t len;
};

struct fail_writes {
    int fail_call = 0;      // 1-based call that fails; 0: none
    bool short_first = false; // that call writes half and returns, the next one fails
    int err = EIO;
    std::vector<write_call> calls;
    uint64_t failed_at = UINT64_MAX; // offset of the failing call

    static fail_writes &now() {
        static fail_writes f;
        return f;
    }
    static void reset(int call, bool short_first = false, int err = EIO) {
        now() = fail_writes{};
        now().fail_call = call;
        now().short_first = short_first;
        now().err = err;
    }
    static ssize_t write(int fd, const void *data, size_t len, off_t offset) {
        fail_writes &f = now();
        f.calls.push_back({static_cast<uint64_t>(offset), len});
        const int call = static_cast<int>(f.calls.size());
        if (call == f.fail_call) {
            f.failed_at = static_cast<uint64_t>(offset);
            if (f.short_first && len > 1) return ::pwrite(fd, data, len / 2, offset);
            errno = f.err;
            return -1;
        }
        if (f.short_first && call == f.fail_call + 1) {
            errno = f.err;
            return -1;
        }
        return ::pwrite(fd, data, len, offset);
    }
};

} // namespace boxtest
