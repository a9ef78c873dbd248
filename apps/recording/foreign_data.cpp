// Signatures through libblkid (file systems, partition tables), then the
// containers and bytes no signature names.
#include "foreign_data.h"
#include "prog_log.h"

#include <blkid.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "filedev.h"
#include "overlay_dev.h"

namespace orvex_rec {

// True when a store can be created over the file and reports state 0. si is filled before the
// state is checked, so it may be written even when the answer is false.
bool holds_store(const std::string &path, smss_stor_info &si) {
    smss_dev_ctrl file{};
    file.seg_index_window_num = 4;
    file.cluster_info_cache_num = 4;
    if (filedev_open(&file, path.c_str(), 0, FILEDEV_READONLY) != 0) return false;
    bool found = false;
    {
        // The inner block ends the overlay's life before the file it was built on is closed.
        overlay_dev over(file, filedev_size(&file));
        smss_dev_ctrl ctrl = over.ctrl();
        // Finding no store is an answer here, not an error to show.
        orvex_log::held_lines probe;
        probe.drop();
        if (smss_dev *d = smss_create(&ctrl)) {
            smss_info_get(d, &si);
            found = si.state == 0;
            smss_destroy(d);
        }
    }
    filedev_close(&file);
    return found;
}

// Tries the signatures first, then the MP4 mark, then any non-zero byte, so the most telling
// answer wins. An empty string means that none of them matched.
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
            // libblkid returns -2 when the signatures contradict each other, and then there is no
            // single type to look up.
            found = "the signatures of more than one file system";
        }
        // The looked-up values belong to the probe, so found must be complete before it is freed.
        blkid_free_probe(pr);
        if (!found.empty()) return found;
    }
    // What no signature names: a container, or any byte of data.
    std::ifstream f(path, std::ios::binary);
    char head[12] = {};
    // The box type sits behind a four-byte size. A file under 12 bytes fails the read and goes on
    // to the byte scan.
    if (f.read(head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0) return "an MP4 file";
    if (const long at = first_data_byte(path, 1 << 20); at >= 0)
        return "data in its first MiB (a non-zero byte at offset " + std::to_string(at) + ")";
    return "";
}

long first_data_byte(const std::string &path, size_t bytes) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> head(bytes);
    f.read(head.data(), std::streamsize(head.size()));
    // Cut to what was read, so a file shorter than bytes is scanned only to its end.
    head.resize(size_t(f.gcount()));
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i] != 0) return long(i);
    return -1;
}

} // namespace orvex_rec
