// AAC headers: the 7-byte ADTS frame header and the AudioSpecificConfig.
#include "esparse.h"

#include "basekit.h"

#include <cstdint>

namespace {

// Packs and unpacks AAC header fields by shifting and masking bytes, without allocating. The ADTS
// decoder first searches for the sync pattern and then reads fields relative to it, while the
// encoder writes a fixed 7-byte header. The config pair handles a 2-byte form, or a 5-byte form
// when the rate is not in this table. A rate's position here is the index stored in the headers,
// so the order must not change. Only the config encoder logs, through a level variable registered
// on first use.
constexpr uint32_t k_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
// Index 15 says the rate is not in the table; the config functions then use bytes 2 to 4 for it.
constexpr int32_t k_escape_index = 15;

// Table index of a rate, or -1.
int32_t rate_index(int32_t rate) {
    // Widening to 64 bits keeps a negative rate from being converted to a large unsigned value in
    // the comparison.
    for (int32_t i = 0; i < 12; ++i)
        if (static_cast<int64_t>(k_rates[i]) == rate) return i;
    return -1;
}

int32_t g_level = 6;

void log_register() {
    // The static initialiser runs once, even with concurrent callers, so the level variable is
    // registered a single time.
    static const bool once = (printf_ex_init("lib.orvex.esparse.audio_aac", &g_level), true);
    (void)once;
}

const char k_src[] = "src/frameworks/lib/orvex/esparse/audio_aac";

// Reads buf, object_type_index, sample_frequency and channels from the calling scope, so it only
// fits a function with those names. The kind and text must be string literals because they are
// joined into the format.
#define AAC_LOG(min, kind, text)                                                                  \
    do {                                                                                          \
        log_register();                                                                           \
        if (printf_ex_level(&g_level) >= (min))                                                   \
            printf_ex("[%s] " kind ": mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], " \
                      "sample_frequency[%ld], channels[%ld]) " text " %s:%d\r\n",                \
                      mtime2s(0, 0), static_cast<void *>(buf), static_cast<long>(object_type_index), \
                      static_cast<long>(sample_frequency), static_cast<long>(channels), k_src,  \
                      __LINE__);                                                                  \
    } while (0)

} // namespace

// Leading bytes before the sync pattern are skipped. Returns -1 for bad arguments and -2 when no
// header is found, in which case hdr->header stays null.
extern "C" int32_t mfmt_audio_aac_adts_header_decode(const uint8_t *buf, uint32_t len,
                                                     mfmt_audio_aac_adts_header *hdr) {
    if (!buf || len < 7 || !hdr) return -1;
    hdr->header = nullptr;
    const uint8_t *h = nullptr;
    // The length check above keeps len - 7 from wrapping, and this bound leaves 7 readable bytes
    // at each candidate.
    for (uint32_t i = 0; i <= len - 7; ++i) {
        hdr->syncword = static_cast<uint16_t>((buf[i] << 4) | (buf[i + 1] >> 4));
        if (hdr->syncword == 0xFFF) {
            h = buf + i;
            break;
        }
    }
    if (!h) return -2;
    hdr->header = h;
    hdr->id = (h[1] >> 3) & 1;
    hdr->layer = (h[1] >> 1) & 3;
    hdr->protection_absent = h[1] & 1;
    hdr->profile = h[2] >> 6;
    hdr->sampling_frequency_index = (h[2] >> 2) & 15;
    // For an index of 12 or more, sample_rate keeps whatever the caller had in it.
    if (hdr->sampling_frequency_index < 12) hdr->sample_rate = k_rates[hdr->sampling_frequency_index];
    hdr->private_bit = (h[2] >> 1) & 1;
    hdr->channel_configuration = static_cast<uint8_t>(((h[2] & 1) << 2) | (h[3] >> 6));
    hdr->original_copy = (h[3] >> 5) & 1;
    hdr->home = (h[3] >> 4) & 1;
    // The 13-bit length spans three bytes: 2 bits, then 8, then 3. Bytes 0x80, 0x19, 0xFF give 0,
    // 25 << 3 = 200 and 7, so 207.
    hdr->frame_length = static_cast<uint16_t>(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5));
    hdr->buffer_fullness = static_cast<uint16_t>(((h[5] & 0x1F) << 6) | (h[6] >> 2));
    // The stored value is one less than the number of blocks.
    hdr->raw_data_blocks = static_cast<uint8_t>((h[6] & 3) + 1);
    const uint32_t at = static_cast<uint32_t>(h - buf);
    // The CRC lies in bytes 7 and 8, beyond the length the scan guarantees, hence the separate
    // check. Otherwise crc is not written.
    if (hdr->protection_absent == 0 && len - at >= 9) hdr->crc = static_cast<uint16_t>((h[7] << 8) | h[8]);
    hdr->header_end = static_cast<int32_t>(at + 7);
    return 0;
}

