/* Every access is one pread/pwrite (or pwritev) at the store's exact
 * position and length; short transfers are continued, EINTR retried.
 * In direct mode the transfer goes through an aligned buffer of the
 * device's own unless the caller's already is aligned. */
#define _GNU_SOURCE
#include "filedev.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "basekit.h"
#include "filedev_lock.h"

/* Largest direct transfer staged at once through the bounce buffer. */
#define FILEDEV_CHUNK (1u << 20)

typedef struct filedev {
    int fd;
    int last_errno;
    uint64_t size;
    uint32_t align;   /* direct mode: block size; 0 = page cache */
    int bfd;          /* direct mode: the same file through the page cache */
    uint64_t dio_end; /* direct mode: bytes below reach the medium directly */
    uint8_t *bounce;
    size_t bounce_cap;
    int durable;
    int readonly; /* nothing of ours to sync at close */
    int behind;   /* FILEDEV_WRITE_BEHIND without FILEDEV_DURABLE */
} filedev;

static int32_t log_level = 6;
static int log_ready;

/* The release store pairs with the acquire load, so a thread that reads log_ready as 1 also sees
   what printf_ex_init did to log_level. At least one argument must follow fmt, because __VA_ARGS__
   stands between commas. */
#define FILEDEV_LOG(kind, fmt, ...)                                                          \
    do {                                                                                     \
        if (!__atomic_load_n(&log_ready, __ATOMIC_ACQUIRE)) {                                \
            printf_ex_init("lib.orvex.filedev.filedev", &log_level);                         \
            __atomic_store_n(&log_ready, 1, __ATOMIC_RELEASE);                               \
        }                                                                                    \
        if (printf_ex_level(&log_level) >= 2)                                                \
            printf_ex("[%s] " kind ": " fmt " %s:%d\r\n", mtime2s(NULL, NULL), __VA_ARGS__, \
                      "src/frameworks/lib/orvex/filedev/filedev", __LINE__);                 \
    } while (0)

/* NULL both for a missing ctrl and for one that filedev_close has cleared, so callers need a
   single check. */
static filedev *dev_of(const smss_dev_ctrl *ctrl) {
    return ctrl ? (filedev *)ctrl->dev_ctx : NULL;
}

/* Works only for a power of two: with a = 4096 the mask is 4095, so 8192 gives 0 (aligned) and
   8200 leaves 8 (not aligned). */
static int aligned(uint64_t v, uint32_t a) { return (v & (a - 1)) == 0; }

/* Keeps the errno for filedev_errno and returns the one code the store understands, so a caller
   can write "return fail(...)". */
static int32_t fail(filedev *d, int e) {
    d->last_errno = e;
    return smss_err_write_fail;
}

/* Writes everything or fails; after a failure, a leading part of the range may already have been
   written. */
static int32_t pwrite_all(filedev *d, int fd, const void *buf, uint64_t len, uint64_t pos) {
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = pwrite(fd, p, (size_t)len, (off_t)pos);
        if (n < 0 && errno == EINTR) continue;
        /* A result of 0 with bytes left is turned into EIO, since retrying it could loop forever. */
        if (n <= 0) return fail(d, n < 0 ? errno : EIO);
        p += n;
        pos += (uint64_t)n;
        len -= (uint64_t)n;
    }
    return 0;
}

/* Bytes read before the end of the file or an error (errno kept). */
static uint64_t pread_all(filedev *d, int fd, void *buf, uint64_t len, uint64_t pos) {
    char *p = (char *)buf;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, (size_t)(len - done), (off_t)(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) d->last_errno = errno;
        if (n <= 0) break;
        done += (uint64_t)n;
    }
    return done;
}

/* Returns the staging buffer, allocated on first use and reused while n fits. Growing does not
   carry the old contents over. Reads and writes share it, so what it holds lasts only until the
   next transfer. */
static uint8_t *bounce(filedev *d, size_t n) {
    if (n <= d->bounce_cap) return d->bounce;
    void *p = NULL;
    /* Aligned to at least a page, and to the block size when that is larger, so the buffer meets
       the memory side of the direct I/O rules. */
    size_t a = d->align > 4096 ? d->align : 4096;
    /* The new block is obtained before the old one is freed; on failure the device keeps a valid
       bounce and bounce_cap. */
    if (posix_memalign(&p, a, n) != 0) return NULL;
    free(d->bounce);
    d->bounce = (uint8_t *)p;
    d->bounce_cap = n;
    return d->bounce;
}

