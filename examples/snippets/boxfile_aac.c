/* boxfile (with esparse): an ADTS stream into an MP4 file with one AAC
 * track. Usage: boxfile_aac IN.aac OUT.mp4 */
#include <stdio.h>
#include <stdlib.h>

#include "boxfile.h"
#include "esparse.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    FILE *in = fopen(argv[1], "rb");
    static uint8_t buf[1 << 20];
    size_t len = in ? fread(buf, 1, sizeof buf, in) : 0;
    if (in) fclose(in);
    mfmt_audio_aac_adts_header h;
    if (len < 7 || mfmt_audio_aac_adts_header_decode(buf, (uint32_t)len, &h) != 0) return 1;

    uint8_t asc[5];
    int32_t asc_len = mfmt_audio_aac_config_encode(asc, sizeof asc, h.profile + 1, (int32_t)h.sample_rate,
                                                   h.channel_configuration);
    mp4_aac_data cfg = {NULL, NULL, 0, 0, 0, (uint32_t)asc_len, asc};
    mp4_aac_config aac = {1, &cfg};
    mp4_file *f = mp4_file_create(argv[2], "wb+", 3);
    mp4_track *t = f ? mp4_file_create_track(f, NULL, &aac, "aac", 3) : NULL;
    if (!t) return 1;

    uint32_t frames = 0;
    uint64_t samples = 0;
    for (size_t pos = 0; pos + 7 <= len;) {
        if (mfmt_audio_aac_adts_header_decode(buf + pos, (uint32_t)(len - pos), &h) != 0) break;
        uint32_t head = h.protection_absent ? 7 : 9;
        if (h.frame_length <= head || pos + h.frame_length > len) break;
        samples += 1024;
        /* Raw frames without their ADTS header; each time stamp is the
         * frame's end in milliseconds. */
        mp4_sample s = {h.frame_length - head, buf + pos + head, 1, (uint32_t)(1000 + samples * 1000 / h.sample_rate)};
        if (mp4_file_write_sample(t, &s) != 0) return 1;
        pos += h.frame_length;
        ++frames;
    }
    printf("%u AAC frames into %s\n", frames, argv[2]);
    return mp4_file_destroy(f) == 0 && frames > 0 ? 0 : 1;
}
