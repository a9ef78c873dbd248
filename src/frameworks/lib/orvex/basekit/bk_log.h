// Report lines of basekit's own source files: each registers its tag and
// level on its first line, and every line ends with the file and line.
#pragma once

#include <cstdint>
#include <mutex>

#include "basekit.h"
#include "orvex_entry.h"

struct basekit__log_src {
    basekit__log_src(const char *t, const char *p) : tag(t), path(p) {}
    const char *tag;  // "lib.orvex.basekit.<file>"
    const char *path; // "src/frameworks/lib/orvex/basekit/<file>"
    int32_t level = 6;
    std::once_flag once;
};

// Registers src on first use; true when its level lets a line of need through.
bool basekit__log_on(basekit__log_src &src, int32_t need);
// The text of errno value e, for "syserr[%s]"; a per-thread buffer.
const char *basekit__syserr(int e);

// The caller's format ends with "%s:%d\r\n"; path and line are appended.
#define BASEKIT__ERR(src, fmt, ...)                                                          \
    do {                                                                                     \
        if (basekit__log_on(src, 1))                                                         \
            printf_ex(fmt __VA_OPT__(, ) __VA_ARGS__, (src).path, __LINE__);                 \
    } while (0)

#define BASEKIT__WARN(src, fmt, ...)                                                         \
    do {                                                                                     \
        if (basekit__log_on(src, 2))                                                         \
            printf_ex(fmt __VA_OPT__(, ) __VA_ARGS__, (src).path, __LINE__);                 \
    } while (0)

#define BASEKIT__NOW() mtime2s(nullptr, nullptr)
#define BASEKIT__SRC(name) "src/frameworks/lib/orvex/basekit/" name

// The line of an exception caught at an entry (see orvex_entry.h). Never
// throws, and may be reached again while it registers its own source.
void basekit__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept;
#define BASEKIT__CATCH(fail) ORVEX_ENTRY_CATCH(basekit__entry_failed, fail)
#define BASEKIT__CATCH_VOID ORVEX_ENTRY_CATCH_VOID(basekit__entry_failed)
