// Opening, rebuilding and removing the /dev/shm file behind a named object.
#include "nobj_region.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t guard_byte = 0;   // held (write) while opening or closing
constexpr off_t users_byte = 1;   // held (read) by every user
constexpr off_t opening_byte = 2; // held (read) by an opener until it is a user

// Open-file-description locks: per open file, so threads and several
// opens in one process count separately, and gone when the holder dies.
int lock_byte(int fd, off_t at, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int unlock_byte(int fd, off_t at) { return lock_byte(fd, at, F_UNLCK, false); }

// True while path still names the file open on fd.
bool still_linked(int fd, const std::string &path) {
    struct stat a {}, b {};
    if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With the guard held: removes the name when nobody uses the file and no
// opener is on its way to it. An opener holds its read lock on the opening
// byte from before it waits for the guard, so a last user leaves the name
// to it instead of pulling the file away (which made a busy opener retry
// until it gave up). The caller's own read locks become write locks, which
// only succeed when nobody else holds one.
bool remove_if_unused(int fd, const std::string &path) {
    if (lock_byte(fd, users_byte, F_WRLCK, false) != 0 ||
        lock_byte(fd, opening_byte, F_WRLCK, false) != 0 || !still_linked(fd, path))
        return false;
    unlink(path.c_str());
    return true;
}

int close_fd(int fd) {
    // A close interrupted by a signal has still closed the descriptor.
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// Maps want fresh bytes of fd (anonymous when fd < 0) and initialises
// them. A failed init leaves step as it was.
int map_fresh(const namedobj__region_kind &kind, int fd, size_t want, void *&base, int &step) {
    const int flags = fd < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED;
    void *p = mmap(nullptr, want, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) {
        step = namedobj__map_step;
        return errno;
    }
    if (kind.init) {
        if (int e = kind.init(p, want)) {
            munmap(p, want);
            return e;
        }
    }
    base = p;
    return 0;
}

int open_private(const namedobj__region_kind &kind, size_t want, namedobj__region &out,
                 int &step) {
    void *p = nullptr;
    if (int e = map_fresh(kind, -1, want, p, step)) return e;
    out.fd = -1;
    out.base = p;
    out.size = want;
    out.path.clear();
    return 0;
}

// With the guard held and no other user: empty the file, reserve its
// pages (so a full /dev/shm fails here and not as a later SIGBUS) and
// initialise it.
int rebuild(const namedobj__region_kind &kind, int fd, size_t want, void *&base, int &step) {
    if (ftruncate(fd, 0) != 0) return errno;
    if (int e = posix_fallocate(fd, 0, static_cast<off_t>(want))) return e;
    return map_fresh(kind, fd, want, base, step);
}

} // namespace

std::string namedobj__region_path(const char *prefix, const char *key) {
    std::string path = "/dev/shm/";
    path += prefix;
    path += key;
    return path;
}

int namedobj__region_open(const namedobj__region_kind &kind, const char *key, size_t want,
                          namedobj__region &out, bool &created, int &step, bool any_size,
                          bool *left) {
    step = namedobj__open_step;
    created = false;
    if (left) *left = false;
    const bool named = key && *key;
    if (want == 0 && !(any_size && named)) return EINVAL;
    if (!named) {
        created = true;
        return open_private(kind, want, out, step);
    }
    std::string path = namedobj__region_path(kind.prefix, key);
    // A closer may still remove the name between our open and our opening
    // lock; retry on the file that then takes its place. Every lost attempt
    // is another process's finished removal, so the bound only ends a loop
    // that could not otherwise end.
    for (int attempt = 0; attempt < 1024; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Waits only for a closer already removing the name.
        if (int e = lock_byte(fd, opening_byte, F_RDLCK, true)) {
            close_fd(fd);
            return e;
        }
        if (int e = lock_byte(fd, guard_byte, F_WRLCK, true)) {
            close_fd(fd);
            return e;
        }
        if (!still_linked(fd, path)) {
            close_fd(fd);
            continue;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            int e = errno;
            close_fd(fd);
            return e;
        }
        // /dev/shm is shared by every user of the machine: never adopt an
        // object someone else planted under our name. Another user's file
        // is EACCES; a pipe, socket or device is ENOTSUP (a link is ELOOP
        // and a directory EISDIR from the open).
        if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
            close_fd(fd);
            return S_ISREG(st.st_mode) ? EACCES : ENOTSUP;
        }
        void *base = nullptr;
        size_t size = want;
        int err = 0;
        const int alone = lock_byte(fd, users_byte, F_WRLCK, false);
        if (alone != 0 && alone != EAGAIN && alone != EACCES) {
            close_fd(fd);
            return alone;
        }
        if (alone == 0 && want == 0) {
            // Only an open was asked for, and nobody alive has the region.
            remove_if_unused(fd, path);
            close_fd(fd);
            return ENOENT;
        }
        if (alone == 0) {
            // Nobody alive uses it: whatever is there was left by processes
            // that died, and is rebuilt.
            err = rebuild(kind, fd, want, base, step);
            if (err) {
                remove_if_unused(fd, path); // half-made, it helps nobody
            } else {
                created = true;
                if (left) *left = st.st_size > 0;
            }
        } else {
            const auto real = static_cast<uint64_t>(st.st_size);
            const bool short_ok = any_size && real > 0;
            if ((real < want && !short_ok) || (kind.exact && real != want) || real > SIZE_MAX) {
                err = kind.exact ? EPROTO : EINVAL;
            } else {
                size = static_cast<size_t>(real);
                base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (base == MAP_FAILED) {
                    base = nullptr;
                    err = errno;
                    step = namedobj__map_step;
                } else if (kind.valid && !kind.valid(base, size)) {
                    munmap(base, size);
                    base = nullptr;
                    err = EPROTO;
                }
            }
        }
        if (!err) err = lock_byte(fd, users_byte, F_RDLCK, false);
        if (err) {
            if (base) munmap(base, size);
            close_fd(fd); // drops both locks
            return err;
        }
        unlock_byte(fd, guard_byte);
        unlock_byte(fd, opening_byte);
        out.fd = fd;
        out.base = base;
        out.size = size;
        out.path = std::move(path); // no allocation once the region is made
        step = 0;
        return 0;
    }
    return EAGAIN;
}

int namedobj__region_remove_unused(const char *prefix, const char *key) {
    if (!key || !*key) return -EINVAL;
    const std::string path = namedobj__region_path(prefix, key);
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        close_fd(fd);
        return S_ISREG(st.st_mode) ? -EACCES : -ENOTSUP;
    }
    int removed = 0;
    if (lock_byte(fd, guard_byte, F_WRLCK, true) == 0) removed = remove_if_unused(fd, path) ? 1 : 0;
    close_fd(fd);
    return removed;
}

