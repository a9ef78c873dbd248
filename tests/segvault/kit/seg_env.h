// A formatted store over the emulated device for the segment tests, with
// the source buffer of every device write recorded (to see that payloads go
// out once, straight from the caller's memory).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu_dev.h"
#include "seg_decode.h"
#include "segvault.h"
#include "smss_internal.h"
#include "smss_seg.h"

namespace segvault_test {

struct seg_geom {
    uint32_t S, C, N;
};

struct write_src {
    uint64_t pos, len;
    const void *buf;
};

// Field by field: the record has padding that copies need not keep.
inline bool seg_same(const smss_seg_info &a, const smss_seg_info &b) {
    return a.flags == b.flags && a.data_type == b.data_type && a.trigger == b.trigger &&
           a.trigger1 == b.trigger1 && a.data_len == b.data_len && a.pos == b.pos &&
           a.start_time == b.start_time && a.end_time == b.end_time &&
           std::memcmp(a.refer.pdata, b.refer.pdata, sizeof a.refer.pdata) == 0 && a.sid == b.sid;
}

class seg_env {
public:
    explicit seg_env(seg_geom g = {512, 65536, 6}, uint32_t seg_cache = 0, uint32_t window = 0,
                     uint32_t ci_cache = 0)
        : g_(g), dev_(uint64_t(g.C) * g.N) {
        ctrl_ = dev_.ctrl(seg_cache, window, ci_cache);
        ctrl_.dev_write = &seg_env::cb_write;
        current() = this;
        // A blank device is expected to fail its first check: keep that quiet.
        printf_ex_set_level("lib.orvex.segvault", 0);
        h_ = smss_create(&ctrl_);
        printf_ex_set_level("lib.orvex.segvault", 6);
        smss_format_param p{g.S, g.C, uint64_t(g.C) * g.N, 0};
        EXPECT_EQ(0, smss_format(h_, &p));
        dev_.clear_log();
    }
    ~seg_env() {
        if (h_) {
            EXPECT_EQ(0, smss_destroy(h_));
        }
        EXPECT_EQ("", dev_.leak_report());
        EXPECT_EQ(0u, dev_.out_of_bounds());
        current() = nullptr;
    }
    seg_env(const seg_env &) = delete;
    seg_env &operator=(const seg_env &) = delete;

    smss_dev *h() { return h_; }
    smss__stor_dev *s() { return smss__stor_of(h_); }
    emu_dev &dev() { return dev_; }
    const seg_geom &g() const { return g_; }
    seg_view view() { return seg_view{dev_.mem(), g_.S, g_.C}; }
    std::vector<write_src> &srcs() { return srcs_; }
    void clear_log() {
        dev_.clear_log();
        srcs_.clear();
    }
    // Destroys and creates the handle again over the same device.
    void reopen() {
        EXPECT_EQ(0, smss_destroy(h_));
        h_ = smss_create(&ctrl_);
    }

    // Power goes away (the store's last writes are lost with it, open
    // handles die with the handle), then comes back and the store is opened
    // again.
    void power_cycle() {
        dev_.cut_power_after(0);
        EXPECT_EQ(0, smss_destroy(h_));
        dev_.clear_faults();
        h_ = smss_create(&ctrl_);
    }

    smss_cluster_hdl *alloc(uint8_t owner_seed = 1, int32_t opt = 'w') {
        smss_cluster_owner o;
        for (size_t i = 0; i < sizeof o; ++i) reinterpret_cast<uint8_t *>(&o)[i] = uint8_t(owner_seed + i);
        return smss_cluster_alloc(h_, &o, opt);
    }
    smss_cluster_hdl *open(uint32_t cid, int32_t opt) { return smss_cluster_open(h_, cid, opt); }
    int32_t close(smss_cluster_hdl *h) { return smss_cluster_close(h_, h); }

    static smss__cluster *pwc(smss_cluster_hdl *h) { return reinterpret_cast<smss__cluster_writer *>(h)->pwc; }
    static smss__cluster_writer *writer(smss_cluster_hdl *h) { return reinterpret_cast<smss__cluster_writer *>(h); }
    static smss__cluster_reader *reader(smss_cluster_hdl *h) { return reinterpret_cast<smss__cluster_reader *>(h); }

    // Payload of segment i: a recognisable byte pattern.
    static std::vector<uint8_t> payload(uint32_t len, uint32_t seed) {
        std::vector<uint8_t> b(len);
        for (uint32_t i = 0; i < len; ++i) b[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
        return b;
    }

    static smss_seg_desc desc(uint32_t len, uint64_t start, uint64_t end, uint8_t flag = 3,
                              uint8_t type = 1) {
        smss_seg_desc d{};
        d.data_len = len;
        d.start_time = start;
        d.end_time = end;
        d.flag = flag;
        d.data_type = type;
        for (int i = 0; i < 16; ++i) d.refer.pdata[i] = uint8_t(start + i);
        return d;
    }
    int32_t write(smss_cluster_hdl *w, const smss_seg_desc &d, const std::vector<uint8_t> &data) {
        return smss_segment_write(h_, w, &d, data.data());
    }
    // A whole segment of len bytes with payload(len, seed).
    int32_t whole(smss_cluster_hdl *w, uint32_t len, uint64_t start, uint64_t end, uint32_t seed = 0) {
        auto data = payload(len, seed);
        auto d = desc(len, start, end);
        return smss_segment_write(h_, w, &d, data.data());
    }

    smss_cluster_info info(smss_cluster_hdl *h) {
        smss_cluster_info i{};
        EXPECT_EQ(0, smss_cluster_info_get(h_, h, &i));
        return i;
    }

private:
    static seg_env *&current() {
        static seg_env *cur = nullptr;
        return cur;
    }
    static int32_t cb_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
        if (current()) current()->srcs_.push_back({pos, len, buf});
        return emu_dev::cb_write(c, pos, len, buf);
    }

    seg_geom g_;
    emu_dev dev_;
    smss_dev_ctrl ctrl_{};
    smss_dev *h_ = nullptr;
    std::vector<write_src> srcs_;
};

} // namespace segvault_test