/* Pieces as iovecs, then one pwritev continued over short writes. */
static int32_t writev_all(filedev *d, int fd, uint64_t pos, const smss_dev_piece *pieces, uint32_t count) {
    struct iovec small[16];
    /* Up to 16 pieces need no heap; the pointer comparison at the end tells whether there is
       something to free. */
    struct iovec *iov = count <= 16 ? small : (struct iovec *)malloc(count * sizeof *iov);
    if (!iov) return fail(d, ENOMEM);
    int n = 0;
    /* Empty pieces are left out, so every iovec entry has bytes to transfer. */
    for (uint32_t i = 0; i < count; ++i)
        if (pieces[i].len) {
            iov[n].iov_base = (void *)pieces[i].data;
            iov[n].iov_len = pieces[i].len;
            ++n;
        }
    int32_t ret = 0;
    struct iovec *at = iov;
    while (n > 0) {
        /* The kernel takes at most IOV_MAX entries per call; the rest follow in later turns of the
           loop. */
        ssize_t w = pwritev(fd, at, n > IOV_MAX ? IOV_MAX : n, (off_t)pos);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ret = fail(d, w < 0 ? errno : EIO);
            break;
        }
        pos += (uint64_t)w;
        /* Drops the entries written in full, then trims the one cut in the middle. With lengths
           100 and 200 and w = 150, the first entry goes, w becomes 50, and the second continues 50
           bytes in with 150 left. */
        while (n > 0 && (size_t)w >= at->iov_len) {
            w -= (ssize_t)at->iov_len;
            ++at;
            --n;
        }
        if (n > 0) {
            at->iov_base = (char *)at->iov_base + w;
            at->iov_len -= (size_t)w;
        }
    }
    if (iov != small) free(iov);
    return ret;
}

/* Direct write of len bytes of the pieces at pos (pos + len <= dio_end):
 * staged chunk by chunk in the bounce buffer, the first and last block read
 * first when the write covers them only in part. */
static int32_t direct_writev(filedev *d, uint64_t pos, uint64_t len, const smss_dev_piece *pieces,
                             uint32_t count) {
    const uint32_t A = d->align;
    /* A single piece with position, length and address all aligned can go to the descriptor as it
       is, with no copy. */
    if (count == 1 && aligned(pos, A) && aligned(len, A) && aligned((uintptr_t)pieces[0].data, A))
        return pwrite_all(d, d->fd, pieces[0].data, len, pos);
    const uint64_t end = pos + len;
    /* Widens the range to whole blocks. With A = 4096, pos = 5000 and len = 10000, end is 15000,
       start 4096 and stop 16384, so three blocks are written. As dio_end is a block multiple, stop
       never passes it. */
    const uint64_t start = pos & ~(uint64_t)(A - 1);
    const uint64_t stop = (end + A - 1) & ~(uint64_t)(A - 1);
    uint32_t pi = 0;
    uint64_t off = 0; /* bytes of piece pi already staged */
    for (uint64_t cs = start; cs < stop; cs += FILEDEV_CHUNK) {
        const uint64_t ce = cs + FILEDEV_CHUNK < stop ? cs + FILEDEV_CHUNK : stop;
        uint8_t *b = bounce(d, FILEDEV_CHUNK);
        if (!b) return fail(d, ENOMEM);
        int head_read = 0;
        /* True only in the first chunk, when pos lies inside a block. The bytes ahead of pos must
           be loaded, or the block write would replace them with stale buffer contents. */
        if (cs < pos) {
            if (pread_all(d, d->fd, b, A, cs) != A) return fail(d, d->last_errno ? d->last_errno : EIO);
            head_read = 1;
        }
        /* The same for the bytes after end in the last block. It is skipped when that block is
           also the first one and already loaded: pos = 5000 and len = 100 touch only block 4096 to
           8192. */
        if (ce > end && !(head_read && ce - A == cs)) {
            if (pread_all(d, d->fd, b + (ce - A - cs), A, ce - A) != A)
                return fail(d, d->last_errno ? d->last_errno : EIO);
        }
        uint64_t at = cs > pos ? cs : pos;
        const uint64_t to = ce < end ? ce : end;
        while (at < to) {
            /* A loop rather than a single test, so that empty pieces are stepped over too. pi and
               off carry on from chunk to chunk, as one piece may span several. */
            while (pi < count && off == pieces[pi].len) {
                ++pi;
                off = 0;
            }
            uint64_t n = pieces[pi].len - off;
            if (n > to - at) n = to - at;
            memcpy(b + (at - cs), (const uint8_t *)pieces[pi].data + off, (size_t)n);
            off += n;
            at += n;
        }
        int32_t r = pwrite_all(d, d->fd, b, ce - cs, cs);
        if (r != 0) return r;
    }
    return 0;
}

/* Common path of both write entry points: checks the whole request before the first byte is
   written, then chooses the descriptor. */
