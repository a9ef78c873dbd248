/* A program built against the installed kit: one call into each library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "basekit.h"
#include "boxfile.h"
#include "esparse.h"
#include "filedev.h"
#include "kindreg.h"
#include "postbus.h"
#include "segvault.h"
#include "sysglue.h"

/* Makes a small call into each library and stops at the first wrong answer, returning 1 with that
   library's name on stderr. The store library runs on a static array reached through four
   callbacks, so its format step needs no disk. The MP4 and file device steps do write real files,
   and the version comparison comes last. */
#define DEV_SIZE (16u * 65536u)
static unsigned char dev_mem[DEV_SIZE];

static int32_t mem_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    (void)c;
    /* Testing pos first keeps the subtraction from wrapping; adding pos and len could overflow and
       let a bad range through. */
    if (pos > DEV_SIZE || len > DEV_SIZE - pos) return smss_err_write_fail;
    memcpy(dev_mem + pos, buf, (size_t)len);
    return 0;
}

static uint32_t mem_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    (void)c;
    if (pos >= DEV_SIZE) return 0;
    /* A read across the end is cut short: 100 bytes asked for 10 before the end returns 10. */
    if (len > DEV_SIZE - pos) len = DEV_SIZE - pos;
    memcpy(buf, dev_mem + pos, (size_t)len);
    return (uint32_t)len;
}

static void *mem_malloc(smss_dev_ctrl *c, uint32_t size) {
    (void)c;
    /* malloc(0) may return NULL, which would look like a failed allocation. */
    return malloc(size ? size : 1);
}

static void mem_free(smss_dev_ctrl *c, void *p) {
    (void)c;
    free(p);
}

static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    const char *mp4_path = argc > 1 ? argv[1] : "consumer.mp4";
    /* 0xCBF43926 is the well-known CRC-32 check value for these nine digits. */
    if (mcrc_32(0, "123456789", 9) != 0xCBF43926u) return fail("basekit");

    uint8_t adts[7];
    mfmt_audio_aac_adts_header h;
    /* The frame length counts the header too: 7 bytes plus a payload of 100 gives 107. */
    if (mfmt_audio_aac_adts_header_encode(adts, 0, 0, 1, 44100, 2, 100) != 0 ||
        mfmt_audio_aac_adts_header_decode(adts, sizeof adts, &h) != 0 || h.frame_length != 107)
        return fail("esparse");

    smss_dev_ctrl ctrl;
    /* Callbacks and fields not set below stay null or zero. */
    memset(&ctrl, 0, sizeof ctrl);
    ctrl.dev_write = mem_write;
    ctrl.dev_read = mem_read;
    ctrl.dev_malloc = mem_malloc;
    ctrl.dev_free = mem_free;
    /* A blank device holds no store yet: no need to hear about it. */
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *dev = smss_create(&ctrl);
    smss_format_param p = {512, 65536, DEV_SIZE, 0};
    smss_stor_info si;
    /* The device is 16 times 65536 bytes, and a fresh format must report 14 free clusters. The
       order matters, since the count is read only after formatting succeeds. */
    if (!dev || smss_format(dev, &p) != 0 || smss_info_get(dev, &si) != 0 || si.free_cluster_num != 14)
        return fail("segvault");
    smss_destroy(dev);

    mp4_file *f = mp4_file_create(mp4_path, "wb+", 3);
    if (!f) return fail("boxfile");
    mp4_file_destroy(f);

    /* Only checks that the function pointer is filled in; nothing is opened through it. */
    if (!sysglue_obj.file_open) return fail("sysglue");

    /* The file device over a fresh image next to the MP4. */
    char img[4096];
    snprintf(img, sizeof img, "%s.img", mp4_path);
    smss_dev_ctrl fctrl;
    memset(&fctrl, 0, sizeof fctrl);
    if (filedev_open(&fctrl, img, 1u << 20, FILEDEV_CREATE) != 0 || filedev_size(&fctrl) != (1u << 20) ||
        filedev_close(&fctrl) != 0)
        return fail("filedev");

    /* Each loaded library names the version of the header it was built with. */
    const char *versions[][2] = {
        {basekit_version(), BASEKIT_VERSION}, {sysglue_version(), SYSGLUE_VERSION},
        {mfmt_version(), ESPARSE_VERSION},    {smss_version(), SEGVAULT_VERSION},
        {filedev_version(), FILEDEV_VERSION}, {mp4_version(), BOXFILE_VERSION},
        {kindreg_version(), KINDREG_VERSION}, {postbus_version(), POSTBUS_VERSION},
    };
    /* Compares text exactly, so a header and a loaded library from different installs are caught
       here. */
    for (size_t i = 0; i < sizeof versions / sizeof versions[0]; ++i)
        if (strcmp(versions[i][0], versions[i][1]) != 0) return fail("a library of another version");
    printf("version %s\n", smss_version());
    printf("consumer: all libraries answered\n");
    return 0;
}
