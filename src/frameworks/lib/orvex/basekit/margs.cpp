// Option words of dump commands.
#include "basekit.h"

#include <cstring>

// Looks options up in an argument array by exact word or by value, skipping null entries.
extern "C" int32_t margs_get_counts(int32_t argc, char **argv, const char *option) {
    if (!argv || !option || argc <= 0) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], option) == 0) ++n;
    return n;
}

extern "C" const char *margs_get_opt(int32_t argc, char **argv, const char *option) {
    if (!argv || !option || argc <= 0) return nullptr;
    size_t len = std::strlen(option);
    for (int32_t i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || std::strncmp(a, option, len) != 0) continue;
        if (a[len] == '=') return a + len + 1;
        // For option "-n", both "-n=5" and "-n 5" give "5"; "-name" matches neither test and the
        // search goes on.
        if (a[len] == '\0') return i + 1 < argc ? argv[i + 1] : nullptr;
    }
    return nullptr;
}
