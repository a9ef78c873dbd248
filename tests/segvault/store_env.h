// A store over the emulated device, for the store's tests. Destroying the
// environment destroys the store and checks the allocator's books.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emu_dev.h"
#include "rec_decode.h"
#include "segvault.h"
#include "smss_internal.h"

namespace segvault_test {

struct geometry {
    uint32_t S, C, N;
    uint64_t T() const { return uint64_t(C) * N; }
};

class store_env {
public:
    explicit store_env(geometry g, uint32_t seg_cache = 0, uint32_t window = 0, uint32_t ci_cache = 0)
        : g_(g), dev_(g.T()), ctrl_(dev_.ctrl(seg_cache, window, ci_cache)) {}
    ~store_env() {
        close();
        EXPECT_EQ(dev_.leak_report(), "");
        if (check_bounds_) {
            EXPECT_EQ(dev_.out_of_bounds(), 0u);
        }
    }
    // For devices whose records were made to lie about the geometry.
    void allow_out_of_bounds() { check_bounds_ = false; }

    // Creates the handle (whatever the device holds).
    smss_dev *create() {
        close();
        h_ = smss_create(&ctrl_);
        return h_;
    }
    // Formats with records only (or erase) and leaves the handle open.
    int32_t format(int32_t type = 0) {
        if (!h_) create();
        smss_format_param p{g_.S, g_.C, g_.T(), type};
        return smss_format(h_, &p);
    }
    // Destroys and creates the handle again over the same device.
    smss_dev *reopen() { return create(); }
    void close() {
        if (h_) {
            EXPECT_EQ(smss_destroy(h_), 0);
        }
        h_ = nullptr;
    }
    smss_stor_info info() {
        smss_stor_info i{};
        EXPECT_EQ(smss_info_get(h_, &i), 0);
        return i;
    }

    smss_dev *h() { return h_; }
    smss__stor_dev *s() { return smss__stor_of(h_); }
    emu_dev &dev() { return dev_; }
    const geometry &g() const { return g_; }
    rec_view view() { return rec_view{dev_.mem(), g_.S, g_.C}; }
    uint64_t index_pos(uint32_t cid) const { return 2ull * g_.S + uint64_t(cid - 2) * g_.S; }

private:
    geometry g_;
    emu_dev dev_;
    smss_dev_ctrl ctrl_;
    smss_dev *h_ = nullptr;
    bool check_bounds_ = true;
};

inline smss_cluster_owner owner_of(uint8_t seed) {
    smss_cluster_owner o;
    for (size_t i = 0; i < sizeof o; ++i) reinterpret_cast<uint8_t *>(&o)[i] = uint8_t(seed + i);
    return o;
}

} // namespace segvault_test
