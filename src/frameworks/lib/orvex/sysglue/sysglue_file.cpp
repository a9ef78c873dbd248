// Buffered file streams.
#include "sysglue_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

// Wraps the C stream calls, turning null arguments and failures into null or -1, and opens streams
// with 'e' in their mode.
FILE *sysglue__file_open(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    // Open close-on-exec so that children started later never hold it.
    char m[16];
    const size_t n = strnlen(mode, sizeof m);
    // Leaves room for an added 'e' and the terminator, so a mode of 15 or more characters is
    // refused.
    if (n + 2 > sizeof m) {
        errno = EINVAL;
        return nullptr;
    }
    memcpy(m, mode, n);
    size_t k = n;
    if (!memchr(mode, 'e', n)) m[k++] = 'e';
    m[k] = '\0';
    return fopen(path, m);
}

int32_t sysglue__file_close(FILE *stream) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    // The stream is gone even when fclose fails, so a caller must not retry.
    return fclose(stream) == 0 ? 0 : -1;
}

int32_t sysglue__file_printf(FILE *stream, const char *format, ...) {
    if (!stream || !format) {
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    const int r = vfprintf(stream, format, ap);
    va_end(ap);
    return r < 0 ? -1 : r;
}

int32_t sysglue__file_flush(FILE *stream) {
    if (!stream) return -1;
    return fflush(stream) == 0 ? 0 : -1;
}
