/* segvault: a store on a device in memory; one time-stamped segment
 * written, then found again by time and read back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "segvault.h"

#define SIZE (16u * 65536u)
/* Room for 16 clusters of the 65536 bytes that main formats with. */
static uint8_t disk[SIZE];

static int32_t dev_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    (void)c;
    /* Comparing len with the space left avoids pos + len, which could wrap; testing pos first
       keeps SIZE - pos from wrapping. */
    if (pos > SIZE || len > SIZE - pos) return smss_err_write_fail;
    memcpy(disk + pos, buf, (size_t)len);
    return 0;
}
static uint32_t dev_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    (void)c;
    /* Unlike a write, a read past the end is cut short and reports its byte count: 1024 bytes
       asked at SIZE - 512 return 512. */
    if (pos >= SIZE) return 0;
    if (len > SIZE - pos) len = SIZE - pos;
    memcpy(buf, disk + pos, (size_t)len);
    return (uint32_t)len;
}
static void *dev_malloc(smss_dev_ctrl *c, uint32_t size) { (void)c; return malloc(size); }
static void dev_free(smss_dev_ctrl *c, void *p) { (void)c; free(p); }

int main(void) {
    smss_dev_ctrl ctrl = {0};
    ctrl.dev_write = dev_write;
    ctrl.dev_read = dev_read;
    ctrl.dev_malloc = dev_malloc;
    ctrl.dev_free = dev_free;
    smss_dev *dev = smss_create(&ctrl); /* a blank device: state 1 until formatted */
    smss_format_param fp = {512, 65536, SIZE, 0};
    if (smss_format(dev, &fp) != 0) return 1;

    smss_cluster_owner owner = {{'c', 'a', 'm', '0'}, {0}};
    smss_cluster_hdl *w = smss_cluster_alloc(dev, &owner, 'w');
    const char frame[] = "one access unit";
    smss_seg_desc d = {0};
    /* Counts the terminating zero, 16 bytes in all, so the text read back can be printed and
       compared as a string. */
    d.data_len = sizeof frame;
    d.start_time = 1000;
    d.end_time = 1040;
    d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END; /* a whole segment */
    if (!w || smss_segment_write(dev, w, &d, frame) != 0) return 1;
    /* Taken while the writer is still open, because the cluster's id is needed to reopen it for
       reading. */
    smss_cluster_info ci;
    smss_cluster_info_get(dev, w, &ci);
    smss_cluster_close(dev, w); /* seals the cluster */

    smss_cluster_hdl *r = smss_cluster_open(dev, ci.phy_id, 'r');
    /* Lies inside [1000, 1040), so the seek by time lands on the one segment. */
    uint64_t when = 1020;
    smss_seg_info seg;
    char back[64];
    uint32_t got = 0;
    if (!r || smss_segment_seek(dev, r, NULL, &when, &seg) != 0 ||
        smss_segment_read(dev, r, sizeof back, back, &got) != 0)
        return 1;
    printf("cluster %u, segment %u [%llu, %llu): \"%s\"\n", ci.phy_id, seg.sid,
           (unsigned long long)seg.start_time, (unsigned long long)seg.end_time, back);
    smss_cluster_close(dev, r);
    smss_destroy(dev);
    return got == sizeof frame && strcmp(back, frame) == 0 ? 0 : 1;
}
