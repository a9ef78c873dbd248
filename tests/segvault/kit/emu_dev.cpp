/*
 * Backs a device with a byte vector and reaches it through C callbacks that find their object in
 * dev_ctx. Reads and writes funnel into do_read and do_write, which number the call, pick at most
 * one outcome (refusal, injected result, dropped or torn write, plain copy) and log it. Faults are
 * armed beforehand as absolute call numbers against those running counters, so a test arms them
 * just before the calls it targets. The allocator callbacks keep live and freed addresses in two
 * maps, from which the leak report is built.
 */
#include "emu_dev.h"

#include <cstdlib>
#include <cstring>

namespace segvault_test {

namespace {
emu_dev *self(smss_dev_ctrl *c) { return static_cast<emu_dev *>(c->dev_ctx); }
} // namespace

emu_dev::emu_dev(uint64_t size, uint8_t fill) : mem_(size, fill) {}

// Frees what the store left behind, so leak_report has to be read before the device goes.
emu_dev::~emu_dev() {
    for (auto &b : blocks_) std::free(b.first);
}

// The record holds a bare pointer to this device, which must outlive it. cb_writev is not
// installed here; a test has to set it separately.
smss_dev_ctrl emu_dev::ctrl(uint32_t seg_cache_num, uint32_t seg_index_window_num,
                            uint32_t cluster_info_cache_num) {
    smss_dev_ctrl c{};
    c.dev_ctx = this;
    c.seg_cache_num = seg_cache_num;
    c.seg_index_window_num = seg_index_window_num;
    c.cluster_info_cache_num = cluster_info_cache_num;
    c.dev_write = &emu_dev::cb_write;
    c.dev_read = &emu_dev::cb_read;
    c.dev_malloc = &emu_dev::cb_malloc;
    c.dev_free = &emu_dev::cb_free;
    return c;
}

std::vector<dev_call> emu_dev::writes() const {
    std::vector<dev_call> v;
    for (auto &c : calls_)
        if (c.op == 'w') v.push_back(c);
    return v;
}

std::vector<dev_call> emu_dev::reads() const {
    std::vector<dev_call> v;
    for (auto &c : calls_)
        if (c.op == 'r') v.push_back(c);
    return v;
}

// do_write increments the counter before comparing: after 7 writes, k = 1 stores 8 and hits the
// next write.
void emu_dev::fail_write(uint64_t k, int32_t code) {
    wfail_at_ = nwrites_ + k;
    wfail_code_ = code;
}
void emu_dev::fail_read(uint64_t k, uint32_t count) {
    rfail_at_ = nreads_ + k;
    rfail_count_ = count;
}
void emu_dev::fail_reads_from(uint64_t k, uint32_t count) {
    rfail_from_ = nreads_ + k;
    rfail_from_count_ = count;
}
// Needs its own armed flag, since k = 0 on a fresh device gives a cut_after_ of 0, which must
// still drop the first write.
void emu_dev::cut_power_after(uint64_t k) {
    cut_after_ = nwrites_ + k;
    cut_armed_ = true;
    cut_ = false;
}
void emu_dev::tear_write(uint64_t k, uint64_t keep) {
    tear_at_ = nwrites_ + k;
    tear_keep_ = keep;
    tear_kind_ = 0;
}
void emu_dev::tear_write_kind(uint64_t k, tear_kind kind) {
    tear_at_ = nwrites_ + k;
    tear_kind_ = kind;
}
// Zero means disarmed for the call numbers. The counters, the log and the memory contents stay as
// they are.
void emu_dev::clear_faults() {
    wfail_at_ = rfail_at_ = rfail_from_ = cut_after_ = tear_at_ = mfail_at_ = 0;
    tear_kind_ = 0;
    cut_ = cut_armed_ = false;
    mfail_size_on_ = false;
}
void emu_dev::fail_malloc(uint64_t k) { mfail_at_ = nallocs_ + k; }
void emu_dev::fail_malloc_size(uint32_t size) {
    mfail_size_on_ = true;
    mfail_size_ = size;
}

uint64_t emu_dev::live_bytes() const {
    uint64_t n = 0;
    for (auto &b : blocks_) n += b.second;
    return n;
}

std::string emu_dev::leak_report() const {
    std::string s;
    if (!blocks_.empty()) s += std::to_string(blocks_.size()) + " block(s) leaked;";
    if (double_frees_) s += std::to_string(double_frees_) + " double free(s);";
    if (bad_frees_) s += std::to_string(bad_frees_) + " free(s) of unknown pointers;";
    return s;
}

int32_t emu_dev::do_write(uint64_t pos, uint64_t len, const void *buf) {
    uint64_t n = ++nwrites_;
    dev_call call{'w', pos, len, {}, 0};
    // The log takes the bytes the caller passed, so a torn or dropped write still shows its full
    // data with result 0.
    if (logging_ && buf) {
        size_t keep = len < log_bytes_max_ ? size_t(len) : log_bytes_max_;
        call.bytes.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + keep);
    }
    int32_t rc = 0;
    // Subtracting avoids overflow in pos + len: with 100 bytes, pos 90 and len 20, 20 > 10 is
    // refused. Refused calls still use up a number.
    if (pos > mem_.size() || len > mem_.size() - pos || (!buf && len)) {
        ++oob_;
        rc = smss_err_write_fail;
    } else if (wfail_at_ && n == wfail_at_) {
        rc = wfail_code_;
    } else if (cut_ || (cut_armed_ && n > cut_after_)) {
        cut_ = true; // dropped; the caller cannot tell
    } else {
        uint64_t want = tear_keep_;
        if (tear_kind_ == tear_first_byte) want = 1;
        if (tear_kind_ == tear_half) want = len / 2;
        if (tear_kind_ == tear_all_but_last) want = len ? len - 1 : 0;
        // A tear only shortens: half of 512 keeps 256 bytes, while a first-byte tear of a 1-byte
        // write stores it whole. The result stays 0.
        uint64_t keep = (tear_at_ && n == tear_at_ && want < len) ? want : len;
        if (keep) std::memcpy(mem_.data() + pos, buf, size_t(keep));
    }
    call.result = rc;
    if (logging_) calls_.push_back(std::move(call));
    return rc;
}

