// The environment. Values are copied: the environment never points into
// the caller's text.
#include "sysglue_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int32_t put(const char *text) {
    if (!text) {
        errno = EINVAL;
        return -1;
    }
    const char *eq = strchr(text, '=');
    if (!eq || eq == text) {
        errno = EINVAL;
        return -1;
    }
    const std::string name(text, static_cast<size_t>(eq - text));
    // "NAME=" removes the variable.
    const int r = eq[1] ? setenv(name.c_str(), eq + 1, 1) : unsetenv(name.c_str());
    return r == 0 ? 0 : -1;
}

} // namespace

int32_t sysglue__env_put(const char *text) try { return put(text); } SYSGLUE__CATCH(-1)
int32_t sysglue__env_put2(const char *text) try { return put(text); } SYSGLUE__CATCH(-1)

const char *sysglue__env_get(const char *name) { return name ? getenv(name) : nullptr; }
