// Bit reader over a NAL unit's payload, most significant bit first. It
// drops emulation-prevention bytes (the 03 of 00 00 03) as it goes, so the
// parameter-set readers see the raw payload without a copy.
#pragma once

#include <cstdint>

class mfmt__h264_bits {
public:
    mfmt__h264_bits(const uint8_t *p, uint32_t len) : p_(p), end_(p + len) {}

    // True once a read needed bits beyond the end; reads then return 0.
    bool overrun() const { return overrun_; }

    uint32_t u(int n) { // n in 0..32
        if (n == 0) return 0;
        if (avail_ < n) refill();
        if (avail_ < n) {
            overrun_ = true;
            avail_ = 0;
            cache_ = 0;
            return 0;
        }
        const uint32_t v = static_cast<uint32_t>(cache_ >> (64 - n));
        cache_ <<= n;
        avail_ -= n;
        return v;
    }

    bool flag() { return u(1) != 0; }

    // Exp-Golomb ue(v). Codes longer than 32 leading zeros do not occur in
    // valid streams and set the overrun state.
    uint32_t ue() {
        int zeros = 0;
        for (;;) {
            if (avail_ == 0) refill();
            if (avail_ == 0) {
                overrun_ = true;
                return 0;
            }
            if (cache_ == 0) { // every cached bit is zero
                zeros += avail_;
                avail_ = 0;
            } else {
                const int z = __builtin_clzll(cache_);
                zeros += z;
                cache_ <<= z;
                avail_ -= z;
                break;
            }
            if (zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros > 31) {
            overrun_ = true;
            return 0;
        }
        u(1); // the marker bit
        const uint64_t v = (uint64_t{1} << zeros) - 1 + u(zeros);
        return v > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(v);
    }

    int64_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    }

private:
    // Tops the cache up to more than 56 bits while bytes remain.
    void refill() {
        while (avail_ <= 56 && p_ < end_) {
            uint8_t b = *p_++;
            if (b == 3 && zeros_ >= 2) {
                zeros_ = 0;
                if (p_ == end_) return;
                b = *p_++;
            }
            zeros_ = b == 0 ? zeros_ + 1 : 0;
            cache_ |= uint64_t{b} << (56 - avail_);
            avail_ += 8;
        }
    }

    const uint8_t *p_;
    const uint8_t *end_;
    uint64_t cache_ = 0;
    int avail_ = 0;
    uint32_t zeros_ = 0;
    bool overrun_ = false;
};
