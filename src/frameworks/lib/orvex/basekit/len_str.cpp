// Length-counted strings on the process heap.
#include "basekit.h"

#include <cstdlib>
#include <cstring>

// Replaces or releases a heap string that the len_str owns, so data must be null or come from
// malloc.
extern "C" int32_t len_str_dup(len_str *str, uint32_t length, const char *text) {
    if (!str || (!text && length)) return -1;
    auto *copy = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (!copy) return -1;
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    // Freed only after the copy, so text may point into the old data.
    std::free(str->data);
    str->data = copy;
    str->len = length;
    return 0;
}

extern "C" void len_str_clear(len_str *str) {
    if (!str) return;
    std::free(str->data);
    str->data = nullptr;
    str->len = 0;
}
