/*
 * Layers written data over an inner device without ever calling its write callback. A write copies
 * the touched 4096-byte pages into a map and changes them there; a read takes the inner bytes
 * first and then lays the stored pages over them. Pages stay until the object goes, so memory
 * grows with the area written.
 */
#include "overlay_dev.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvex_rec {

overlay_dev::overlay_dev(const smss_dev_ctrl &inner, uint64_t size) : inner_(inner), size_(size) {}

// The record points back at this object, which must therefore stay in place and outlive every use
// of the record.
smss_dev_ctrl overlay_dev::ctrl() {
    smss_dev_ctrl c = inner_;
    c.dev_ctx = this;
    c.dev_write = write_cb;
    c.dev_read = read_cb;
    c.dev_malloc = malloc_cb;
    c.dev_free = free_cb;
    return c;
}

overlay_dev::page &overlay_dev::page_at(uint64_t index) {
    auto it = pages_.find(index);
    if (it != pages_.end()) return it->second;
    page &p = pages_[index];
    p.fill(0);
    const uint64_t pos = index * k_page;
    // The last page may be partial: with size 10000, page 2 starts at 8192 and reads 1808 bytes,
    // the rest staying zero.
    const uint64_t n = std::min<uint64_t>(k_page, size_ - pos);
    inner_.dev_read(&inner_, pos, n, p.data());
    return p;
}

int32_t overlay_dev::write_cb(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, const void *buf) {
    auto *o = static_cast<overlay_dev *>(ctrl->dev_ctx);
    // Comparing len with the room left avoids overflow in pos + len, and refusing before the loop
    // means no part of a bad write is kept.
    if ((!buf && len) || pos > o->size_ || len > o->size_ - pos) return smss_err_write_fail;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        const uint64_t index = pos / k_page, in = pos % k_page;
        // A write of 100 bytes at 4090 puts 6 in page 0 and 94 in page 1.
        const uint64_t n = std::min(len, k_page - in);
        std::memcpy(o->page_at(index).data() + in, src, n);
        src += n;
        pos += n;
        len -= n;
    }
    return 0;
}

uint32_t overlay_dev::read_cb(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, void *buf) {
    auto *o = static_cast<overlay_dev *>(ctrl->dev_ctx);
    if (!buf || len > UINT32_MAX || pos >= o->size_) return 0;
    len = std::min(len, o->size_ - pos);
    uint32_t got = o->inner_.dev_read(&o->inner_, pos, len, buf);
    uint8_t *dst = static_cast<uint8_t *>(buf);
    // Pages written here replace what the image holds.
    for (auto it = o->pages_.lower_bound(pos / k_page); it != o->pages_.end(); ++it) {
        const uint64_t pstart = it->first * k_page;
        if (pstart >= pos + len) break;
        const uint64_t from = std::max(pos, pstart), to = std::min(pos + len, pstart + k_page);
        std::memcpy(dst + (from - pos), it->second.data() + (from - pstart), to - from);
        got = std::max<uint32_t>(got, uint32_t(to - pos));
    }
    return got;
}

// malloc(0) may return null, which would look like a failed allocation.
void *overlay_dev::malloc_cb(smss_dev_ctrl *, uint32_t size) { return std::malloc(size ? size : 1); }
void overlay_dev::free_cb(smss_dev_ctrl *, void *ptr) { std::free(ptr); }

} // namespace orvex_rec
