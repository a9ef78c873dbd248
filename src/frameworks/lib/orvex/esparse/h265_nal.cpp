// The two-byte H.265 NAL unit header.
#include "esparse.h"

extern "C" int32_t mfmt_video_h265_decode_nal_header(const uint8_t *nal, uint32_t len,
                                                     mfmt_video_h265_nal_header *hdr) {
    if (!nal || !hdr || len < 2) return -1;
    if (nal[0] & 0x80) return -1; // forbidden_zero_bit
    const uint32_t tid_plus1 = nal[1] & 7u;
    if (tid_plus1 == 0) return -1;
    hdr->nal_unit_type = (nal[0] >> 1) & 0x3Fu;
    // The six-bit layer id straddles both bytes, with bit 0 of the first as its top bit: 0x41 0x09
    // gives type 32, layer 33, temporal id 0.
    hdr->layer_id = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
    hdr->temporal_id = tid_plus1 - 1;
    return 0;
}
