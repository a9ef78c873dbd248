/* esparse: the NAL units of an Annex B buffer, and an ADTS header. */
#include <stdio.h>

#include "esparse.h"

int main(void) {
    const uint8_t annexb[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    uint32_t count = 0;
    mfmt_video_h264_nal *nals = mfmt_video_h264_nal_list_create(annexb, sizeof annexb, &count);
    for (uint32_t i = 0; i < count; ++i)
        printf("NAL type %u, %u bytes\n", nals[i].data[0] & 0x1fu, nals[i].len);
    mfmt_video_h264_nal_list_destroy(nals);

    uint8_t adts[7];
    mfmt_audio_aac_adts_header h;
    mfmt_audio_aac_adts_header_encode(adts, 0, 0, 1, 48000, 2, 300); /* AAC LC, 48 kHz, stereo */
    if (mfmt_audio_aac_adts_header_decode(adts, sizeof adts, &h) != 0) return 1;
    printf("ADTS: %u Hz, %u channels, frame of %u bytes\n", h.sample_rate, h.channel_configuration,
           h.frame_length);
    return count == 2 && h.sample_rate == 48000 && h.frame_length == 307 ? 0 : 1;
}
