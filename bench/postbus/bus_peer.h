// The benchmark started again as a spoke, killed and reaped if the hub
// gives up on it first.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace bus_bench {

constexpr char k_peer_flag[] = "--bus-peer";

class peer {
public:
    explicit peer(const std::vector<std::string> &args);
    ~peer();
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;
    // Exit status, 128 + signal, or -1 when it had to be killed after ms.
    int wait(int ms);

private:
    pid_t pid_ = -1;
};

// Names of this run (containing base) still in /dev/shm: removed, and
// counted for the run to fail.
int names_left(const std::string &base);

} // namespace bus_bench