extern "C" int32_t mfmt_audio_aac_adts_header_encode(uint8_t *buf, int32_t id, int32_t layer, int32_t profile,
                                                     int32_t sample_frequency, uint32_t channels,
                                                     uint32_t payload_len) {
    if (!buf) return -1;
    // aac_frame_length has 13 bits; a longer frame cannot be described.
    if (payload_len > 0x1FFF - 7) return -1;
    // The stored length includes the header, so a payload of 200 gives 207. The limit was checked
    // before adding, so this cannot overflow.
    const uint32_t frame_length = payload_len + 7;
    const int32_t found = rate_index(sample_frequency);
    const uint32_t index = found < 0 ? k_escape_index : static_cast<uint32_t>(found);
    buf[0] = 0xFF;
    // 0xF1 holds the last four sync bits and the flag for no CRC, matching the fixed 7-byte size.
    buf[1] = static_cast<uint8_t>(0xF1 | ((id & 1) << 3) | ((layer & 3) << 1));
    // The three channel bits straddle two bytes: the top one ends this byte and the lower two
    // start the next.
    buf[2] = static_cast<uint8_t>(((profile & 3) << 6) | (index << 2) | ((channels & 7) >> 2));
    buf[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frame_length >> 11));
    buf[4] = static_cast<uint8_t>((frame_length >> 3) & 0xFF);
    // The low 5 bits here and the top 6 of the next byte are the buffer fullness, all ones. The
    // final two zero bits mean one raw data block.
    buf[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);
    buf[6] = 0xFC;
    return 0;
}

// Bytes 0x12 0x10 give object type 2, index (2 << 1) | 0 = 4, hence 44100, and 2 channels. Indexes
// 12 to 14, or index 15 with fewer than 5 bytes, return -1 after the first three fields have been
// set.
extern "C" int32_t mfmt_audio_aac_config_decode(const uint8_t *buf, uint32_t len, mfmt_audio_aac_config *cfg) {
    if (!buf || len < 2 || !cfg) return -1;
    cfg->object_type = buf[0] >> 3;
    cfg->sampling_frequency_index = static_cast<uint8_t>(((buf[0] & 7) << 1) | (buf[1] >> 7));
    cfg->channels = (buf[1] >> 3) & 15;
    if (cfg->sampling_frequency_index < 12) {
        cfg->sample_frequency = static_cast<uint16_t>(k_rates[cfg->sampling_frequency_index]);
        return 0;
    }
    if (cfg->sampling_frequency_index == k_escape_index && len >= 5) {
        cfg->sample_frequency = static_cast<uint16_t>((buf[3] << 8) | buf[4]);
        return 0;
    }
    return -1;
}

// Returns the number of bytes written, 2 or 5, or a negative value on failure.
extern "C" int32_t mfmt_audio_aac_config_encode(uint8_t *buf, int32_t len, int32_t object_type_index,
                                                int32_t sample_frequency, int32_t channels) {
    const int32_t found = rate_index(sample_frequency);
    if (!buf || len < 2) {
        AAC_LOG(1, "err", "failed with invalid param.");
        return -1;
    }
    uint32_t index;
    if (found < 0) {
        AAC_LOG(2, "warn", "not stand sample frequency.");
        index = k_escape_index;
    } else {
        index = static_cast<uint32_t>(found);
    }
    // The 4-bit index is split: its top three bits go here and its lowest bit leads the next byte.
    // Index 4 with object type 2 gives 0x12.
    buf[0] = static_cast<uint8_t>((static_cast<uint32_t>(object_type_index) << 3) | ((index >> 1) & 7));
    buf[1] = static_cast<uint8_t>(((index & 1) << 7) | ((static_cast<uint32_t>(channels) & 15) << 3));
    if (index != k_escape_index) return 2;
    // Checked only for the longer form, so on -2 the first two bytes have already been written.
    if (len < 5) {
        AAC_LOG(1, "err", "buffer overflow, at least need 5 bytes buf.");
        return -2;
    }
    const uint32_t rate = static_cast<uint32_t>(sample_frequency);
    // The rate is stored high byte first: 7350 is 0x1CB6 and becomes 00 1C B6.
    buf[2] = static_cast<uint8_t>(rate >> 16);
    buf[3] = static_cast<uint8_t>(rate >> 8);
    buf[4] = static_cast<uint8_t>(rate);
    return 5;
}
