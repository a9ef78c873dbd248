// What a format target already holds: a mount, a file system or
// partition table, a container, or any data at all. format refuses to
// overwrite what it does not recognise as a store.
#include <blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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

std::string foreign_data(const std::string &path) {
    std::string found;
    if (blkid_probe pr = blkid_new_probe_from_filename(path.c_str())) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
        blkid_probe_enable_partitions(pr, 1);
        const int r = blkid_do_safeprobe(pr);
        const char *v = nullptr;
        if (r == 0 && blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) {
            found = std::string("a file system (") + v;
            const char *label = nullptr;
            if (blkid_probe_lookup_value(pr, "LABEL", &label, nullptr) == 0 && label && *label)
                found += ", label \"" + std::string(label) + "\"";
            found += ")";
        } else if (r == 0 && blkid_probe_lookup_value(pr, "PTTYPE", &v, nullptr) == 0 && v) {
            found = std::string("a partition table (") + v + ")";
        } else if (r == -2) {
            found = "the signatures of more than one file system";
        }
        blkid_free_probe(pr);
        if (!found.empty()) return found;
    }
    // What no signature names: a container, or any byte of data.
    std::ifstream f(path, std::ios::binary);
    std::vector<char> head(1 << 20);
    f.read(head.data(), std::streamsize(head.size()));
    head.resize(size_t(f.gcount()));
    if (head.size() >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return "an MP4 file";
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i] != 0) return "data in its first MiB (a non-zero byte at offset " + std::to_string(i) + ")";
    return "";
}

} // namespace orvex_tool
