// Emulated device for the store's tests: memory-backed, logs every call,
// checks bounds, injects failures, cuts power and tears writes; its
// allocator counts blocks and reports leaks and double frees.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "segvault.h"

namespace segvault_test {

struct dev_call {
    char op;          // 'w' write, 'r' read
    uint64_t pos;
    uint64_t len;
    std::vector<uint8_t> bytes; // written bytes (writes; capped by log_bytes_max)
    int64_t result;   // write: code returned; read: count returned
};

class emu_dev {
public:
    explicit emu_dev(uint64_t size, uint8_t fill = 0xFF);
    ~emu_dev();
    emu_dev(const emu_dev &) = delete;
    emu_dev &operator=(const emu_dev &) = delete;

    // A control record whose callbacks reach this device (dev_ctx = this).
    smss_dev_ctrl ctrl(uint32_t seg_cache_num = 0, uint32_t seg_index_window_num = 0,
                       uint32_t cluster_info_cache_num = 0);

    std::vector<uint8_t> &mem() { return mem_; }
    uint64_t size() const { return mem_.size(); }

    // ---- call log
    const std::vector<dev_call> &calls() const { return calls_; }
    std::vector<dev_call> writes() const; // only the writes
    std::vector<dev_call> reads() const;
    void clear_log() { calls_.clear(); }
    uint64_t write_count() const { return nwrites_; } // since construction
    uint64_t read_count() const { return nreads_; }
    // Bytes kept per logged write (0 = none); default 4096.
    void set_log_bytes_max(size_t n) { log_bytes_max_ = n; }
    void set_logging(bool on) { logging_ = on; }
    // Accesses that reached beyond the device (they are refused).
    uint64_t out_of_bounds() const { return oob_; }

    // ---- faults; k counts calls from now on, 1 = the next one
    void fail_write(uint64_t k, int32_t code);          // k-th write returns code, writes nothing
    void fail_read(uint64_t k, uint32_t count);         // k-th read returns count, copies nothing
    void fail_reads_from(uint64_t k, uint32_t count);   // every read from the k-th on
    void cut_power_after(uint64_t k);                   // writes after the k-th are dropped (report 0)
    void tear_write(uint64_t k, uint64_t keep);         // k-th write keeps only its first keep bytes
    // Tears measured on the write itself: 1 byte, len / 2, or len - 1.
    enum tear_kind { tear_first_byte = 1, tear_half = 2, tear_all_but_last = 3 };
    void tear_write_kind(uint64_t k, tear_kind kind);
    bool power_cut() const { return cut_; }
    void clear_faults();

    // ---- allocator
    uint64_t live_blocks() const { return blocks_.size(); }
    uint64_t live_bytes() const;
    uint64_t double_frees() const { return double_frees_; }
    uint64_t bad_frees() const { return bad_frees_; } // pointers never handed out
    uint64_t alloc_count() const { return nallocs_; }
    void fail_malloc(uint64_t k);                        // k-th allocation from now returns none
    void fail_malloc_size(uint32_t size);                // every allocation of this size fails
    std::string leak_report() const;

    // ---- callbacks (public so tests can wrap them)
    static int32_t cb_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf);
    // Vectored write (smss_dev_writev_set): the pieces joined, then one
    // write as cb_write (logged, cut and torn as one).
    static int32_t cb_writev(smss_dev_ctrl *c, uint64_t pos, const smss_dev_piece *pieces, uint32_t count);
    static uint32_t cb_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf);
    static void *cb_malloc(smss_dev_ctrl *c, uint32_t size);
    static void cb_free(smss_dev_ctrl *c, void *p);

private:
    int32_t do_write(uint64_t pos, uint64_t len, const void *buf);
    uint32_t do_read(uint64_t pos, uint64_t len, void *buf);

    std::vector<uint8_t> mem_;
    std::vector<dev_call> calls_;
    size_t log_bytes_max_ = 4096;
    bool logging_ = true;
    uint64_t oob_ = 0, nwrites_ = 0, nreads_ = 0;
    uint64_t wfail_at_ = 0, rfail_at_ = 0, rfail_from_ = 0, cut_after_ = 0, tear_at_ = 0, tear_keep_ = 0;
    int tear_kind_ = 0; // 0: tear_keep_ bytes
    int32_t wfail_code_ = 0;
    uint32_t rfail_count_ = 0, rfail_from_count_ = 0;
    bool cut_ = false, cut_armed_ = false;
    std::map<void *, uint32_t> blocks_;
    std::map<void *, bool> freed_;
    uint64_t double_frees_ = 0, bad_frees_ = 0, nallocs_ = 0, mfail_at_ = 0;
    bool mfail_size_on_ = false;
    uint32_t mfail_size_ = 0;
};

} // namespace segvault_test
