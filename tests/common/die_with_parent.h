// For a forked child before exec: it is killed when the test that started
// it ends for any reason (an assertion, a crash, ctest's time-out), so no
// recorder or server outlives its test holding a bus or a port.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

inline void die_with_parent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
}
