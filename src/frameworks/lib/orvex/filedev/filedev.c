/* Every access is one pread/pwrite at the store's exact position and
 * length; short transfers are continued, EINTR retried. */
#define _GNU_SOURCE
#include "filedev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct filedev {
    int fd;
    int last_errno;
    uint64_t size;
} filedev;

static filedev *dev_of(const smss_dev_ctrl *ctrl) {
    return ctrl ? (filedev *)ctrl->dev_ctx : NULL;
}

static int32_t filedev_write(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, const void *buf) {
    filedev *d = dev_of(ctrl);
    if (!d || (!buf && len) || pos > d->size || len > d->size - pos) {
        if (d) d->last_errno = EINVAL;
        return smss_err_write_fail;
    }
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = pwrite(d->fd, p, (size_t)len, (off_t)pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            d->last_errno = n < 0 ? errno : EIO;
            return smss_err_write_fail;
        }
        p += n;
        pos += (uint64_t)n;
        len -= (uint64_t)n;
    }
    return 0;
}

/* The result is a 32-bit count: a length that could not be reported is
 * refused rather than truncated. */
static uint32_t filedev_read(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, void *buf) {
    filedev *d = dev_of(ctrl);
    if (!d || !buf || len > UINT32_MAX) {
        if (d) d->last_errno = EINVAL;
        return 0;
    }
    if (pos >= d->size) return 0;
    if (len > d->size - pos) len = d->size - pos;
    char *p = (char *)buf;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(d->fd, p + done, (size_t)(len - done), (off_t)(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) d->last_errno = errno;
        if (n <= 0) break;
        done += (uint64_t)n;
    }
    return (uint32_t)done;
}

static void *filedev_malloc(smss_dev_ctrl *ctrl, uint32_t size) {
    (void)ctrl;
    return malloc(size ? size : 1);
}

static void filedev_free(smss_dev_ctrl *ctrl, void *ptr) {
    (void)ctrl;
    free(ptr);
}

static int32_t fail_close(int fd, int e) {
    close(fd);
    return -e;
}

int32_t filedev_open(smss_dev_ctrl *ctrl, const char *path, uint64_t size, uint32_t flags) {
    if (!ctrl || !path || !*path) return -EINVAL;
    if ((flags & FILEDEV_CREATE) && (flags & FILEDEV_READONLY)) return -EINVAL;
    int oflags = O_CLOEXEC | ((flags & FILEDEV_READONLY) ? O_RDONLY : O_RDWR);
    if (flags & FILEDEV_CREATE) oflags |= O_CREAT;
    if (flags & FILEDEV_DURABLE) oflags |= O_DSYNC;
    /* Non-blocking until the type is known: opening a FIFO would otherwise
     * wait for a writer forever. */
    int fd = open(path, oflags | O_NONBLOCK, 0644);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) return fail_close(fd, errno);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return fail_close(fd, ENODEV);
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail_close(fd, errno);
    uint64_t have = (uint64_t)st.st_size;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return fail_close(fd, errno);
        have = bytes;
    } else if (size > have && (flags & FILEDEV_CREATE)) {
        if (size > (uint64_t)INT64_MAX) return fail_close(fd, EFBIG);
        if (ftruncate(fd, (off_t)size) != 0) return fail_close(fd, errno);
        /* A durable device must not lose its own length either. */
        if ((flags & FILEDEV_DURABLE) && fsync(fd) != 0) return fail_close(fd, errno);
        have = size;
    }
    if (size == 0) size = have;
    if (size > have) return fail_close(fd, ENOSPC);
    filedev *d = (filedev *)malloc(sizeof *d);
    if (!d) return fail_close(fd, ENOMEM);
    d->fd = fd;
    d->last_errno = 0;
    d->size = size;
    ctrl->dev_ctx = d;
    ctrl->dev_write = filedev_write;
    ctrl->dev_read = filedev_read;
    ctrl->dev_malloc = filedev_malloc;
    ctrl->dev_free = filedev_free;
    return 0;
}

uint64_t filedev_size(const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    return d ? d->size : 0;
}

int32_t filedev_errno(const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    return d ? d->last_errno : 0;
}

int32_t filedev_sync(const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    if (!d) return -EINVAL;
    return fdatasync(d->fd) == 0 ? 0 : -errno;
}

int32_t filedev_close(smss_dev_ctrl *ctrl) {
    filedev *d = dev_of(ctrl);
    if (!d) return 0;
    int32_t ret = 0;
    /* EINVAL: the descriptor is read-only or cannot be synced; nothing was lost. */
    if (fdatasync(d->fd) != 0 && errno != EINVAL && errno != EROFS) ret = -errno;
    if (close(d->fd) != 0 && ret == 0) ret = -errno;
    free(d);
    ctrl->dev_ctx = NULL;
    ctrl->dev_write = NULL;
    ctrl->dev_read = NULL;
    ctrl->dev_malloc = NULL;
    ctrl->dev_free = NULL;
    return ret;
}
