#include "esparse.h"

extern "C" int32_t mfmt_audio_aac_adts_header_decode(const uint8_t *, uint32_t, mfmt_audio_aac_adts_header *) { return -1; }
extern "C" int32_t mfmt_audio_aac_adts_header_encode(uint8_t *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) { return -1; }
extern "C" int32_t mfmt_audio_aac_config_decode(const uint8_t *, uint32_t, mfmt_audio_aac_config *) { return -1; }
extern "C" int32_t mfmt_audio_aac_config_encode(uint8_t *, int32_t, int32_t, int32_t, int32_t) { return -1; }
