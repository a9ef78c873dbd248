// A tmpfs of a given size for one test. The test process first moves into
// a mount namespace of its own (with a user namespace when it is not root),
// so the mount never shows outside it and goes away with the process
// whatever happens; the destructor unmounts and removes it anyway.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boxtest {

namespace detail {

inline bool write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// "" once the process has a private mount namespace, else why not.
inline std::string enter_mount_namespace() {
    static const std::string why = [] {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (uid == 0) {
            if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS) as a user: ") + std::strerror(errno);
            if (!write_text("/proc/self/setgroups", "deny") ||
                !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return std::string("mapping the user into its namespace: ") + std::strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

} // namespace detail

struct tmpfs {
    std::string dir;   // ends with '/'
    std::string error; // empty when mounted
    bool mounted = false;

    tmpfs(const std::string &path, uint64_t bytes) : dir(path + "/") {
        error = detail::enter_mount_namespace();
        if (!error.empty()) return;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "mkdir " + path + ": " + std::strerror(errno);
            return;
        }
        std::string opts = "size=" + std::to_string(bytes);
        if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            error = "mount -t tmpfs -o " + opts + " " + path + ": " + std::strerror(errno);
            rmdir(path.c_str());
            return;
        }
        mounted = true;
    }
    ~tmpfs() {
        std::string path = dir.substr(0, dir.size() - 1);
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
    tmpfs(const tmpfs &) = delete;
    tmpfs &operator=(const tmpfs &) = delete;

    // Fills the file system with one file, then gives back leave bytes of it.
    bool fill(uint64_t leave) const {
        std::string filler = dir + "filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        static const char zeros[65536] = {};
        uint64_t size = 0;
        for (;;) {
            ssize_t n = write(fd, zeros, sizeof zeros);
            if (n <= 0) break;
            size += static_cast<uint64_t>(n);
        }
        bool ok = errno == ENOSPC && ftruncate(fd, static_cast<off_t>(size > leave ? size - leave : 0)) == 0;
        close(fd);
        return ok;
    }
};

} // namespace boxtest
