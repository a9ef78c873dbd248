// AudioSpecificConfig decode on arbitrary bytes; table rates re-encode to
// the same two bytes apart from the three low flag bits.
#include <cstdint>
#include <cstdlib>

#include "esparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    mfmt_audio_aac_config c{};
    if (mfmt_audio_aac_config_decode(data, static_cast<uint32_t>(size), &c) != 0) return 0;
    if (c.sampling_frequency_index >= 12) return 0;
    static const int32_t rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};
    uint8_t b[5];
    if (mfmt_audio_aac_config_encode(b, 5, c.object_type, rates[c.sampling_frequency_index], c.channels) != 2)
        std::abort();
    if (b[0] != data[0] || b[1] != (data[1] & 0xF8)) std::abort();
    return 0;
}