int namedobj__region_remove_unused_numbered(const char *prefix, const char *stem) {
    if (!stem || !*stem) return -EINVAL;
    const std::string head = std::string(prefix) + stem;
    DIR *d = opendir("/dev/shm");
    if (!d) return -errno;
    std::vector<std::string> keys;
    while (const dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strncmp(n, head.c_str(), head.size()) != 0) continue;
        const char *num = n + head.size();
        if (!*num || strspn(num, "0123456789") != strlen(num)) continue;
        keys.push_back(n + strlen(prefix));
    }
    closedir(d);
    int removed = 0;
    for (const std::string &k : keys)
        if (namedobj__region_remove_unused(prefix, k.c_str()) == 1) ++removed;
    return removed;
}

int namedobj__region_in_use(const char *prefix, const char *key) {
    if (!key || !*key) return -EINVAL;
    const std::string path = namedobj__region_path(prefix, key);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    // A user's read lock on the users byte conflicts with a write lock.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = users_byte;
    fl.l_len = 1;
    int r;
    do r = fcntl(fd, F_OFD_GETLK, &fl);
    while (r != 0 && errno == EINTR);
    const int e = errno;
    close_fd(fd);
    if (r != 0) return -e;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

namespace {

constexpr off_t slot_base = 64; // past the bytes above

int slot_lock(int fd, uint32_t slot, int cmd, struct flock &fl) {
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot_base + static_cast<off_t>(slot);
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

} // namespace

int namedobj__region_hold(const namedobj__region &r, uint32_t slot) {
    if (r.fd < 0) return -EINVAL;
    struct flock fl {};
    const int e = slot_lock(r.fd, slot, F_OFD_SETLK, fl);
    if (e == EAGAIN || e == EACCES) return 1;
    return e ? -e : 0;
}

int namedobj__region_held(const namedobj__region &r, uint32_t slot) {
    if (r.fd < 0) return -EINVAL;
    struct flock fl {};
    if (const int e = slot_lock(r.fd, slot, F_OFD_GETLK, fl)) return -e;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

int namedobj__region_close(namedobj__region &r) {
    int err = 0;
    if (r.base && munmap(r.base, r.size) != 0) err = errno;
    r.base = nullptr;
    if (r.fd >= 0) {
        if (lock_byte(r.fd, guard_byte, F_WRLCK, true) == 0) remove_if_unused(r.fd, r.path);
        int e = close_fd(r.fd);
        if (!err) err = e;
        r.fd = -1;
    }
    return err;
}
