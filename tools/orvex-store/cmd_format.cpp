// format: a new store on an image file or block device.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "basekit.h"
#include "filedev.h"
#include "store_rec.h"
#include "tool.h"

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

} // namespace

int cmd_format(int argc, char **argv) {
    args a(argc, argv, {"--size", "--cluster-size", "--sector-size"}, {"--erase", "--force", "--verbose", "-v"});
    store_logging(a);
    if (a.positional().size() != 1) fail(exit_usage, "format takes one IMAGE");
    const std::string path = a.positional()[0];
    const uint64_t sector = parse_size("--sector-size", a.opt("--sector-size", "512"));
    uint64_t size = a.has("--size") ? parse_size("--size", a.opt("--size")) : 0;
    struct stat st {};
    // Must be learned before filedev_open, which may create the file: it decides whether guard may
    // remove the file later.
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && size == 0) fail(exit_usage, path + " does not exist: give --size to create it");
    if (exists && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        fail(exit_no_image, path + ": not an image file or block device");

    smss_dev_ctrl ctrl{};
    int32_t r = filedev_open(&ctrl, path.c_str(), size, FILEDEV_CREATE);
    if (r == -ENOSPC) fail(exit_failed, path + " is smaller than --size and cannot grow");
    if (r != 0) fail(exit_no_image, path + ": " + std::strerror(-r));
    // An image this command created is removed again when formatting fails.
    struct closer {
        smss_dev_ctrl *c;
        std::string created;
        smss_dev *d = nullptr;
        bool done = false;
        // The store goes before the device under it, and the file is removed last. created is
        // empty for an image that was there before, so such an image stays.
        ~closer() {
            if (d) smss_destroy(d);
            filedev_close(c);
            if (!done && !created.empty()) std::remove(created.c_str());
        }
    } guard{&ctrl, exists ? std::string() : path};
    // Without --size the value was 0 until now; the cluster choice and count need the device's own
    // size.
    size = filedev_size(&ctrl);
    const uint64_t cluster =
        a.has("--cluster-size") ? parse_size("--cluster-size", a.opt("--cluster-size")) : pick_cluster(size, sector);
    // A zero sector gives 1 MiB from pick_cluster and is refused here before the modulo could
    // divide by it. The upper bounds let both sizes be cast to uint32_t below.
    if (sector == 0 || sector > UINT32_MAX || cluster == 0 || cluster > UINT32_MAX || cluster % sector)
        fail(exit_usage, "the cluster size must be a multiple of the sector size, both below 4 GiB");
    const uint64_t n = size / cluster;
    if (n < 3) fail(exit_usage, "the image holds " + std::to_string(n) + " clusters of " + std::to_string(cluster) +
                                    " bytes; a store needs at least 3");
    // The same rule as in pick_cluster, needed for a --cluster-size given by hand: 1 MiB holds
    // 2048 sectors of 512 bytes, so it can index at most 2048 clusters, 2 GiB.
    if (n * sector > cluster)
        fail(exit_usage, "a cluster of " + std::to_string(cluster) + " bytes cannot index " + std::to_string(n) +
                             " clusters of sector " + std::to_string(sector) + ": use --cluster-size " +
                             std::to_string(pick_cluster(size, sector)) + " or more");

    // Formatting a fresh image is expected to find nothing there.
    printf_ex_set_level("lib.orvex.segvault", 0);
    guard.d = smss_create(&ctrl);
    // Sets logging from the options again, since the level was lowered for smss_create.
    store_logging(a);
    if (!guard.d) fail(exit_failed, "out of memory");
    smss_stor_info si{};
    smss_info_get(guard.d, &si);
    if (si.state == 0 && !a.flag("--force"))
        fail(exit_failed, path + " already holds a store (" + std::to_string(si.total_cluster_num) + " clusters, " +
                              std::to_string(si.total_data_size) + " payload bytes): add --force to replace it");
    smss_format_param p{uint32_t(sector), uint32_t(cluster), size, a.flag("--erase") ? 1 : 0};
    r = smss_format(guard.d, &p);
    if (r != 0) fail(exit_failed, "format failed: " + orvex_rec::store_err(r));
    smss_info_get(guard.d, &si);
    // Set only once smss_format has succeeded; until then guard removes a newly created file.
    guard.done = true;
    std::printf("formatted %s: %" PRIu64 " bytes, %u clusters of %u bytes (%u for data), sector %u\n", path.c_str(),
                si.total_stor_size, si.total_cluster_num, si.cluster_size, si.free_cluster_num, si.sector_size);
    return exit_ok;
}

} // namespace orvex_tool
