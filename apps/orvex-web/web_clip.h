// GET /api/clip.mp4: a range of a channel as a progressive MP4, moov
// first, planned from the store (export_range into a plan: the head and
// where each sample's bytes lie) and sent from the segments, its length
// known before the first byte, any byte range on request. Plans are kept
// a while, so the Range requests of one player get the same file.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "store_export.h"

namespace orvex_web {

struct clip_plan {
    orvex_rec::mp4_plan mp4;
    std::string etag;
    uint32_t video_samples = 0, audio_samples = 0;
};

class clip_cache {
public:
    std::shared_ptr<const clip_plan> find(const std::string &key);
    void keep(const std::string &key, std::shared_ptr<const clip_plan> p);

    static constexpr size_t k_plans = 8;
    static constexpr std::chrono::seconds k_idle{120};

private:
    struct entry {
        std::string key;
        std::shared_ptr<const clip_plan> plan;
        std::chrono::steady_clock::time_point used;
    };
    std::mutex mu_;
    std::list<entry> entries_; // most recently used first
};

// The bytes [offset, offset + n) of a planned file into out (at most n;
// stops at a sample's end when the buffer would pass max), from dev's
// segments; false when a segment no longer holds what was planned.
class clip_reader {
public:
    clip_reader(std::shared_ptr<const clip_plan> plan, smss_dev *dev) : plan_(std::move(plan)), dev_(dev) {}
    ~clip_reader();
    clip_reader(const clip_reader &) = delete;
    clip_reader &operator=(const clip_reader &) = delete;
    bool read(uint64_t offset, uint64_t n, size_t max, std::vector<uint8_t> &out);

private:
    smss_cluster_hdl *reader(uint32_t cid);
    std::shared_ptr<const clip_plan> plan_;
    smss_dev *dev_;
    std::vector<std::pair<uint32_t, smss_cluster_hdl *>> open_;
    std::vector<uint8_t> payload_, sample_;
    bool have_ = false; // payload_ holds segment sid_ of cluster cid_
    uint32_t cid_ = 0, sid_ = 0;
};

// The answer's body: the planned file, made from the segments of the
// store at path (opened at the first media byte) as the server sends it.
void set_clip_content(httplib::Response &rs, std::shared_ptr<const clip_plan> plan, const std::string &path);

} // namespace orvex_web
