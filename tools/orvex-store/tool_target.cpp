// What keeps format off a target: a mount or another holder of the
// device (what it holds besides a store: foreign_data, apps/recording).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tool.h"

namespace orvex_tool {

namespace {

// Mount points in mountinfo escape blanks and backslashes as octal.
std::string unescape_mount(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            o += char(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            o += s[i];
        }
    }
    return o;
}

// The mount point of a device number, or "".
std::string mount_point_of(dev_t rdev) {
    std::ifstream f("/proc/self/mountinfo");
    const std::string id = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream w(line);
        std::string mount_id, parent, devno, root, point;
        if (!(w >> mount_id >> parent >> devno >> root >> point)) continue;
        if (devno == id) return unescape_mount(point);
    }
    return "";
}

} // namespace

std::string target_in_use(const std::string &path, const struct stat &st) {
    if (!S_ISBLK(st.st_mode)) return "";
    std::string at = mount_point_of(st.st_rdev);
    if (!at.empty()) return "mounted on " + at;
    // The kernel refuses an exclusive open of a device a file system, a
    // swap area or a device mapper holds (a mounted partition included).
    int fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? "in use (mounted, a swap area or held by another device)" : "";
    close(fd);
    return "";
}

} // namespace orvex_tool
