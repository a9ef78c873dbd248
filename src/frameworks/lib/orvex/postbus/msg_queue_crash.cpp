// Crash points. In the test build (POSTBUS_CRASH_POINTS) the environment
// variable POSTBUS_CRASH_AT="name[:n]" kills the process with SIGKILL at
// the n-th time (1 by default) it passes the named point.
#include "msg_queue_map.h"

#ifdef POSTBUS_CRASH_POINTS
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

void mmq__crash_point(const char *name) {
    static const char *armed = getenv("POSTBUS_CRASH_AT");
    static std::atomic<uint32_t> seen{0};
    if (!armed || !*armed) return;
    const char *colon = strchr(armed, ':');
    const size_t len = colon ? size_t(colon - armed) : strlen(armed);
    if (strlen(name) != len || strncmp(name, armed, len) != 0) return;
    const uint32_t want = colon ? uint32_t(strtoul(colon + 1, nullptr, 10)) : 1;
    if (seen.fetch_add(1) + 1 == want) raise(SIGKILL);
}
#endif
