// The store both paths record into: an image file on the file device
// (page cache, like the store benches; --durable adds O_DSYNC), one
// writer per channel rolling over full clusters, and the check that the
// store holds every frame once with its bytes.
#pragma once

#include <memory>
#include <string>

#include "filedev.h"
#include "path_frames.h"
#include "store_rec.h"

namespace path_bench {

constexpr uint32_t k_sector = 512, k_cluster = 4u << 20;

// Room for the corpus with a cluster to spare per channel.
uint64_t image_size(const corpus &c);
// A fresh image holding a formatted store.
void format_image(const std::string &path, uint64_t size);

class recorder_store {
public:
    recorder_store(const std::string &path, bool durable);
    ~recorder_store();
    recorder_store(const recorder_store &) = delete;
    recorder_store &operator=(const recorder_store &) = delete;
    // One frame as a segment. 0 or the store's code, with err set.
    int32_t write(uint32_t channel, const uint8_t *data, uint32_t len, uint64_t start, uint64_t end, bool key,
                  std::string &err);
    // Seals the open clusters and closes the store. 0 or a store code.
    int32_t close();

private:
    smss_dev_ctrl ctrl_{};
    smss_dev *dev_ = nullptr;
    std::unique_ptr<orvex_rec::channel_writer> writers_[2];
};

// "" when the image holds every frame of c once, in order, with its bytes
// and times; else what differs.
std::string verify(const std::string &path, const corpus &c);

} // namespace path_bench
