// The program's path, the paths of loaded modules and the root check.
#include "sysglue_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <link.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr char k_file[] = SYSGLUE_SRC("sysglue_process");

// The program's file name; its length, or -1 with errno.
ssize_t program_path(char *buf, size_t size) {
    // readlink adds no terminator and cuts a long path without an error. A result equal to size
    // may therefore be a cut path, and would leave no room for the terminator, so it counts as too
    // long.
    const ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return n;
}

int add_module(dl_phdr_info *info, size_t, void *ctx) {
    auto *mods = static_cast<std::vector<std::string> *>(ctx);
    // The program itself comes with an empty name; it is listed first.
    if (info->dlpi_name && info->dlpi_name[0]) mods->emplace_back(info->dlpi_name);
    // Zero keeps dl_iterate_phdr walking; any other value would end the list here.
    return 0;
}

// Gives reports a printable first name. count is tested before names[0] is read, so an empty array
// is not touched.
const char *first_name(uint32_t count, const char *const *names) {
    return names && count && names[0] ? names[0] : "";
}

} // namespace

// Replaces the contents of out with the program's path, then the modules in the loader's order. If
// the program's path cannot be read the modules are still listed; only an empty list gives false.
bool sysglue__module_list(std::vector<std::string> &out) {
    out.clear();
    char exe[PATH_MAX];
    if (program_path(exe, sizeof exe) >= 0) out.emplace_back(exe);
    dl_iterate_phdr(add_module, &out);
    return !out.empty();
}

// Leaves the program's directory in path, with its final slash, but returns the length of the
// whole program path. size must hold that whole path and its terminator, as it is copied before
// being cut. Failure returns 0.
int32_t sysglue__dir_get_workdir(char *path, uint32_t size) {
    char exe[PATH_MAX];
    const ssize_t n = path && size ? program_path(exe, sizeof exe) : -1;
    if (n < 0 || static_cast<size_t>(n) >= size) {
        sysglue__err("err: dir_get_workdir() fail when GetModuleFileName. %s:%d\r\n", k_file,
                     __LINE__);
        return 0;
    }
    memcpy(path, exe, static_cast<size_t>(n) + 1);
    // Clears the file name and the old terminator. For "/opt/app/run", n is 12 and the slash is at
    // 8, so four bytes from index 9 are zeroed and "/opt/app/" remains.
    if (char *slash = strrchr(path, '/')) memset(slash + 1, 0, static_cast<size_t>(path + n - slash));
    return static_cast<int32_t>(n);
}

// Copies what precedes the first occurrence of a name anywhere in a module's path: "libfoo" in
// "/usr/lib/libfoo.so" is found at 9 and gives "/usr/lib/". Modules are the outer loop, so module
// order outranks name order. The caller must have checked names and path.
int32_t sysglue__module_dir_in(const std::vector<std::string> &mods, uint32_t count,
                               const char *const *names, char *path, uint32_t size) {
    for (const std::string &m : mods) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!names[i] || !names[i][0]) continue;
            const size_t at = m.find(names[i]);
            if (at == std::string::npos) continue;
            // Equality is refused too, since the terminator goes at path[at].
            if (at >= size) return -1;
            memcpy(path, m.data(), at);
            path[at] = '\0';
            return 0;
        }
    }
    // No match also returns 0, but path is left untouched.
    return 0;
}

int32_t sysglue__dir_get_module_dir(uint32_t count, const char *const *names, char *path,
                                    uint32_t size) try {
    if (!count || !names || !path || !size) {
        sysglue__err("err: dir_get_module_dir(moudle_counts[%ld], module_names[%p{%s}], path[%p], "
                     "path_size[%ld]) failed with invalid param. %s:%d\r\n",
                     static_cast<long>(count), static_cast<const void *>(names),
                     first_name(count, names), static_cast<void *>(path), static_cast<long>(size),
                     k_file, __LINE__);
        return -1;
    }
    std::vector<std::string> mods;
    if (!sysglue__module_list(mods)) {
        sysglue__err("err: dir_get_module_dir(moudle_counts[%ld], module_names[%p{%s}], path[%p], "
                     "path_size[%ld]) missing in this platform. %s:%d\r\n",
                     static_cast<long>(count), static_cast<const void *>(names),
                     first_name(count, names), static_cast<void *>(path), static_cast<long>(size),
                     k_file, __LINE__);
        return -1;
    }
    return sysglue__module_dir_in(mods, count, names, path, size);
} SYSGLUE__CATCH(-1)

