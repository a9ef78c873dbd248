// decode_sps on arbitrary bytes, with and without the SPS header byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "esparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    mfmt_video_h264_sps sps;
    if (mfmt_video_h264_decode_sps(data, static_cast<uint32_t>(size), &sps) == 0) {
        if (sps.width <= 0 || sps.height <= 0 || sps.frame_interval_us < 0 || sps.max_ref_frames < 0) std::abort();
    }
    // Force the SPS type so the fuzzer need not find it first.
    if (size > 0) {
        std::vector<uint8_t> b(data, data + size);
        b[0] = 0x67;
        if (mfmt_video_h264_decode_sps(b.data(), static_cast<uint32_t>(size), &sps) == 0) {
            if (sps.width <= 0 || sps.height <= 0 || sps.frame_interval_us < 0 || sps.max_ref_frames < 0)
                std::abort();
        }
    }
    return 0;
}
