/* One writer per device (FILEDEV_EXCLUSIVE): the claim filedev_open takes. */
#ifndef ORVEX_FILEDEV_LOCK_H
#define ORVEX_FILEDEV_LOCK_H

#include <stdint.h>
#include <sys/stat.h>

/* Claims the device open on *fd (st its fstat): an open file description
 * lock over the whole image (a write lock, a read lock when read-only), or
 * on a block device a second open with O_EXCL that replaces *fd. 0, -EBUSY
 * when another holds it, or -errno. */
int filedev__claim(int *fd, const struct stat *st, int oflags, int readonly);

#endif
