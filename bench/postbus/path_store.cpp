/*
 * Keeps the corpus as segments in a store on an image file and proves afterwards that it is all
 * there. An image is sized by image_size and made by format_image; recorder_store then writes each
 * channel through its own writer, and verify reopens the image read-only to compare it with the
 * corpus. The recorder_store has to be closed before verify reads the image.
 */
#include "path_store.h"

#include <cstring>
#include <stdexcept>

#include "basekit.h"

namespace path_bench {

namespace {

// Indexed by channel number; the writers record under these names and verify looks clusters up by
// them.
const char *const k_names[2] = {"video", "audio"};

[[noreturn]] void store_fail(const std::string &what, int32_t code) {
    throw std::runtime_error(what + ": " + orvex_rec::store_err(code));
}

// On success the caller owns both halves and ends them in this order: smss_destroy, then
// filedev_close on the same ctrl. On failure it throws with nothing left open.
smss_dev *open_store(smss_dev_ctrl &ctrl, const std::string &path, uint64_t size, uint32_t flags) {
    ctrl = smss_dev_ctrl{};
    ctrl.seg_index_window_num = 64;
    ctrl.cluster_info_cache_num = 64;
    const int32_t r = filedev_open(&ctrl, path.c_str(), size, flags);
    if (r != 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(-r));
    smss_dev *dev = smss_create(&ctrl);
    if (!dev) {
        filedev_close(&ctrl);
        throw std::runtime_error("no store on " + path);
    }
    return dev;
}

} // namespace

uint64_t image_size(const corpus &c) {
    uint64_t per[2] = {0, 0};
    // A segment costs its meta sector and its payload in whole sectors.
    for (const frame &f : c.frames) per[f.channel] += k_sector + (uint64_t(f.len) + k_sector - 1) / k_sector * k_sector;
    uint64_t clusters = 2 + 2; // the store's own, and one spare
    // A tenth more than the payload needs, and 2 clusters for what the division cuts off: 95
    // clusters of segments give 104 + 2 = 106.
    for (uint64_t b : per) clusters += b * 11 / 10 / k_cluster + 2;
    return clusters * k_cluster;
}

void format_image(const std::string &path, uint64_t size) {
    std::remove(path.c_str());
    smss_dev_ctrl ctrl{};
    const int32_t r = filedev_open(&ctrl, path.c_str(), size, FILEDEV_CREATE);
    if (r != 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(-r));
    // A fresh image holds no store: its complaint is expected.
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *dev = smss_create(&ctrl);
    printf_ex_set_level("lib.orvex.segvault", 6);
    smss_format_param p{k_sector, k_cluster, size, 0};
    // The result is kept until the store and the file are closed, because store_fail throws.
    const int32_t f = dev ? smss_format(dev, &p) : smss_err_fail;
    if (dev) smss_destroy(dev);
    filedev_close(&ctrl);
    if (f != 0) store_fail("format of " + path, f);
}

// open_store fills ctrl_ while dev_ is being initialised, so ctrl_ must be declared before dev_.
recorder_store::recorder_store(const std::string &path, bool durable)
    : dev_(open_store(ctrl_, path, 0, durable ? FILEDEV_DURABLE : 0)) {
    writers_[ch_video] = std::make_unique<orvex_rec::channel_writer>(
        dev_, orvex_rec::channel{k_names[ch_video], orvex_rec::data_h264});
    writers_[ch_audio] = std::make_unique<orvex_rec::channel_writer>(
        dev_, orvex_rec::channel{k_names[ch_audio], orvex_rec::data_aac});
}

recorder_store::~recorder_store() { close(); }

// Returns 0 or the store's code with err set; after close() every channel is refused.
int32_t recorder_store::write(uint32_t channel, const uint8_t *data, uint32_t len, uint64_t start, uint64_t end,
                              bool key, std::string &err) {
    if (channel > ch_audio || !dev_) {
        err = "no channel " + std::to_string(channel);
        return smss_err_fail;
    }
    return writers_[channel]->write(data, len, start, end, key, err);
}

// Writers go first because they work on dev_, then the store, then its file. A failure does not
// stop the later steps, it only turns the result into smss_err_write_fail. A second call finds
// dev_ null and returns 0, so the destructor may follow an explicit close.
int32_t recorder_store::close() {
    if (!dev_) return 0;
    int32_t r = 0;
    for (auto &w : writers_)
        if (w && w->close() != 0) r = smss_err_write_fail;
    for (auto &w : writers_) w.reset();
    smss_destroy(dev_);
    dev_ = nullptr;
    if (filedev_close(&ctrl_) != 0 && r == 0) r = smss_err_write_fail;
    return r;
}

std::string verify(const std::string &path, const corpus &c) {
    smss_dev_ctrl ctrl;
    smss_dev *dev = open_store(ctrl, path, 0, FILEDEV_READONLY);
    std::string err, out;
    std::vector<smss_cluster_info> all;
    if (!orvex_rec::list_clusters(dev, all, err)) out = err;
    auto by = orvex_rec::clusters_by_channel(all);
    std::vector<const frame *> want[2];
    for (const frame &f : c.frames) want[f.channel].push_back(&f);
    std::vector<uint8_t> bytes;
    for (uint32_t ch = 0; ch < 2 && out.empty(); ++ch) {
        // Runs on across the channel's clusters: the nth segment must be the nth frame, so a lost,
        // repeated or swapped one shows up as a difference.
        size_t n = 0;
        for (const auto &ci : by[k_names[ch]]) {
            std::vector<smss_seg_info> segs;
            if (int32_t r = orvex_rec::list_segments(dev, ci.phy_id, segs); r != 0) {
                out = "cluster " + std::to_string(ci.phy_id) + ": " + orvex_rec::store_err(r);
                break;
            }
            smss_cluster_hdl *rd = smss_cluster_open(dev, ci.phy_id, 'r');
            for (const smss_seg_info &s : segs) {
                if (n >= want[ch].size()) {
                    out = std::string(k_names[ch]) + ": more segments than frames";
                    break;
                }
                const frame &f = *want[ch][n++];
                // The length is compared before the bytes, so memcmp stays inside what was read. A
                // cluster that did not open is reported here as a differing frame.
                if (!rd || orvex_rec::read_payload(dev, rd, s, bytes) != 0 || s.start_time != f.start ||
                    s.end_time != f.end || bytes.size() != f.len || std::memcmp(bytes.data(), c.data(f), f.len) != 0) {
                    out = std::string(k_names[ch]) + " frame " + std::to_string(f.seq) + " differs";
                    break;
                }
            }
            // The breaks above leave only the segment loop, so the reader is closed on a mismatch
            // too.
            if (rd) smss_cluster_close(dev, rd);
            if (!out.empty()) break;
        }
        if (out.empty() && n != want[ch].size())
            out = std::string(k_names[ch]) + ": " + std::to_string(n) + " of " + std::to_string(want[ch].size()) +
                  " frames stored";
    }
    smss_destroy(dev);
    filedev_close(&ctrl);
    return out;
}

} // namespace path_bench
