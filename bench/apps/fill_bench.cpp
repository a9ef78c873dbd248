// How full the recorder's clusters get: a 64 MiB store fed 1 Mbit/s of
// video and audio (a virtual clock, frames written as fast as the device
// takes them) until no cluster is left, with the recorder's periodic action
// each second of media: a flush that leaves the cluster open (ours) next to
// sealing every writer (the baseline it replaced). Prints the share of the
// data area the clusters took (media and the store's records of each
// segment) and the share in media for both, and their ratio; exits 1 when
// the flush leaves more than a tenth of the area unused.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "basekit.h"
#include "filedev.h"
#include "store_rec.h"

using namespace orvex_rec;

namespace {

constexpr uint64_t k_store = 64ull << 20;
constexpr uint32_t k_sector = 512;

struct result {
    uint64_t media = 0, used = 0, area = 0, seconds = 0;
    double fill() const { return area ? double(media) / double(area) : 0; }
    double use() const { return area ? double(used) / double(area) : 0; }
};

// Fills a fresh store on path; seal: the baseline's close at each tick.
result fill(const std::string &path, bool seal) {
    result res;
    std::remove(path.c_str());
    smss_dev_ctrl ctrl{};
    ctrl.seg_cache_num = 16;
    ctrl.seg_index_window_num = 64;
    ctrl.cluster_info_cache_num = 64;
    if (filedev_open(&ctrl, path.c_str(), k_store, FILEDEV_CREATE) != 0) return res;
    smss_dev *dev = smss_create(&ctrl);
    const uint64_t cluster = store_fit_cluster(k_store, k_sector, 64u << 10, 16u << 20);
    smss_format_param fp{k_sector, uint32_t(cluster), k_store, 0};
    if (!dev || smss_format(dev, &fp) != 0) {
        if (dev) smss_destroy(dev);
        filedev_close(&ctrl);
        return res;
    }
    smss_stor_info si{};
    smss_info_get(dev, &si);
    res.area = uint64_t(si.total_cluster_num - 2) * si.cluster_size;
    {
        channel_writer video(dev, {"video", data_h264}), audio(dev, {"audio", data_aac});
        // 1 Mbit/s: 25 pictures a second (a key picture each second, four
        // times the others) and 43 AAC frames of 160 bytes.
        const uint32_t audio_len = 160, audio_per_s = 43;
        const uint64_t video_bytes_s = 1000000 / 8 - audio_len * audio_per_s;
        const uint32_t small = uint32_t(video_bytes_s / 28), key = 4 * small;
        std::vector<uint8_t> bytes(key, 0x5a);
        std::string err;
        bool full = false;
        uint64_t t = 0; // ms of media
        for (uint64_t s = 0; !full; ++s) {
            for (uint32_t i = 0; i < 25 && !full; ++i) {
                const uint32_t len = i == 0 ? key : small;
                const uint64_t at = s * 1000 + i * 40;
                if (video.write(bytes.data(), len, at, at + 40, i == 0, err) != 0) full = true;
                else res.media += len;
            }
            for (uint32_t i = 0; i < audio_per_s && !full; ++i) {
                const uint64_t at = s * 1000 + i * 1000 / audio_per_s;
                if (audio.write(bytes.data(), audio_len, at, at + 23, false, err) != 0) full = true;
                else res.media += audio_len;
            }
            if (!full) {
                if (seal) {
                    video.close();
                    audio.close();
                } else {
                    video.flush();
                    audio.flush();
                }
            }
            t = s;
        }
        res.seconds = t;
    }
    // What the clusters took: media and the store's records of each segment.
    std::vector<smss_cluster_info> all;
    std::string err;
    if (list_clusters(dev, all, err))
        for (const smss_cluster_info &c : all) res.used += si.cluster_size - c.free_sz;
    smss_destroy(dev);
    filedev_close(&ctrl);
    std::remove(path.c_str());
    return res;
}

} // namespace

int main(int argc, char **argv) {
    printf_ex_set_level("lib.orvex.segvault", 0); // a blank image and a full store are what this makes
    std::string dir = argc > 2 && std::string(argv[1]) == "--dir" ? argv[2] : "/tmp";
    const std::string path = dir + "/fill_bench_" + std::to_string(getpid()) + ".img";
    const result ours = fill(path, false), base = fill(path, true);
    if (!ours.area || !base.area) {
        std::fprintf(stderr, "fill_bench: the store cannot be made in %s\n", dir.c_str());
        return 2;
    }
    std::printf("64 MiB store, 1 Mbit/s, a periodic action every second of media\n");
    std::printf("flush (cluster left open): %5.1f %% of the data area used, %5.1f %% in media, %" PRIu64 " s held\n",
                100 * ours.use(), 100 * ours.fill(), ours.seconds);
    std::printf("seal every writer:         %5.1f %% of the data area used, %5.1f %% in media, %" PRIu64 " s held\n",
                100 * base.use(), 100 * base.fill(), base.seconds);
    std::printf("ratio flush/seal: %.2fx the media held\n", ours.fill() / base.fill());
    return ours.use() >= 0.90 ? 0 : 1;
}