uint32_t emu_dev::do_read(uint64_t pos, uint64_t len, void *buf) {
    uint64_t n = ++nreads_;
    uint32_t got;
    if (pos > mem_.size() || len > mem_.size() - pos || (!buf && len)) {
        ++oob_;
        got = 0;
    } else if (rfail_at_ && n == rfail_at_) {
        // The buffer is left untouched, even if the injected count equals len.
        got = rfail_count_;
    } else if (rfail_from_ && n >= rfail_from_) {
        got = rfail_from_count_;
    } else {
        if (len) std::memcpy(buf, mem_.data() + pos, size_t(len));
        got = uint32_t(len);
    }
    if (logging_) calls_.push_back(dev_call{'r', pos, len, {}, got});
    return got;
}

int32_t emu_dev::cb_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    return self(c)->do_write(pos, len, buf);
}
int32_t emu_dev::cb_writev(smss_dev_ctrl *c, uint64_t pos, const smss_dev_piece *pieces, uint32_t count) {
    std::vector<uint8_t> joined;
    for (uint32_t i = 0; i < count; ++i) {
        // Passing the null on makes do_write refuse the whole request, so no earlier piece reaches
        // memory.
        if (pieces[i].len && !pieces[i].data) return self(c)->do_write(pos, pieces[i].len, nullptr);
        const auto *b = static_cast<const uint8_t *>(pieces[i].data);
        joined.insert(joined.end(), b, b + pieces[i].len);
    }
    return self(c)->do_write(pos, joined.size(), joined.data());
}
uint32_t emu_dev::cb_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    return self(c)->do_read(pos, len, buf);
}

void *emu_dev::cb_malloc(smss_dev_ctrl *c, uint32_t size) {
    emu_dev *d = self(c);
    uint64_t n = ++d->nallocs_;
    if ((d->mfail_at_ && n == d->mfail_at_) || (d->mfail_size_on_ && size == d->mfail_size_))
        return nullptr;
    // Never zeroed: the store must not rely on it.
    void *p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::memset(p, 0xA5, size);
    d->blocks_[p] = size;
    // malloc may reuse an address freed earlier; it is live again, so it leaves the freed map.
    d->freed_.erase(p);
    return p;
}

void emu_dev::cb_free(smss_dev_ctrl *c, void *p) {
    emu_dev *d = self(c);
    // Only addresses found here reach std::free. A null pointer is never in either map and counts
    // as a bad free.
    auto it = d->blocks_.find(p);
    if (it == d->blocks_.end()) {
        if (d->freed_.count(p))
            ++d->double_frees_;
        else
            ++d->bad_frees_;
        return;
    }
    d->blocks_.erase(it);
    d->freed_[p] = true;
    std::free(p);
}

} // namespace segvault_test
