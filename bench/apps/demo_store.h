// A store image holding the demo's streams k times over, one after the
// other (a minute for k = 12), for the benchmarks of what is read from it.
#pragma once

#include <cstdio>
#include <string>

#include "es_split.h"
#include "filedev.h"
#include "store_rec.h"

namespace benchstore {

constexpr uint64_t k_t0 = 1766400000000;

// With loops of 0 or less the result is true and the store is formatted but empty. After a failed
// write the partial image stays on disk.
inline bool write_demo_store(const std::string &img, int loops) {
    using namespace orvex_rec;
    es_stream s[2];
    std::string err;
    if (!read_file(ORVEX_DEMO_DATA "/demo.h264", s[0].bytes, err) || !read_file(ORVEX_DEMO_DATA "/demo.aac", s[1].bytes, err))
        return false;
    std::remove(img.c_str());
    smss_dev_ctrl ctrl{};
    ctrl.seg_index_window_num = 64;
    ctrl.cluster_info_cache_num = 64;
    if (filedev_open(&ctrl, img.c_str(), 64ull << 20, FILEDEV_CREATE) != 0) return false;
    smss_dev *dev = smss_create(&ctrl);
    smss_format_param fp{512, uint32_t(store_fit_cluster(64ull << 20, 512, 64u << 10, 16u << 20)), 64ull << 20, 0};
    bool ok = dev && smss_format(dev, &fp) == 0;
    {
        // The inner block ends both writers before the device they were made on is destroyed.
        channel_writer w[2] = {channel_writer(dev, {"video", data_h264}), channel_writer(dev, {"audio", data_aac})};
        for (int k = 0; ok && k < loops; ++k) {
            // Pass k starts k * 5000 ms after k_t0: the twelfth (k = 11) at k_t0 + 55000.
            const uint64_t base = k_t0 + uint64_t(k) * 5000;
            // Split anew each pass, so the units carry that pass's store times and are written
            // unshifted.
            ok = split_h264(s[0], base, 40000, err) && split_adts(s[1], base, err);
            for (const unit_ref &u : interleave(s)) {
                const es_unit &e = s[u.ch].units[u.index];
                // Testing ok here stops a pass whose split failed before anything of it is
                // written.
                if (!ok || w[u.ch].write(s[u.ch].bytes.data() + e.offset, e.len, e.start, e.end, e.key, err) != 0) {
                    ok = false;
                    break;
                }
            }
        }
    }
    if (dev) smss_destroy(dev);
    filedev_close(&ctrl);
    return ok;
}

} // namespace benchstore
