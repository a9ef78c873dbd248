// Unpacking hostile text and packed bytes: never out of bounds, never more
// values than the capacity, and whatever comes out packs back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdc_internal.h"
#include "segvault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const uint32_t capacity = data[1];
    const int32_t width = mode & 3;
    const uint32_t wb = 1u << width;
    const uint32_t stride = wb + ((mode >> 2) & 7);
    const bool as_text = mode & 0x20;
    data += 2;
    size -= 2;

    // Exactly capacity records: any store past them is caught by ASan.
    std::vector<uint8_t> out(size_t(capacity) * stride + 1);
    uint8_t *dst = capacity ? out.data() : nullptr;
    uint8_t dummy[8];
    if (!dst) dst = dummy;
    uint32_t got = 0;
    int32_t r;
    if (as_text) {
        std::vector<char> text(data, data + size);
        r = sdc_decode(text.data(), uint32_t(text.size()), capacity, width, dst, stride, &got);
    } else {
        std::vector<uint8_t> packed(data, data + size);
        r = sdc__decode(packed.data(), uint32_t(packed.size()), capacity, width, dst, stride, &got);
    }
    if (r != 0) return 0;
    if (got > capacity) abort();
    if (got == 0) return 0;

    const uint32_t room = 16 * got + 64;
    std::vector<char> text(room);
    uint32_t len = 0, n = 0;
    if (sdc_encode(dst, got, stride, width, room, text.data(), &len, &n) != 0 || n != got) abort();
    std::vector<uint8_t> back(size_t(got) * stride);
    uint32_t m = 0;
    if (sdc_decode(text.data(), len, got, width, back.data(), stride, &m) != 0 || m != got) abort();
    for (uint32_t i = 0; i < got; ++i)
        if (std::memcmp(&back[size_t(i) * stride], dst + size_t(i) * stride, wb) != 0) abort();
    return 0;
}
