// Report lines and the text of the last system error.
#include "sysglue_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
// The kit's level setting silences these lines too; sysglue does not link
// the core library, so it reads the setting itself, once.
bool lines_wanted() {
    static const bool wanted = [] {
        const char *e = getenv("BASEKIT_LOG_LEVEL");
        if (!e || !*e) return true;
        if (strcmp(e, "off") == 0) return false;
        char *end = nullptr;
        long v = strtol(e, &end, 10);
        return !(end != e && *end == '\0' && v < 1);
    }();
    return wanted;
}
} // namespace

void sysglue__err(const char *format, ...) {
    const int saved = errno;
    if (lines_wanted()) {
        va_list ap;
        va_start(ap, format);
        // Standard output carries the host's data.
        vfprintf(stderr, format, ap);
        va_end(ap);
        // A report must survive a crash that follows it.
        fflush(stderr);
    }
    errno = saved;
}

void sysglue__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept {
    sysglue__err("err: %s() failed with %s. %.*s:%d\r\n", entry, why, at.len, at.text, line);
}

const char *sysglue__syserr_text(void) {
    thread_local char buf[256];
    const int e = errno;
    if (e == 0) return "No Error";
    // The GNU form may return a constant text instead of filling buf.
    const char *t = strerror_r(e, buf, sizeof buf);
    if (t != buf) {
        strncpy(buf, t ? t : "", sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
    }
    errno = e;
    return buf[0] ? buf : "No Error";
}
