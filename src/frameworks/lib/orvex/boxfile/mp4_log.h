// The library's two log sources (file level and tree level) and the
// macros that print through them.
#pragma once

#include <cstdint>

#include "basekit.h"
#include "orvex_entry.h"

struct mp4__log_src {
    const char *tag;
    const char *path;
    int32_t level;
};

extern mp4__log_src mp4__log_lib;
extern mp4__log_src mp4__log_tree;

// Registers the source with basekit on first use; returns its level.
int32_t mp4__log_level(mp4__log_src &src);

// Every line ends with the source path and the line of the statement; the
// caller's format carries the "%s:%d" for them.
#define MP4__ERR(src, fmt, ...)                                                        \
    do {                                                                               \
        if (mp4__log_level(src) >= 1)                                                  \
            printf_ex(fmt __VA_OPT__(, ) __VA_ARGS__, (src).path, __LINE__);           \
    } while (0)

#define MP4__WARN(src, fmt, ...)                                                       \
    do {                                                                               \
        if (mp4__log_level(src) >= 2)                                                  \
            printf_ex(fmt __VA_OPT__(, ) __VA_ARGS__, (src).path, __LINE__);           \
    } while (0)

#define MP4__NOW() mtime2s(0, 0)

// The line of an exception caught at an entry (see orvex_entry.h): an
// entry ends in MP4__CATCH(its failure), MP4_ERR_NOMEM or null.
void mp4__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept;
#define MP4__CATCH(fail) ORVEX_ENTRY_CATCH(mp4__entry_failed, fail)
