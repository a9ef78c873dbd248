/*
 * Pairs each log source with a once flag, so threads that race for the first line register it just
 * once. mp4__entry_failed takes the same path to print an exception caught at an entry.
 */
#include "mp4_log.h"

#include <mutex>

mp4__log_src mp4__log_lib = {"lib.orvex.boxfile.mp4_lib", "src/frameworks/lib/orvex/boxfile/mp4_lib", 6};
mp4__log_src mp4__log_tree = {"lib.orvex.boxfile.mp4_tree", "src/frameworks/lib/orvex/boxfile/mp4_tree",
                              6};

namespace {
std::once_flag lib_once;
std::once_flag tree_once;
} // namespace

int32_t mp4__log_level(mp4__log_src &src) {
    // Any source other than mp4__log_lib lands on tree_once, so a further source needs a flag of
    // its own.
    std::once_flag &once = &src == &mp4__log_lib ? lib_once : tree_once;
    std::call_once(once, [&src] { printf_ex_init(src.tag, &src.level); });
    return printf_ex_level(&src.level);
}

void mp4__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept {
    int32_t level = mp4__log_lib.level;
    try {
        level = mp4__log_level(mp4__log_lib);
    } catch (...) {
        // its registration failed: the level it starts with
    }
    if (level >= 1)
        printf_ex("[%s] err: %s() failed with %s. %.*s:%d\r\n", MP4__NOW(), entry, why, at.len, at.text, line);
}
