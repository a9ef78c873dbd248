/* A host that writes its own data to standard output while every library
 * meets blank or hostile input: the libraries' lines must stay off it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "basekit.h"
#include "boxfile.h"
#include "esparse.h"
#include "segvault.h"
#include "sysglue.h"
#ifdef QUIET_POSTBUS
#include "postbus.h"
#endif
#ifdef QUIET_KINDREG
#include "kindreg.h"
#endif

#define DEV_SIZE (16u * 65536u)
static unsigned char blank[DEV_SIZE];

static int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    (void)c;
    if (pos > DEV_SIZE || len > DEV_SIZE - pos) return smss_err_write_fail;
    memcpy(blank + pos, buf, (size_t)len);
    return 0;
}
static uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    (void)c;
    if (pos >= DEV_SIZE) return 0;
    if (len > DEV_SIZE - pos) len = DEV_SIZE - pos;
    memcpy(buf, blank + pos, (size_t)len);
    return (uint32_t)len;
}
static void *dev_malloc(smss_dev_ctrl *c, uint32_t size) { (void)c; return malloc(size ? size : 1); }
static void dev_free(smss_dev_ctrl *c, void *p) { (void)c; free(p); }

int main(int argc, char **argv) {
    const char *junk = argc > 1 ? argv[1] : "quiet_junk.bin";
    int refused = 0;

    /* segvault: a blank device, then a reader on a cluster that is not there. */
    smss_dev_ctrl ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    ctrl.dev_write = dev_write;
    ctrl.dev_read = dev_read;
    ctrl.dev_malloc = dev_malloc;
    ctrl.dev_free = dev_free;
    smss_dev *dev = smss_create(&ctrl);
    refused += smss_cluster_open(dev, 9999, 'r') == NULL;
    smss_destroy(dev);

    /* boxfile: a file of garbage read as an MP4. */
    FILE *f = fopen(junk, "wb");
    if (!f) return 2;
    for (int i = 0; i < 4096; ++i) fputc((i * 131) & 0xff, f);
    fclose(f);
    mp4_file *m = mp4_file_create(junk, "rb", 3);
    refused += m == NULL;
    if (m) mp4_file_destroy(m);

    /* esparse: a truncated ADTS header and an SPS of junk. */
    const uint8_t bad[] = {0xff, 0xf1, 0x00};
    mfmt_audio_aac_adts_header h;
    refused += mfmt_audio_aac_adts_header_decode(bad, sizeof bad, &h) != 0;
    mfmt_video_h264_sps sps;
    refused += mfmt_video_h264_decode_sps(bad, sizeof bad, &sps) != 0;

    /* basekit: JSON that is not. */
    refused += json_decode(5, "{[}}") == NULL;

    /* sysglue: a directory under a plain file. */
    char under_file[4096];
    snprintf(under_file, sizeof under_file, "%s/sub", junk);
    refused += sysglue_obj.dir_make(under_file) != 0;

#ifdef QUIET_POSTBUS
    refused += mmq_open(NULL, 1) == NULL;
#endif
#ifdef QUIET_KINDREG
    {
        /* A table of zero bytes is no table. */
        static const uint64_t fake[16] = {0};
        refused += kindreg_table_destroy((struct kindreg_table *)fake) != 0;
        refused += kindreg_reg_types(NULL, 0, NULL) != 0;
    }
#endif
    /* The host's own data goes to standard error here, so that the test
     * can demand an empty standard output. */
    fprintf(stderr, "quiet_probe: %d refusals\n", refused);
    return 0;
}
