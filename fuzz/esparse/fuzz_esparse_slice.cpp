// decode_slice on arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "esparse.h"

// Aborts if decoding succeeds with a negative first value; starting at -1 also catches a success
// that stored nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    int32_t first = -1;
    if (mfmt_video_h264_decode_slice(data, static_cast<uint32_t>(size), &first) == 0 && first < 0) std::abort();
    return 0;
}
