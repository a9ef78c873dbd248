// Helpers for the sysglue tests: captured report lines, names unique to a
// run, the /dev/shm check, and the test binary started again as a peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sysglue.h"

namespace sg {

inline const sysglue_table &T = sysglue_obj;

// The start of the region the counting and dying peers share with a test.
struct shared_block {
    volatile uint64_t counter;
    volatile uint32_t ready;     // set by the peer once it is set up
    volatile uint32_t go;        // set by the test to start both together
    volatile uint64_t peer_base; // where the peer mapped the region
};

// Collects what is printed to standard output while alive.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;
    std::string text();

private:
    int saved_ = -1;
    int file_ = -1;
};

// A name no other run or test uses: "sgt<pid>_<n>_<what>".
std::string unique_name(const char *what);
// Entries of /dev/shm whose name contains part.
std::vector<std::string> shm_entries(const std::string &part);
// Fails the test for every name of this run left in /dev/shm, and
// removes them so that a failure leaves nothing behind either.
void expect_no_names_left();
// The prefix every unique_name of this process starts with.
std::string run_tag();

// Starts this test binary as a peer running role with args; returns its
// pid or -1. The peer maps some memory first so its addresses differ.
pid_t spawn_peer(const std::string &role, const std::vector<std::string> &args);
// Waits for a peer; its exit status, or 128 + signal, or -1.
int wait_peer(pid_t pid);

// A count of 2 n steps by this process and a peer, each step under a lock
// made for it and destroyed after it: the count must come out exact.
void churn_case(uint32_t n);

// Reads the whole output of a pipe child until end of file.
std::string read_all(sysglue_pipe *p);

} // namespace sg
