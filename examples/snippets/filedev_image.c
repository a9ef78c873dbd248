/* The file device: a store on an image file (or a block device), every
 * write durable before it is acknowledged, written around the page cache. */
#include <stdio.h>

#include "filedev.h"

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "store.img";
    smss_dev_ctrl ctrl = {0};
    ctrl.seg_cache_num = 16;          /* index entries batched per writer */
    ctrl.seg_index_window_num = 64;   /* index entries a reader caches */
    ctrl.cluster_info_cache_num = 64; /* cluster summaries cached */
    if (filedev_open(&ctrl, path, 64u << 20, FILEDEV_CREATE | FILEDEV_DURABLE | FILEDEV_DIRECT) != 0)
        return 1;
    smss_dev *dev = smss_create(&ctrl);
    if (!dev || filedev_attach(dev, &ctrl) != 0) return 1; /* one write per segment */
    smss_stor_info info;
    smss_info_get(dev, &info);
    if (info.state != 0) { /* no store on it yet */
        smss_format_param fp = {512, 1u << 20, filedev_size(&ctrl), 0};
        if (smss_format(dev, &fp) != 0) return 1;
        smss_info_get(dev, &info);
    }
    printf("%s: %u clusters, %u free\n", path, info.total_cluster_num, info.free_cluster_num);
    smss_destroy(dev);
    return filedev_close(&ctrl) == 0 ? 0 : 1;
}
