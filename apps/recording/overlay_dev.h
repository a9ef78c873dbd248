// A device that keeps every write in memory over a read-only one: opening
// a store repairs and seals clusters, and a tool that only looks must not
// change the image it looks at.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "segvault.h"

namespace orvex_rec {

class overlay_dev {
public:
    // inner: a filled control record (callbacks and dev_ctx) of size bytes.
    overlay_dev(const smss_dev_ctrl &inner, uint64_t size);
    // The control record to hand to smss_create; cache fields from inner.
    smss_dev_ctrl ctrl();
    size_t pages_written() const { return pages_.size(); }

private:
    static constexpr uint64_t k_page = 4096;
    using page = std::array<uint8_t, k_page>;
    static int32_t write_cb(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, const void *buf);
    static uint32_t read_cb(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, void *buf);
    static void *malloc_cb(smss_dev_ctrl *ctrl, uint32_t size);
    static void free_cb(smss_dev_ctrl *ctrl, void *ptr);
    page &page_at(uint64_t index);

    smss_dev_ctrl inner_;
    uint64_t size_;
    std::map<uint64_t, page> pages_;
};

} // namespace orvex_rec
