// Cross-process tests: the test binary started again as its own peer, names
// unique to a run, and the /dev/shm check that also cleans up after a
// failed test. A peer runs a role registered with ORVEX_PEER_ROLE before
// any test and exits with 0 on success or the number of the step that failed.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace orvex_test {

// The prefix every unique_name of this process starts with.
std::string run_tag();
// A name no other run or test uses: "<run_tag><n>_<what>".
std::string unique_name(const char *what);
// Entries of /dev/shm whose name contains part.
std::vector<std::string> shm_entries(const std::string &part);
// Fails the test for every name of this run left in /dev/shm and removes
// them, so that a failing test leaves nothing behind either.
void expect_no_names_left();

// Starts this test binary as a peer running role with args; its pid or -1.
// The peer maps some memory first so that its addresses differ from ours.
pid_t spawn_peer(const std::string &role, const std::vector<std::string> &args);
// Waits up to timeout_ms for a peer: its exit status, 128 + signal, or -1
// (a peer still running then is killed and reaped).
int wait_peer(pid_t pid, int timeout_ms = 60000);

// A peer that is killed and reaped if the test ends before waiting for it.
class peer_process {
public:
    peer_process(const std::string &role, const std::vector<std::string> &args)
        : pid_(spawn_peer(role, args)) {}
    ~peer_process();
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int wait(int timeout_ms = 60000);

private:
    pid_t pid_;
};

// Collects what is printed to standard error (report lines) while alive.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text();

private:
    int saved_ = -1;
    int file_ = -1;
};

using peer_fn = int (*)(char **args);
// Called by ORVEX_PEER_ROLE before main; args = number of arguments.
void peer_register(const char *name, int args, peer_fn fn);

} // namespace orvex_test

// Registers fn as the peer role name taking nargs arguments. Registration
// runs before the unprioritised constructor that starts the role.
#define ORVEX_PEER_ROLE(name, nargs, fn)                                                    \
    __attribute__((constructor(200))) static void orvex_peer_role_##fn() {                  \
        orvex_test::peer_register(name, nargs, fn);                                         \
    }