static int32_t do_writev(filedev *d, uint64_t pos, const smss_dev_piece *pieces, uint32_t count) {
    uint64_t len = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pieces[i].len && !pieces[i].data) return fail(d, EINVAL);
        len += pieces[i].len;
    }
    /* Comparing len with size - pos, after pos is known not to exceed size, avoids a sum pos + len
       that could wrap. */
    if (pos > d->size || len > d->size - pos) return fail(d, EINVAL);
    if (len == 0) return 0;
    /* A range reaching past dio_end goes through the page cache as a whole, including its part
       below dio_end; it is not split. */
    if (d->align && pos + len <= d->dio_end) return direct_writev(d, pos, len, pieces, count);
    return writev_all(d, d->align ? d->bfd : d->fd, pos, pieces, count);
}

static int32_t filedev_write(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, const void *buf) {
    filedev *d = dev_of(ctrl);
    if (!d) return smss_err_write_fail;
    /* The length of a piece is stored in 32 bits, so a larger one is refused instead of being cut
       by the cast below. */
    if ((!buf && len) || len > UINT32_MAX) return fail(d, EINVAL);
    smss_dev_piece p = {(uint32_t)len, buf};
    return do_writev(d, pos, &p, 1);
}

int32_t filedev_writev(smss_dev_ctrl *ctrl, uint64_t pos, const smss_dev_piece *pieces, uint32_t count) {
    filedev *d = dev_of(ctrl);
    if (!d) return smss_err_write_fail;
    if (!pieces && count) return fail(d, EINVAL);
    return do_writev(d, pos, pieces, count);
}

/* Direct read through the bounce buffer: the blocks around the range,
 * chunk by chunk. */
static uint64_t direct_read(filedev *d, uint64_t pos, uint64_t len, uint8_t *out) {
    const uint32_t A = d->align;
    if (aligned(pos, A) && aligned(len, A) && aligned((uintptr_t)out, A))
        return pread_all(d, d->fd, out, len, pos);
    /* The same widening as for writes: pos = 5000 and len = 100 with 4096-byte blocks read 4096 to
       8192, and 100 bytes are copied from offset 904 of the buffer. */
    const uint64_t end = pos + len;
    const uint64_t stop = (end + A - 1) & ~(uint64_t)(A - 1);
    uint64_t done = 0;
    for (uint64_t cs = pos & ~(uint64_t)(A - 1); cs < stop; cs += FILEDEV_CHUNK) {
        const uint64_t want = stop - cs < FILEDEV_CHUNK ? stop - cs : FILEDEV_CHUNK;
        uint8_t *b = bounce(d, FILEDEV_CHUNK);
        if (!b) {
            d->last_errno = ENOMEM;
            break;
        }
        const uint64_t got = pread_all(d, d->fd, b, want, cs);
        const uint64_t from = cs > pos ? cs : pos;
        uint64_t to = cs + got < end ? cs + got : end;
        /* A short read may end before pos, in which case there is nothing to copy. */
        if (to > from) {
            memcpy(out + (from - pos), b + (from - cs), (size_t)(to - from));
            done += to - from;
        }
        /* Stops at the first short chunk, so the count returned describes one unbroken run from
           pos. */
        if (got < want) break;
    }
    return done;
}

/* The result is a 32-bit count: a length that could not be reported is
 * refused rather than truncated. */
static uint32_t filedev_read(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len, void *buf) {
    filedev *d = dev_of(ctrl);
    if (!d || !buf || len > UINT32_MAX) {
        if (d) d->last_errno = EINVAL;
        return 0;
    }
    /* Reading at or past the end yields 0 without touching last_errno; a range crossing the end is
       shortened to what the device holds. */
    if (pos >= d->size) return 0;
    if (len > d->size - pos) len = d->size - pos;
    if (!d->align) return (uint32_t)pread_all(d, d->fd, buf, len, pos);
    if (pos + len <= d->dio_end) return (uint32_t)direct_read(d, pos, len, (uint8_t *)buf);
    /* The file's last partial block: through the page cache, which the
     * direct writes keep current. */
    return (uint32_t)pread_all(d, d->bfd, buf, len, pos);
}

static void *filedev_malloc(smss_dev_ctrl *ctrl, uint32_t size) {
    (void)ctrl;
    /* malloc(0) may return NULL, which would look like a failed allocation. */
    return malloc(size ? size : 1);
}

static void filedev_free(smss_dev_ctrl *ctrl, void *ptr) {
    (void)ctrl;
    free(ptr);
}

/* e is evaluated before close runs, so passing errno is fine even if close changes it. */
static int32_t fail_close(int fd, int e) {
    close(fd);
    return -e;
}

