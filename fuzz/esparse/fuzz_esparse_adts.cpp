// ADTS decode on arbitrary bytes; a decoded header re-encodes to the same
// fields.
#include <cstdint>
#include <cstdlib>

#include "esparse.h"

// Input the decoder refuses is ignored; a decoded header must lie inside the input and survive an
// encode into seven bytes and a second decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    mfmt_audio_aac_adts_header h{};
    if (mfmt_audio_aac_adts_header_decode(data, static_cast<uint32_t>(size), &h) != 0) return 0;
    if (h.header < data || h.header_end < 7 || static_cast<size_t>(h.header_end) > size) std::abort();
    // The payload length passed below is frame_length - 7u, which would wrap for anything shorter
    // than the header.
    if (h.frame_length < 7) return 0;
    uint8_t b[7];
    // Indexes from 12 up pass a rate of 1, so the index is left out of the comparison for them.
    const int32_t rate = h.sampling_frequency_index < 12 ? static_cast<int32_t>(h.sample_rate) : 1;
    if (mfmt_audio_aac_adts_header_encode(b, h.id, h.layer, h.profile, rate, h.channel_configuration,
                                          h.frame_length - 7u) != 0)
        std::abort();
    mfmt_audio_aac_adts_header g{};
    if (mfmt_audio_aac_adts_header_decode(b, 7, &g) != 0 || g.frame_length != h.frame_length ||
        g.channel_configuration != h.channel_configuration || g.profile != h.profile || g.id != h.id ||
        g.layer != h.layer || (h.sampling_frequency_index < 12 && g.sampling_frequency_index != h.sampling_frequency_index))
        std::abort();
    return 0;
}
