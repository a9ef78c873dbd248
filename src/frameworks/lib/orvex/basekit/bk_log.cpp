// Registration of basekit's log sources and the system error text.
#include "bk_log.h"

#include <atomic>
#include <cstring>

bool basekit__log_on(basekit__log_src &src, int32_t need) {
    std::call_once(src.once, [&src] { printf_ex_init(src.tag, &src.level); });
    // printf_ex_set_level may change it from another thread.
    return __atomic_load_n(&src.level, __ATOMIC_RELAXED) >= need;
}

const char *basekit__syserr(int e) {
    thread_local char buf[256];
    if (e == 0) return "No Error";
    // The GNU form may return a constant text instead of filling buf.
    const char *t = strerror_r(e, buf, sizeof buf);
    if (t != buf) {
        strncpy(buf, t ? t : "", sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
    }
    return buf[0] ? buf : "No Error";
}

namespace {

// Registered without call_once: printf_ex_init failing here reports
// through this function again, on the same thread.
int32_t g_entry_level = 6;
std::atomic<int> g_entry_registered{0}; // 0 not yet, 1 under way, 2 done

} // namespace

void basekit__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept {
    int expect = 0;
    if (g_entry_registered.compare_exchange_strong(expect, 1)) {
        printf_ex_init("lib.orvex.basekit.bk_log", &g_entry_level);
        g_entry_registered.store(2);
    }
    if (printf_ex_level(&g_entry_level) >= 1)
        printf_ex("[%s] err: %s() failed with %s. %.*s:%d\r\n", BASEKIT__NOW(), entry, why, at.len, at.text, line);
}
