// Making directory paths and listing directories.
#include "sysglue_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Creates directory paths one prefix at a time, and lists directories through a handle that owns
// the open stream and one name buffer. Opening reads the first entry ahead, the first read hands
// it out, and later reads overwrite the same buffer, so a name must be used or copied before the
// next read or the close.
constexpr char k_file[] = SYSGLUE_SRC("sysglue_dir");

// Copies at most 255 bytes, which leaves room for the terminator in the 256-byte buffer.
void keep_name(sysglue_dir *d, const dirent *e) {
    const size_t n = strnlen(e->d_name, sizeof d->name - 1);
    memcpy(d->name, e->d_name, n);
    d->name[n] = '\0';
}

// 0 when dir exists as a directory afterwards; else errno.
int make_one(const char *dir) {
    // Trying mkdir first and looking closer only on EEXIST means that another process making the
    // same directory meanwhile causes no error.
    if (mkdir(dir, 0777) == 0) return 0;
    const int e = errno;
    if (e != EEXIST) return e;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted as one.
    if (stat(dir, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} // namespace

int32_t sysglue__dir_make(const char *path) {
    if (!path || !*path) return 0;
    const size_t len = strlen(path);
    char *buf = static_cast<char *>(malloc(len + 1));
    if (!buf) {
        sysglue__err("err: dir_make(path[%s]) failed whent malloc(%ld) to save temp directory path "
                     "failed. %s:%d\r\n",
                     path, static_cast<long>(len + 1), k_file, __LINE__);
        return -1;
    }
    int32_t result = 0;
    for (size_t i = 0; i < len; ++i) {
        buf[i] = path[i];
        const bool last = i + 1 == len;
        // A prefix ends at each slash except a leading one, and at the end of the path: "/a/b"
        // makes "/a/" and then "/a/b".
        if ((path[i] == '/' && i != 0) || (last && path[i] != '/')) {
            // The next pass overwrites this terminator with the following character; at the last
            // index it lands in the extra byte allocated.
            buf[i + 1] = '\0';
            if (int e = make_one(buf)) {
                // make_one can return ENOTDIR without errno being set, and the report takes its
                // text from the last error.
                errno = e;
                sysglue__err("err: dir_make(path[%s]) failed when mkdir(%s) with syserr[%s]. %s:%d\r\n",
                             path, buf, sysglue__syserr_text(), k_file, __LINE__);
                result = -2;
                break;
            }
        }
    }
    free(buf);
    return result;
}

sysglue_dir *sysglue__dir_open(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t len = strlen(path);
    // The pattern only names the search in reports: "dir/*", "*" for "".
    char *pattern = static_cast<char *>(malloc(len + 2 + 1));
    if (!pattern) {
        sysglue__err("err: dir_open(path[%s]) failed when malloc(%d) path_tmp. %s:%d\r\n", path,
                     static_cast<int>(len + 2), k_file, __LINE__);
        return nullptr;
    }
    memcpy(pattern, path, len);
    size_t k = len;
    if (len && path[len - 1] != '/') pattern[k++] = '/';
    pattern[k++] = '*';
    pattern[k] = '\0';
    auto *d = static_cast<sysglue_dir *>(calloc(1, sizeof(sysglue_dir)));
    if (!d) {
        sysglue__err("err: dir_open(path[%s]) failed when malloc(%d) dps_dir_data. %s:%d\r\n", path,
                     static_cast<int>(sizeof(sysglue_dir)), k_file, __LINE__);
        free(pattern);
        return nullptr;
    }
    d->dir = opendir(len ? path : ".");
    if (!d->dir) {
        sysglue__err("err: dir_open(path[%s]) failed when FindFirstFile(%s) with syserr[%s]. %s:%d\r\n",
                     path, pattern, sysglue__syserr_text(), k_file, __LINE__);
        free(d);
        free(pattern);
        return nullptr;
    }
    free(pattern);
    // Keep the first entry, as the first read returns it.
    errno = 0;
    if (const dirent *e = readdir(d->dir)) {
        keep_name(d, e);
        d->have_first = 1;
    }
    return d;
}

const char *sysglue__dir_read(sysglue_dir *dir) {
    if (!dir || !dir->dir) return nullptr;
    if (!dir->first_returned) {
        // Marked even when no entry was kept, so this branch runs once per handle.
        dir->first_returned = 1;
        if (dir->have_first) return dir->name;
        return nullptr;
    }
    const dirent *e = readdir(dir->dir);
    if (!e) return nullptr;
    keep_name(dir, e);
    return dir->name;
}

int32_t sysglue__dir_close(sysglue_dir *dir) {
    if (!dir) return -1;
    const int r = dir->dir ? closedir(dir->dir) : -1;
    // The handle is freed whatever closedir returned, so it must not be used again even after -1.
    free(dir);
    return r == 0 ? 0 : -1;
}
