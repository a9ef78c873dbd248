// The line of an exception caught at one of postbus's entries.
#include "msg_entry.h"

#include <atomic>

#include "basekit.h"

namespace {

int32_t g_level = 6;
std::atomic<bool> g_registered{false};

} // namespace

void msg__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept {
    // printf_ex_init catches its own failures: a failed registration only
    // leaves the level at its start.
    if (!g_registered.exchange(true)) printf_ex_init("lib.orvex.postbus.msg_entry", &g_level);
    if (printf_ex_level(&g_level) >= 1)
        printf_ex("[%s] err: %s() failed with %s. %.*s:%d\r\n", mtime2s(nullptr, nullptr), entry, why, at.len, at.text,
                  line);
}
