// How much of the recorder's store holds media: a 64 MiB store fed
// 1 Mbit/s of video and audio (a virtual clock, frames written as fast as
// the device takes them, in time order) until no cluster is left, the
// recorder's flush each second of media. Three forms in one run: frames
// gathered into packs (ours: at most 500 ms of media, the recorder's clock
// bound of 500 ms), one segment per frame with the flush (the form before
// packs), and one segment per frame sealing every writer each second (the
// form before the flush). Prints the share of the data area the clusters
// took and the share in media, the time a frame waits before it is in the
// store, then the speed of exporting a store of the demo streams in both
// segment forms. Exits 1 when packs leave less than 90 % of the area media.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "basekit.h"
#include "es_split.h"
#include "filedev.h"
#include "store_export.h"
#include "store_rec.h"

#ifndef FILL_BENCH_DATA
#define FILL_BENCH_DATA "."
#endif

using namespace orvex_rec;

namespace {

constexpr uint64_t k_store = 64ull << 20;
constexpr uint32_t k_sector = 512;
constexpr uint32_t k_pack_ms = 500;

enum class form { packs, flush, seal };

struct result {
    uint64_t media = 0, used = 0, area = 0, seconds = 0, frames = 0, segments = 0;
    double wait_sum = 0;
    uint64_t wait_max = 0;
    double fill() const { return area ? double(media) / double(area) : 0; }
    double use() const { return area ? double(used) / double(area) : 0; }
    double wait_mean() const { return frames ? wait_sum / double(frames) : 0; }
};

struct store {
    smss_dev_ctrl ctrl{};
    smss_dev *dev = nullptr;
    smss_stor_info si{};
    bool open(const std::string &path) {
        std::remove(path.c_str());
        ctrl.seg_cache_num = 16;
        ctrl.seg_index_window_num = 64;
        ctrl.cluster_info_cache_num = 64;
        if (filedev_open(&ctrl, path.c_str(), k_store, FILEDEV_CREATE) != 0) return false;
        dev = smss_create(&ctrl);
        const uint64_t cluster = store_fit_cluster(k_store, k_sector, 64u << 10, 16u << 20);
        smss_format_param fp{k_sector, uint32_t(cluster), k_store, 0};
        return dev && smss_format(dev, &fp) == 0 && smss_info_get(dev, &si) == 0;
    }
    ~store() {
        if (dev) smss_destroy(dev);
        filedev_close(&ctrl);
    }
};

// A frame of the synthetic 1 Mbit/s stream.
struct event {
    uint64_t at;
    int ch;
    uint32_t len;
    bool key;
};

// One second of media from s: 25 pictures (a key picture four times the
// others) and 43 AAC frames of 160 bytes, in time order.
std::vector<event> second_of(uint64_t s) {
    const uint32_t audio_len = 160, audio_per_s = 43;
    const uint64_t video_bytes_s = 1000000 / 8 - audio_len * audio_per_s;
    const uint32_t small = uint32_t(video_bytes_s / 28), key = 4 * small;
    std::vector<event> v;
    for (uint32_t i = 0; i < 25; ++i) v.push_back({s * 1000 + i * 40, 0, i == 0 ? key : small, i == 0});
    for (uint32_t i = 0; i < audio_per_s; ++i) v.push_back({s * 1000 + i * 1000 / audio_per_s, 1, audio_len, true});
    std::stable_sort(v.begin(), v.end(), [](const event &a, const event &b) { return a.at < b.at; });
    return v;
}

result fill(const std::string &path, form f) {
    result res;
    store st;
    if (!st.open(path)) return res;
    res.area = uint64_t(st.si.total_cluster_num - 2) * st.si.cluster_size;
    {
        channel_writer w0(st.dev, {"video", data_h264}), w1(st.dev, {"audio", data_aac});
        channel_writer *w[2] = {&w0, &w1};
        if (f == form::packs)
            for (channel_writer *x : w) x->set_packing(pack_bounds{pack_bytes_default, k_pack_ms});
        std::vector<uint8_t> bytes(64u << 10, 0x5a);
        std::vector<event> sent[2]; // by seq
        uint32_t stored[2] = {0, 0}; // frames before it are in the store
        uint64_t since[2] = {0, 0};
        // The frames written by now: their media and how long they waited.
        auto settle = [&](int c, uint64_t now) {
            uint32_t session = 0, seq = 0;
            if (!w[c]->take_written(session, seq)) return;
            for (; stored[c] <= seq; ++stored[c]) {
                const event &e = sent[c][stored[c]];
                const uint64_t waited = now - e.at;
                res.media += e.len;
                res.wait_sum += double(waited);
                res.wait_max = std::max(res.wait_max, waited);
                res.frames++;
            }
        };
        std::string err;
        bool full = false;
        uint64_t s = 0;
        for (; !full; ++s) {
            for (const event &e : second_of(s)) {
                // The recorder's clock bound on a waiting pack.
                for (int c = 0; c < 2 && !full; ++c)
                    if (w[c]->pending() && e.at - since[c] >= k_pack_ms) {
                        full = w[c]->write_pack(err) != 0;
                        settle(c, since[c] + k_pack_ms);
                    }
                if (full) break;
                const uint32_t waiting = w[e.ch]->pending();
                const uint32_t seq = uint32_t(sent[e.ch].size());
                sent[e.ch].push_back(e);
                full = w[e.ch]->write(bytes.data(), e.len, e.at, e.at + (e.ch ? 23 : 40), e.key, err, seq, 1) != 0;
                settle(e.ch, e.at);
                if (full) break;
                const uint32_t now = w[e.ch]->pending();
                if (now && (waiting == 0 || now <= waiting)) since[e.ch] = e.at;
            }
            const uint64_t tick = (s + 1) * 1000;
            for (int c = 0; c < 2 && !full; ++c) {
                full = (f == form::seal ? w[c]->close() : w[c]->flush()) != 0;
                settle(c, tick);
            }
        }
        res.seconds = s;
    }
    std::vector<smss_cluster_info> all;
    std::string err;
    if (list_clusters(st.dev, all, err))
        for (const smss_cluster_info &c : all) {
            res.used += st.si.cluster_size - c.free_sz;
            res.segments += c.seg_cnt;
        }
    std::remove(path.c_str());
    return res;
}

// Export of a store holding the demo streams again and again (loops of
// 5 s), one form or the other: the best of three whole-range exports, in
// MB/s of media.
struct export_speed {
    double mb_s = 0;
    uint64_t bytes = 0;
    uint32_t samples = 0;
};

export_speed export_of(const std::string &path, const std::string &mp4, bool packs, uint32_t loops) {
    export_speed out;
    es_stream in[2];
    std::string err;
    const std::string data = FILL_BENCH_DATA;
    auto read = [](const std::string &file, std::vector<uint8_t> &b) {
        FILE *f = std::fopen(file.c_str(), "rb");
        if (!f) return false;
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
        return !b.empty();
    };
    if (!read(data + "/demo.h264", in[0].bytes) || !read(data + "/demo.aac", in[1].bytes) ||
        !split_h264(in[0], 0, 40000, err) || !split_adts(in[1], 0, err))
        return out;
    {
        store st;
        if (!st.open(path)) return out;
        {
            channel_writer w0(st.dev, {"video", data_h264}), w1(st.dev, {"audio", data_aac});
            channel_writer *w[2] = {&w0, &w1};
            if (packs)
                for (channel_writer *x : w) x->set_packing(pack_bounds{pack_bytes_default, k_pack_ms});
            const std::vector<unit_ref> order = interleave(in);
            for (uint32_t k = 0; k < loops; ++k) {
                const uint64_t shift = uint64_t(k) * 6000;
                for (const unit_ref &o : order) {
                    const es_unit &u = in[o.ch].units[o.index];
                    if (w[o.ch]->write(in[o.ch].bytes.data() + u.offset, u.len, u.start + shift, u.end + shift, u.key,
                                       err) != 0)
                        return out;
                }
            }
        }
        for (int pass = 0; pass < 3; ++pass) {
            export_request req;
            req.out = mp4;
            export_result r;
            std::remove(mp4.c_str());
            const auto t0 = std::chrono::steady_clock::now();
            if (export_range(st.dev, req, r, err) != 0) {
                std::fprintf(stderr, "fill_bench: export: %s\n", err.c_str());
                return export_speed{};
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            out.bytes = r.bytes;
            out.samples = r.video_samples + r.audio_samples;
            out.mb_s = std::max(out.mb_s, double(r.bytes) / 1e6 / s);
        }
    }
    std::remove(mp4.c_str());
    std::remove(path.c_str());
    return out;
}

void print(const char *name, const result &r) {
    std::printf("%-28s %5.1f %% of the data area used, %5.1f %% in media, %4" PRIu64 " s held, %7" PRIu64
                " segments for %7" PRIu64 " frames, a frame waits %5.1f ms (at most %" PRIu64 ")\n",
                name, 100 * r.use(), 100 * r.fill(), r.seconds, r.segments, r.frames, r.wait_mean(), r.wait_max);
}

} // namespace

int main(int argc, char **argv) {
    printf_ex_set_level("lib.orvex.segvault", 0); // a blank image and a full store are what this makes
    printf_ex_set_level("lib.orvex.boxfile", 0);
    std::string dir = argc > 2 && std::string(argv[1]) == "--dir" ? argv[2] : "/tmp";
    const std::string path = dir + "/fill_bench_" + std::to_string(getpid()) + ".img";
    const result packs = fill(path, form::packs), flush = fill(path, form::flush), seal = fill(path, form::seal);
    if (!packs.area || !flush.area || !seal.area) {
        std::fprintf(stderr, "fill_bench: the store cannot be made in %s\n", dir.c_str());
        return 2;
    }
    std::printf("64 MiB store, 1 Mbit/s (video 25/s, audio 43/s of 160 bytes), a flush every second of media\n");
    print("packs of 500 ms (ours):", packs);
    print("a segment per frame, flush:", flush);
    print("a segment per frame, seal:", seal);
    std::printf("ratio packs/segment per frame: %.2fx the media held\n", packs.fill() / flush.fill());
    const std::string mp4 = dir + "/fill_bench_" + std::to_string(getpid()) + ".mp4";
    const export_speed xp = export_of(path, mp4, true, 40), xs = export_of(path, mp4, false, 40);
    if (xp.samples && xs.samples)
        std::printf("export of 200 s of the demo streams (%" PRIu64 " bytes, %u samples): packs %.1f MB/s, a segment "
                    "per frame %.1f MB/s, ratio %.2fx\n",
                    xp.bytes, xp.samples, xp.mb_s, xs.mb_s, xp.mb_s / xs.mb_s);
    else
        std::printf("export: the demo streams in %s cannot be exported\n", FILL_BENCH_DATA);
    if (xp.samples != xs.samples) {
        std::fprintf(stderr, "fill_bench: the forms export %u and %u samples\n", xp.samples, xs.samples);
        return 1;
    }
    return packs.fill() >= 0.90 ? 0 : 1;
}
