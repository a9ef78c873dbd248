// format: a new store on an image file or block device.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "basekit.h"
#include "filedev.h"
#include "foreign_data.h"
#include "store_claim.h"
#include "prog_log.h"
#include "tool.h"
#include "cli_json.h"

namespace orvex_tool {

namespace {

// The smallest power-of-two cluster from 1 MiB up whose boot cluster can
// index every cluster of the image (one sector each).
uint64_t pick_cluster(uint64_t total, uint64_t sector) {
    // With 64 GiB and 512-byte sectors, 1 MiB clusters would need a 32 MiB index, 2 MiB need 16
    // MiB, 4 MiB need 8 MiB, and 8 MiB need 4 MiB, which fits, so 8 MiB is the result. The loop
    // ends at 2 GiB even if the index does not fit; cmd_format tests the fit again.
    uint64_t c = 1 << 20;
    while (c < (1ull << 31) && (total / c) * sector > c) c <<= 1;
    return c;
}

// Bytes the file system of path (or of the directory it will be made in)
// can still give an unprivileged writer.
uint64_t free_bytes(const std::string &path) {
    std::string dir = path;
    struct statvfs vs {};
    if (statvfs(dir.c_str(), &vs) != 0) {
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (statvfs(dir.c_str(), &vs) != 0) return UINT64_MAX;
    }
    return uint64_t(vs.f_bavail) * vs.f_frsize;
}

} // namespace

int cmd_format(int argc, char **argv) {
    args a(argc, argv, {"--size", "--cluster-size", "--sector-size"}, {"--erase", "--force", "--verbose", "-v", "--json"});
    if (a.positional().size() != 1) fail(exit_usage, "format takes one IMAGE");
    const std::string path = a.positional()[0];
    const bool force = a.flag("--force");
    // A store another writer holds is refused before anything is looked at,
    // --force or not.
    if (smss_dev_ctrl probe{}; filedev_open(&probe, path.c_str(), 0, FILEDEV_READONLY | FILEDEV_EXCLUSIVE) == -EBUSY)
        fail(exit_no_image, orvex_rec::store_in_use(path));
    else
        filedev_close(&probe);
    const uint64_t sector = parse_size("--sector-size", a.opt("--sector-size", "512"));
    uint64_t size = a.has("--size") ? parse_size("--size", a.opt("--size")) : 0;
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) fail(exit_no_image, path + ": " + std::strerror(errno));
    if (!exists && size == 0) fail(exit_usage, path + " does not exist: give --size to create it");
    if (exists && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        fail(exit_no_image, path + ": not an image file or block device");

    // Nothing is written before the target is known to hold nothing of
    // value: not even the growth that --size asks for.
    if (exists) {
        const std::string busy = target_in_use(path, st);
        if (!busy.empty()) fail(exit_failed, path + " is " + busy + ": unmount it first");
        smss_stor_info old{};
        if (orvex_rec::holds_store(path, old)) {
            if (!force)
                fail(exit_failed, path + " already holds a store (" + std::to_string(old.total_cluster_num) +
                                      " clusters, " + std::to_string(old.total_data_size) +
                                      " payload bytes): add --force to replace it");
        } else if (const std::string what = orvex_rec::foreign_data(path); !what.empty()) {
            if (!force)
                fail(exit_failed, path + " holds " + what + ", not a store: add --force to overwrite it");
            std::fprintf(stderr, "orvex-store: overwriting %s on %s (--force)\n", what.c_str(), path.c_str());
        }
    }
    // A file gets its room now, not at the first write a full disk refuses.
    if (S_ISREG(st.st_mode) || !exists) {
        const uint64_t have = exists ? uint64_t(st.st_blocks) * 512 : 0;
        const uint64_t want = std::max<uint64_t>(size, exists ? uint64_t(st.st_size) : 0);
        const uint64_t avail = free_bytes(path);
        if (want > have && want - have > avail)
            fail(exit_failed, path + " needs " + std::to_string(want - have) + " more bytes than it has, and its "
                              "file system has " + std::to_string(avail) + " bytes free");
    }

    smss_dev_ctrl ctrl{};
    int32_t r = filedev_open(&ctrl, path.c_str(), size, FILEDEV_CREATE | FILEDEV_EXCLUSIVE);
    if (r == -EBUSY) fail(exit_no_image, orvex_rec::store_in_use(path));
    if (r == -ENOSPC) fail(exit_failed, path + " is smaller than --size and cannot grow");
    if (r != 0) fail(exit_no_image, path + ": " + std::strerror(-r));
    // An image this command created is removed again when formatting fails.
    struct closer {
        smss_dev_ctrl *c;
        std::string created;
        smss_dev *d = nullptr;
        bool done = false;
        ~closer() {
            if (d) smss_destroy(d);
            filedev_close(c);
            if (!done && !created.empty()) std::remove(created.c_str());
        }
    } guard{&ctrl, exists ? std::string() : path};
    size = filedev_size(&ctrl);
    const uint64_t cluster =
        a.has("--cluster-size") ? parse_size("--cluster-size", a.opt("--cluster-size")) : pick_cluster(size, sector);
    if (sector == 0 || sector > UINT32_MAX || cluster == 0 || cluster > UINT32_MAX || cluster % sector)
        fail(exit_usage, "the cluster size must be a multiple of the sector size, both below 4 GiB");
    const uint64_t n = size / cluster;
    if (n < 3) fail(exit_usage, "the image holds " + std::to_string(n) + " clusters of " + std::to_string(cluster) +
                                    " bytes; a store needs at least 3");
    if (n * sector > cluster)
        fail(exit_usage, "a cluster of " + std::to_string(cluster) + " bytes cannot index " + std::to_string(n) +
                             " clusters of sector " + std::to_string(sector) + ": use --cluster-size " +
                             std::to_string(pick_cluster(size, sector)) + " or more");
    if (!exists || S_ISREG(st.st_mode)) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        int e = fd < 0 ? errno : posix_fallocate(fd, 0, off_t(size));
        if (fd >= 0) close(fd);
        if (e == ENOSPC)
            fail(exit_failed, "no room for " + path + ": " + std::to_string(size) + " bytes asked, its file system has " +
                                  std::to_string(free_bytes(path)) + " bytes free");
        // A file system that cannot reserve (EOPNOTSUPP) still takes the writes.
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) fail(exit_failed, path + ": " + std::strerror(e));
    }

    // Formatting a fresh image is expected to find nothing there.
    {
        orvex_log::held_lines probe;
        probe.drop();
        guard.d = smss_create(&ctrl);
    }
    if (!guard.d) fail(exit_failed, "out of memory");
    smss_stor_info si{};
    smss_format_param p{uint32_t(sector), uint32_t(cluster), size, a.flag("--erase") ? 1 : 0};
    r = smss_format(guard.d, &p);
    if (r != 0) fail(exit_failed, "format failed: " + store_why(r, &ctrl));
    smss_info_get(guard.d, &si);
    guard.done = true;
    if (a.flag("--json")) {
        print_json(json{{"image", path},
                        {"store_bytes", si.total_stor_size},
                        {"clusters", si.total_cluster_num},
                        {"cluster_size", si.cluster_size},
                        {"data_clusters", si.free_cluster_num},
                        {"sector_size", si.sector_size}});
        return exit_ok;
    }
    std::printf("formatted %s: %" PRIu64 " bytes, %u clusters of %u bytes (%u for data), sector %u\n", path.c_str(),
                si.total_stor_size, si.total_cluster_num, si.cluster_size, si.free_cluster_num,
                si.sector_size);
    return exit_ok;
}

} // namespace orvex_tool
