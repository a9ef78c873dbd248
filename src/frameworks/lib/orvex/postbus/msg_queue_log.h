// Log lines of the queue list: "[time] err: " fmt " file:line\r\n".
#pragma once

#include <cstdint>
#include "basekit.h"

extern int32_t mmq__log_level; // the module's level, 6 at start

// True when the reported level is at least need: level 1 lets err lines through but not warn
// lines, which need 2.
bool mmq__log_enabled(int32_t need);

// kind and fmt are joined to the text around them, so both must be string literals. The arguments
// are evaluated only when the line is enabled, so they must not have side effects the caller
// relies on.
#define MMQ__LOG(lf, need, kind, fmt, ...)                                                     \
    do {                                                                                       \
        if (mmq__log_enabled(need))                                                            \
            printf_ex("[%s] " kind ": " fmt " %s:%d\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__, \
                      (lf), __LINE__);                                                         \
    } while (0)
#define MMQ__ERR(lf, fmt, ...) MMQ__LOG(lf, 1, "err", fmt __VA_OPT__(, ) __VA_ARGS__)
#define MMQ__WARN(lf, fmt, ...) MMQ__LOG(lf, 2, "warn", fmt __VA_OPT__(, ) __VA_ARGS__)
