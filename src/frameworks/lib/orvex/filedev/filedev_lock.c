/* The claim of FILEDEV_EXCLUSIVE and the search for the process that holds
 * a device. Open file description locks belong to the open, not to the
 * process: they end with the last descriptor of that open (a killed
 * writer's included) and do not show their holder's pid, so the holder is
 * found through /proc. */
#define _GNU_SOURCE
#include "filedev_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "filedev.h"

int filedev__claim(int *fd, const struct stat *st, int oflags, int readonly) {
    if (S_ISBLK(st->st_mode)) {
        if (readonly) return 0; /* a reader claims nothing on a disk */
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", *fd);
        int x = open(self, (oflags & ~O_CREAT) | O_EXCL);
        if (x < 0) return errno == EBUSY ? -EBUSY : -errno;
        close(*fd);
        *fd = x;
        return 0;
    }
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = readonly ? F_RDLCK : F_WRLCK;
    l.l_whence = SEEK_SET; /* l_start 0, l_len 0: the whole file, however it grows */
    if (fcntl(*fd, F_OFD_SETLK, &l) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? -EBUSY : -errno;
}

/* Whether /proc/<pid>/fdinfo/<fd> shows a lock of that open. */
static int fd_has_lock(const char *pid, const char *fd) {
    char p[600], line[256];
    snprintf(p, sizeof p, "/proc/%s/fdinfo/%s", pid, fd);
    FILE *f = fopen(p, "r");
    if (!f) return 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) found = strncmp(line, "lock:", 5) == 0;
    fclose(f);
    return found;
}

int32_t filedev_holder(const char *path, char *name, uint32_t name_len) {
    if (!path || (name_len && !name)) return -EINVAL;
    if (name_len) name[0] = 0;
    struct stat want;
    if (stat(path, &want) != 0) return -errno;
    const int blk = S_ISBLK(want.st_mode);
    DIR *procs = opendir("/proc");
    if (!procs) return -errno;
    const pid_t self = getpid();
    int32_t holder = 0;
    struct dirent *pe;
    while (!holder && (pe = readdir(procs))) {
        char *end;
        long pid = strtol(pe->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        char dir[64];
        snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
        DIR *fds = opendir(dir); /* another user's process stays unknown */
        if (!fds) continue;
        struct dirent *fe;
        while (!holder && (fe = readdir(fds))) {
            if (fe->d_name[0] == '.') continue;
            char link[320];
            struct stat st;
            snprintf(link, sizeof link, "%s/%s", dir, fe->d_name);
            if (stat(link, &st) != 0) continue;
            const int same = blk ? S_ISBLK(st.st_mode) && st.st_rdev == want.st_rdev
                                 : st.st_dev == want.st_dev && st.st_ino == want.st_ino;
            if (same && (blk || fd_has_lock(pe->d_name, fe->d_name))) holder = (int32_t)pid;
        }
        closedir(fds);
    }
    closedir(procs);
    if (holder && name_len) {
        char p[64];
        snprintf(p, sizeof p, "/proc/%d/comm", (int)holder);
        FILE *f = fopen(p, "r");
        if (f) {
            if (fgets(name, (int)name_len, f)) name[strcspn(name, "\n")] = 0;
            fclose(f);
        }
    }
    return holder;
}
