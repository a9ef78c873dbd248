// Both NAL splitters, get_nal and the emulation-prevention conversions on
// arbitrary bytes: every entry must lie inside the input, and inserting then
// removing emulation prevention must give the input back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "esparse.h"

namespace {

void check_list(const mfmt_video_h264_nal *list, uint32_t count, const uint8_t *data, size_t size) {
    if (!list && count) std::abort();
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i].len == 0 || list[i].data < data || list[i].data + list[i].len > data + size) std::abort();
        volatile uint8_t touch = list[i].data[list[i].len - 1];
        (void)touch;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const uint32_t len = static_cast<uint32_t>(size);

    uint32_t count = 0;
    mfmt_video_h264_nal *list = mfmt_video_h264_nal_list_create(data, len, &count);
    check_list(list, count, data, size);
    mfmt_video_h264_nal_list_destroy(list);

    count = 0;
    list = mfmt_video_h264_nal_list_create2(data, len, &count);
    check_list(list, count, data, size);
    mfmt_video_h264_nal_list_destroy(list);

    int32_t nal_len = 0;
    uint32_t ep = 0;
    const uint8_t *p = mfmt_video_h264_get_nal(data, len, &nal_len, &ep);
    if (p && (p < data || p > data + size || (nal_len >= 0 && p + nal_len > data + size))) std::abort();

    if (size == 0) return 0;
    std::vector<uint8_t> nal(size * 3 / 2 + 1), raw(size);
    const int32_t n = mfmt_video_h264_raw_to_nal(data, len, nal.data(), static_cast<uint32_t>(nal.size()));
    if (n < 0) std::abort(); // 3/2 + 1 of the input is always enough
    uint32_t zero_run = 0;
    const int32_t r = mfmt_video_h264_nal_to_raw(nal.data(), static_cast<uint32_t>(n), raw.data(), len, &zero_run);
    if (r != static_cast<int32_t>(len) || !std::equal(raw.begin(), raw.end(), data)) std::abort();
    // Arbitrary bytes as a unit, into a destination that may be short.
    mfmt_video_h264_nal_to_raw(data, len, raw.data(), len / 2, nullptr);
    return 0;
}
