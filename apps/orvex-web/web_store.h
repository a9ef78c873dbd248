// orvex-web's look at the store: the image opened read-only beside the
// recorder (which holds it with FILEDEV_EXCLUSIVE; a read-only open takes
// no claim), through an overlay so the repairs an open makes stay in
// memory. A view is opened per request and sees the store as the
// recorder's last flush left it; ask the recorder for its status first
// (bus_link::status) to have it flush.
//
// Reading a range, for any route:
//
//     auto v = store_view::open(cx.store_path(), err);   // null: 503 with err
//     v->frames("video", from, to, [&](const stored_frame &f) { ...; return true; }, err);
//
// frames() hands each stored frame whose start lies in [from, to) in the
// order it was written, its payload checked against its CRC; for a
// fragmented MP4 of the range, orvex_rec::export_range(v->dev(), ...)
// with on_segment writes nothing to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "overlay_dev.h"
#include "segvault.h"

namespace orvex_web {

struct stored_frame {
    uint32_t cid = 0;
    smss_seg_info seg{};          // the segment holding it (a pack holds several)
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    bool key = false;
    uint64_t start = 0, end = 0;  // ms, the frame's own
};

class store_view {
public:
    static std::unique_ptr<store_view> open(const std::string &path, std::string &err);
    ~store_view();
    store_view(const store_view &) = delete;
    store_view &operator=(const store_view &) = delete;

    smss_dev *dev() const { return dev_; }
    const smss_stor_info &info() const { return info_; }
    // Busy clusters by channel, each in write order.
    const std::map<std::string, std::vector<smss_cluster_info>> &channels() const { return by_channel_; }

    // Each frame of channel whose start lies in [from, to), in write
    // order; fn returns false to stop. Segments that cannot be read or
    // fail their CRC are counted in skipped and left out. 0, or a store
    // code with err.
    int32_t frames(const std::string &channel, uint64_t from, uint64_t to,
                   const std::function<bool(const stored_frame &)> &fn, std::string &err, uint32_t *skipped = nullptr);

private:
    store_view() = default;
    smss_dev_ctrl file_{};
    std::unique_ptr<orvex_rec::overlay_dev> overlay_;
    smss_dev_ctrl ctrl_{};
    smss_dev *dev_ = nullptr;
    smss_stor_info info_{};
    std::map<std::string, std::vector<smss_cluster_info>> by_channel_;
};

} // namespace orvex_web
