#include "esparse.h"

extern "C" const uint8_t *mfmt_video_h264_get_nal(const uint8_t *, uint32_t, int32_t *, uint32_t *) { return nullptr; }
extern "C" mfmt_video_h264_nal *mfmt_video_h264_nal_list_create(const uint8_t *, uint32_t, uint32_t *) { return nullptr; }
extern "C" mfmt_video_h264_nal *mfmt_video_h264_nal_list_create2(const uint8_t *, uint32_t, uint32_t *) { return nullptr; }
extern "C" int32_t mfmt_video_h264_nal_list_destroy(mfmt_video_h264_nal *) { return 0; }
extern "C" int32_t mfmt_video_h264_nal_to_raw(const uint8_t *, uint32_t, uint8_t *, uint32_t, uint32_t *) { return -1; }
extern "C" int32_t mfmt_video_h264_raw_to_nal(const uint8_t *, uint32_t, uint8_t *, uint32_t) { return -1; }
extern "C" int32_t mfmt_video_h264_decode_sps(const uint8_t *, uint32_t, mfmt_video_h264_sps *) { return -1; }
extern "C" int32_t mfmt_video_h264_decode_slice(const uint8_t *, uint32_t, int32_t *) { return -1; }