/* Block size a direct transfer must keep to; 0 when the file takes none. */
static uint32_t direct_block(int fd, int is_blk) {
    struct statx sx;
    memset(&sx, 0, sizeof sx);
    /* The returned mask must be checked as well: a kernel that does not know STATX_DIOALIGN can
       succeed without filling the fields in. */
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
        if (sx.stx_dio_offset_align == 0) return 0;
        /* One value serves for both file offsets and memory addresses, so the stricter of the two
           is taken. */
        uint32_t a = sx.stx_dio_offset_align > sx.stx_dio_mem_align ? sx.stx_dio_offset_align : sx.stx_dio_mem_align;
        return a < 512 ? 512 : a;
    }
    int ss = 0;
    if (is_blk && ioctl(fd, BLKSSZGET, &ss) == 0 && ss >= 512) return (uint32_t)ss;
    return 4096;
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
    if (flags & FILEDEV_EXCLUSIVE) {
        int32_t c = filedev__claim(&fd, &st, oflags, (flags & FILEDEV_READONLY) != 0);
        if (c != 0) return fail_close(fd, -c);
    }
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
    int dfd = -1;
    uint32_t align = 0;
    if (flags & FILEDEV_DIRECT) {
        /* A second descriptor: the one the transfers use, opened by its
         * path again so the first keeps serving the file's tail. */
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        dfd = open(self, (oflags & ~O_CREAT) | O_DIRECT);
        int e = dfd < 0 ? errno : 0;
        if (dfd >= 0 && (align = direct_block(dfd, S_ISBLK(st.st_mode))) == 0) {
            close(dfd);
            dfd = -1;
            e = EINVAL;
        }
        if (dfd < 0)
            FILEDEV_LOG("warn", "filedev_open(path[%s], size[%llu], flags[0x%x]) direct I/O refused[%d], "
                        "transfers go through the page cache",
                        path, (unsigned long long)size, (unsigned)flags, e);
    }
    filedev *d = (filedev *)calloc(1, sizeof *d);
    if (!d) {
        if (dfd >= 0) close(dfd);
        return fail_close(fd, ENOMEM);
    }
    d->size = size;
    d->bfd = -1;
    d->durable = (flags & FILEDEV_DURABLE) != 0;
    d->readonly = (flags & FILEDEV_READONLY) != 0;
    d->behind = (flags & FILEDEV_WRITE_BEHIND) && !d->durable;
    if (dfd >= 0) {
        d->fd = dfd;
        d->bfd = fd;
        d->align = align;
        d->dio_end = have & ~(uint64_t)(align - 1);
    } else {
        d->fd = fd;
    }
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

uint32_t filedev_direct(const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    return d ? d->align : 0;
}

void filedev_readahead(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len) {
    const filedev *d = dev_of(ctrl);
    /* Direct reads never look in the page cache: filling it would only
     * cost memory. */
    if (!d || d->align || pos >= d->size) return;
    if (len > d->size - pos) len = d->size - pos;
    (void)posix_fadvise(d->fd, (off_t)pos, (off_t)len, POSIX_FADV_WILLNEED);
}

int32_t filedev_attach(smss_dev *dev, const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    if (!d) return -EINVAL;
    uint32_t f = d->align ? SMSS_DEV_WHOLE_BLOCKS : 0u;
    if (d->durable || d->align) f |= SMSS_DEV_WRITE_THROUGH;
    if (d->behind) f |= SMSS_DEV_GATHER;
    int32_t r = smss_dev_writev_set(dev, filedev_writev, f);
    return r != 0 ? r : smss_dev_readahead_set(dev, filedev_readahead);
}

/* Syncs both descriptors in direct mode, because writes touching the file's tail went through bfd.
   The first failure is returned at once. */
int32_t filedev_sync(const smss_dev_ctrl *ctrl) {
    const filedev *d = dev_of(ctrl);
    if (!d) return -EINVAL;
    if (fdatasync(d->fd) != 0) return -errno;
    if (d->bfd >= 0 && fdatasync(d->bfd) != 0) return -errno;
    return 0;
}

int32_t filedev_close(smss_dev_ctrl *ctrl) {
    filedev *d = dev_of(ctrl);
    if (!d) return 0;
    int32_t ret = 0;
    int fds[2] = {d->fd, d->bfd};
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        /* EINVAL: the descriptor is read-only or cannot be synced; nothing was lost.
         * A read-only device wrote nothing: syncing would only wait for
         * other writers' data. */
        if (!d->readonly && fdatasync(fds[i]) != 0 && errno != EINVAL && errno != EROFS && ret == 0) ret = -errno;
        if (close(fds[i]) != 0 && ret == 0) ret = -errno;
    }
    free(d->bounce);
    free(d);
    ctrl->dev_ctx = NULL;
    ctrl->dev_write = NULL;
    ctrl->dev_read = NULL;
    ctrl->dev_malloc = NULL;
    ctrl->dev_free = NULL;
    return ret;
}
