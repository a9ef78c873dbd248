/* A store device over an image file or a block device: the reference way to
 * put a segvault store on real storage.
 *
 *     smss_dev_ctrl ctrl = {0};
 *     ctrl.seg_index_window_num = 64;          cache sizes are the caller's
 *     if (filedev_open(&ctrl, "/dev/mmcblk0p3", 0, FILEDEV_DURABLE) != 0) ...
 *     smss_dev *dev = smss_create(&ctrl);
 *     ...
 *     smss_destroy(dev);
 *     filedev_close(&ctrl);
 *
 * The store's write order is what makes a power loss repairable, and it is
 * only as good as the device's: with FILEDEV_DURABLE every write is on the
 * medium (O_DSYNC) when the callback returns. Without it, writes sit in the
 * page cache until filedev_sync or filedev_close.
 *
 * For a card or disk being filled, FILEDEV_DIRECT writes around the page
 * cache, so a block is never read from the medium just to be overwritten.
 * Attach the device to the store too: it then hands over whole 512-byte
 * blocks where its format leaves the rest of a block unused, and, where
 * every write waits for the medium (durable or direct), one write per
 * segment:
 *
 *     filedev_open(&ctrl, path, 0, FILEDEV_DURABLE | FILEDEV_DIRECT);
 *     smss_dev *dev = smss_create(&ctrl);
 *     filedev_attach(dev, &ctrl);
 *
 * Ownership: filedev_open puts a device record of its own (the open file,
 * the bounce buffer, the last errno) behind ctrl->dev_ctx; it is freed by
 * filedev_close, which must come after smss_destroy of the store over it.
 * The caller keeps ctrl itself. The callbacks may also be reached through
 * the store's copy of ctrl, which carries the same dev_ctx.
 *
 * Threads: a device is driven by its store, whose calls the caller already
 * serializes; the callbacks and filedev_sync share the device record (the
 * bounce buffer, the errno) and must not run at once on one device.
 * Separate devices are independent; filedev_holder keeps no state and may
 * be called from any thread.
 *
 * Results: the entries return 0 or -errno (never a store code); the
 * callbacks return what the store expects (0 or smss_err_write_fail for a
 * write, the bytes read for a read), with the errno kept for
 * filedev_errno. Its lines go under "lib.orvex.filedev.filedev". */
#ifndef ORVEX_FILEDEV_H
#define ORVEX_FILEDEV_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define FILEDEV_VERSION "0.1.0"

#include <stdint.h>

#include "segvault.h"

#if defined(__GNUC__)
#define FILEDEV_API __attribute__((visibility("default")))
#else
#define FILEDEV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FILEDEV_CREATE = 1,  /* create a missing image and extend it to size bytes */
    FILEDEV_DURABLE = 2, /* every write reaches the medium before it returns */
    FILEDEV_READONLY = 4, /* writes fail with smss_err_write_fail */
    /* O_DIRECT: transfers bypass the page cache through aligned buffers of
     * the device's own. A transfer that does not cover whole blocks reads
     * only its first and last block; the bytes beyond the last whole block
     * of the file go through the page cache. Where the file system refuses
     * O_DIRECT the device is opened without it and one line is logged
     * ("lib.orvex.filedev.filedev"); filedev_direct tells which it got. */
    FILEDEV_DIRECT = 8,
    /* Write-behind: filedev_attach also asks the store to gather each
     * writer's segments into 1 MiB writes (SMSS_DEV_GATHER), so a card
     * being filled gets large requests. Segments since the last
     * smss_cluster_flush are then lost if the process dies. Ignored with
     * FILEDEV_DURABLE. */
    FILEDEV_WRITE_BEHIND = 16,
    /* One writer per device: an image is claimed with an open file
     * description lock over the whole file (F_OFD_SETLK; a write lock, a
     * read lock with FILEDEV_READONLY, so readers that ask for it keep a
     * writer out but not each other), a block device with a second open
     * with O_EXCL (nothing with FILEDEV_READONLY). The claim lasts until
     * filedev_close and ends with the process however it ends. Another
     * open that holds it makes filedev_open return -EBUSY; filedev_holder
     * names it. Opens without the flag are not held off. */
    FILEDEV_EXCLUSIVE = 32
};

/* Opens path (a regular file or a block device) and fills ctrl's dev_ctx
 * and four callbacks; the cache fields of ctrl are left as the caller set
 * them. size 0 takes the size of the file or device; a size beyond it is
 * refused unless FILEDEV_CREATE extends a regular file. Returns 0, or
 * -errno (-EINVAL for bad arguments or FILEDEV_CREATE with
 * FILEDEV_READONLY, -ENODEV for anything but a file or block device,
 * -ENOSPC for a size beyond the end). */
FILEDEV_API int32_t filedev_open(smss_dev_ctrl *ctrl, const char *path, uint64_t size, uint32_t flags);

/* The process that holds path (FILEDEV_EXCLUSIVE on an image, any open of
 * a block device): its pid, with its command name in name (name_len bytes,
 * NUL-terminated; may be 0). 0 when none of the caller's processes is
 * found (another user's, or a mount); -errno when path cannot be stat'ed. */
FILEDEV_API int32_t filedev_holder(const char *path, char *name, uint32_t name_len);

/* Size in bytes the device was opened with; 0 for a closed ctrl. */
FILEDEV_API uint64_t filedev_size(const smss_dev_ctrl *ctrl);

/* errno of the last failed read or write (0 when none failed). */
FILEDEV_API int32_t filedev_errno(const smss_dev_ctrl *ctrl);

/* Block size of direct transfers (offsets, lengths and buffers aligned to
 * it go straight to the medium); 0 when the device is not in direct mode. */
FILEDEV_API uint32_t filedev_direct(const smss_dev_ctrl *ctrl);

/* The vectored write for smss_dev_writev_set: the pieces one after the
 * other from pos in one pwritev (in direct mode, one aligned transfer). */
FILEDEV_API int32_t filedev_writev(smss_dev_ctrl *ctrl, uint64_t pos, const smss_dev_piece *pieces,
                                   uint32_t count);

/* The read-ahead hint for smss_dev_readahead_set: asks the kernel to read
 * the range into the page cache in the background (posix_fadvise
 * WILLNEED); nothing in direct mode, whose reads bypass that cache. */
FILEDEV_API void filedev_readahead(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len);

/* Registers filedev_writev with the store opened over ctrl: with
 * SMSS_DEV_WHOLE_BLOCKS in direct mode, SMSS_DEV_WRITE_THROUGH when the
 * device is durable or direct, SMSS_DEV_GATHER when it was opened with
 * FILEDEV_WRITE_BEHIND and is not durable; and filedev_readahead. 0, or the result of
 * smss_dev_writev_set or smss_dev_readahead_set (-EINVAL for a closed
 * ctrl). */
FILEDEV_API int32_t filedev_attach(smss_dev *dev, const smss_dev_ctrl *ctrl);

/* Makes every write so far durable. 0, or -errno. */
FILEDEV_API int32_t filedev_sync(const smss_dev_ctrl *ctrl);

/* Syncs and closes; ctrl's dev_ctx and callbacks are cleared. Returns 0,
 * or -errno when the final sync or close failed (writes may be lost).
 * A closed ctrl is accepted. */
FILEDEV_API int32_t filedev_close(smss_dev_ctrl *ctrl);

/* The version of the loaded library, FILEDEV_VERSION when it matches this header. */
FILEDEV_API const char *filedev_version(void);

#ifdef __cplusplus
}
#endif

#endif
