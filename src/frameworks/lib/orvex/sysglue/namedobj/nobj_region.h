// One file in /dev/shm per named object, shared with a user count that the
// kernel keeps for us: each user holds a read lock on byte 1 of its open
// file, so a process that dies stops counting. Opening and closing are
// serialised by a write lock on byte 0, and an opener holds a read lock on
// byte 2 until it counts as a user, so the last user leaving meanwhile
// leaves the name to it.
#pragma once

#include <cstddef>
#include <string>

struct namedobj__region_kind {
    const char *prefix;                           // e.g. "orvex.lock."
    bool exact;                                   // an existing region must have the wanted size
    int (*init)(void *base, size_t size);         // fresh region; 0 or errno
    bool (*valid)(const void *base, size_t size); // existing region; may be null
};

struct namedobj__region {
    int fd = -1;
    void *base = nullptr;
    size_t size = 0;
    std::string path; // empty for a private region
};

// Step of a failed open, for the caller's report.
enum namedobj__region_step { namedobj__open_step = 1, namedobj__map_step = 2 };

// 0, or an errno with *step set. With any_size an existing region is
// mapped at its real size even when that is below want, and want 0 only
// opens a region some live process maps (ENOENT otherwise). left (may be
// null) is set when created replaced a region that processes which all
// died had left, its contents gone.
int namedobj__region_open(const namedobj__region_kind &kind, const char *key, size_t want,
                          namedobj__region &out, bool &created, int &step,
                          bool any_size = false, bool *left = nullptr);
// Unmaps and drops this user; the last user removes the name. 0 or errno.
int namedobj__region_close(namedobj__region &r);
// Removes the name of key when no live process uses it (a user killed
// while it was the last one left it): 1 removed, 0 absent or in use, else
// -errno (EACCES: not a regular file of this user).
int namedobj__region_remove_unused(const char *prefix, const char *key);
// The same for every name stem + a decimal number: how many were removed,
// or -errno.
int namedobj__region_remove_unused_numbered(const char *prefix, const char *stem);
// Whether a live process uses the region of key, looked at without taking
// any lock: 1 in use, 0 not, -ENOENT no such name, else -errno.
int namedobj__region_in_use(const char *prefix, const char *key);
// Slot marks on a named region's file, each an exclusive lock of one byte
// that goes with the open (so with the process) that took it. hold: 0
// taken, 1 another open has it, else -errno. held: 1 another open has it,
// 0 free (or this open's own), else -errno.
int namedobj__region_hold(const namedobj__region &r, uint32_t slot);
int namedobj__region_held(const namedobj__region &r, uint32_t slot);
// Path of the file behind key for kind.
std::string namedobj__region_path(const char *prefix, const char *key);
