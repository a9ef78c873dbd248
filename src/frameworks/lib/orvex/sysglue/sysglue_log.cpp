// Report lines and the text of the last system error.
#include "sysglue_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

void sysglue__err(const char *format, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
    // A report must survive a crash that follows it.
    fflush(stdout);
    errno = saved;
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