int32_t sysglue__process_get_path(char *path, uint32_t size) {
    if (!path || !size) {
        sysglue__err("err: process_get_path(path[%p], size[%ld]) failed with invalid param. "
                     "%s:%d\r\n",
                     static_cast<void *>(path), static_cast<long>(size), k_file, __LINE__);
        return -1;
    }
    char exe[PATH_MAX];
    const ssize_t n = program_path(exe, sizeof exe);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // A path that was read but is too long for the caller has set no errno, so it is set here
        // for the report. For a negative n, program_path has already left the cause there.
        if (n >= 0) errno = ENAMETOOLONG;
        sysglue__err("err: process_get_path(path[%p], size[%ld]) failed when GetModuleFileName() "
                     "with err[%ld]. %s:%d\r\n",
                     static_cast<void *>(path), static_cast<long>(size), static_cast<long>(errno),
                     k_file, __LINE__);
        return -3;
    }
    memcpy(path, exe, static_cast<size_t>(n) + 1);
    return static_cast<int32_t>(n);
}

// Matches a name only at the end of a module's path and ignores case, unlike module_dir_in.
// "/usr/lib/libFoo.so" with "libfoo.so" gives 18 - 9 = 9, so path becomes "/usr/lib/" and 9 is
// returned. index receives the position in names and is written only on a match.
int32_t sysglue__module_path_in(const std::vector<std::string> &mods, uint32_t count,
                                const char *const *names, char *path, uint32_t size,
                                int32_t *index) {
    for (const std::string &m : mods) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!names[i] || !names[i][0]) continue;
            const size_t n = strlen(names[i]);
            // The length test must come first: a name longer than the path would put the start of
            // the comparison before the string.
            if (n > m.size() || strncasecmp(m.data() + m.size() - n, names[i], n) != 0) continue;
            const size_t at = m.size() - n;
            if (at >= size) return -3;
            memcpy(path, m.data(), at);
            path[at] = '\0';
            if (index) *index = static_cast<int32_t>(i);
            return static_cast<int32_t>(at);
        }
    }
    // Zero means no match, with path and index unchanged.
    return 0;
}

int32_t sysglue__process_get_module_path(uint32_t count, const char *const *names, char *path,
                                         uint32_t size, int32_t *index) try {
    if (!count || !names || !path || !size) {
        sysglue__err("err: process_get_module_path(moudle_counts[%ld], module_names[%p{%s}], "
                     "path[%p], path_size[%ld], index[%p])failed with invalid param. %s:%d\r\n",
                     static_cast<long>(count), static_cast<const void *>(names),
                     first_name(count, names), static_cast<void *>(path), static_cast<long>(size),
                     static_cast<void *>(index), k_file, __LINE__);
        return -1;
    }
    std::vector<std::string> mods;
    if (!sysglue__module_list(mods)) return -1;
    const int32_t r = sysglue__module_path_in(mods, count, names, path, size, index);
    if (r == -3)
        sysglue__err("err: process_get_module_path(moudle_counts[%ld], module_names[%p{%s}], "
                     "path[%p], path_size[%ld], index[%p]) path overflow. %s:%d\r\n",
                     static_cast<long>(count), static_cast<const void *>(names),
                     first_name(count, names), static_cast<void *>(path), static_cast<long>(size),
                     static_cast<void *>(index), k_file, __LINE__);
    return r;
} SYSGLUE__CATCH(-1)

int32_t sysglue__process_check_root(void) { return geteuid() == 0 ? 0 : -1; }
