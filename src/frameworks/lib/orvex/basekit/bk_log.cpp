// Registration of basekit's log sources and the system error text.
#include "bk_log.h"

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
