/* sysglue: the kit's operating-system service table.
 *
 * The library exports one constant data object, sysglue_obj: 156
 * pointer-sized slots, each empty (null) or the entry point of one
 * service (and sysglue_version). Callers reach a service by its slot.
 * Results: 0 or a non-negative count on success, negative on failure;
 * slots returning a pointer return null on failure. Failures also print
 * one "err: " line to standard error
 * (none when BASEKIT_LOG_LEVEL is off or 0).
 *
 * Ownership: objects a slot creates or opens (directories, pipes, locks,
 * events, regions, FILE streams) are the caller's until the matching
 * destroy or close; texts a slot returns are the library's (how long each
 * stays valid is said at the slot). A lock or event handle keeps its
 * obj_map: the map must outlive the handle.
 *
 * Threads: every slot may be called from any thread; the table is
 * constant. A directory, pipe or stream is used by one thread at a time.
 * A lock is recursive per thread and released by the thread that holds
 * it; an event may be waited on and set from any thread of any process
 * naming its key. The environment slots are as safe as the C library's
 * (see 153..155). */
#ifndef ORVEX_SYSGLUE_H
#define ORVEX_SYSGLUE_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define SYSGLUE_VERSION "0.1.0"

#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define SYSGLUE_API __attribute__((visibility("default")))
#else
#define SYSGLUE_API
#endif

/* Storage word of the constant data other libraries export as C text (a
 * class table, for example); nothing is needed on this platform. */
#ifndef sysglue_declspec
#define sysglue_declspec
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque objects owned by the caller between create/open and destroy/close. */
typedef struct sysglue_dir sysglue_dir;
typedef struct sysglue_pipe sysglue_pipe;
typedef struct sysglue_mlock sysglue_mlock;
typedef struct sysglue_mevent sysglue_mevent;

/* Seconds since 1970-01-01 UTC and the nanoseconds within that second. */
typedef struct sysglue_deadline {
    int64_t sec;
    int32_t nsec;
    int32_t reserved; /* always 0 */
} sysglue_deadline;

/* Seconds since 1970-01-01 UTC and microseconds (millisecond resolution). */
typedef struct sysglue_timeofday {
    int64_t sec;
    int32_t usec;
    int32_t reserved; /* always 0 */
} sysglue_timeofday;

/* Entry of a thread; its result is ignored (threads are detached). */
typedef int32_t (*sysglue_thread_fn)(void *arg);

/* Named lock and event maps (obj_map) are caller-owned records, typically in
 * shared memory, 4-byte aligned, host byte order:
 *   0  4 bytes  tag "lock" or "evnt"
 *   4  uint32   size of the map in bytes
 *   8  int32    ref_counts: handles currently created on the map
 *  12  ...      key, NUL-terminated
 * Size them with mlock_sizeof_obj_map / mevent_sizeof_obj_map. Keys name
 * objects shared by every process of the same user; a null or empty key
 * makes an unnamed object private to the process. Keys holding '/' or
 * longer than 240 characters are refused. */

typedef struct sysglue_table {
    void *reserved_0[2];
    /* 2 */ FILE *(*file_open)(const char *path, const char *mode);
    /* 3 */ int32_t (*file_close)(FILE *stream);
    void *reserved_4[4];
    /* 8 */ int32_t (*file_printf)(FILE *stream, const char *format, ...);
    /* 9 */ int32_t (*file_flush)(FILE *stream);
    void *reserved_10[2];
    /* 12: makes every missing directory along path; 0, -1 out of memory,
     * -2 a step failed or exists and is not a directory. */
    int32_t (*dir_make)(const char *path);
    /* 13..15: entries in the order the system lists them, "." and ".."
     * included; the name returned stays valid until the next call. */
    sysglue_dir *(*dir_open)(const char *path);
    const char *(*dir_read)(sysglue_dir *dir);
    int32_t (*dir_close)(sysglue_dir *dir);
    /* 16: the program's directory with its trailing '/'; returns the length
     * of the program's full file name, 0 on failure. */
    int32_t (*dir_get_workdir)(char *path, uint32_t size);
    /* 17: the part before the first of names found in a loaded module's
     * path; 0 also when nothing matched (path untouched), -1 on failure. */
    int32_t (*dir_get_module_dir)(uint32_t count, const char *const *names, char *path,
                                  uint32_t size);
    void *reserved_18[13];
    /* 31: starts a detached thread running entry(arg); returns its kernel
     * thread id, 0 on failure. u1..u3 are ignored, priority is not applied. */
    uint32_t (*mthread_create)(void *u1, void *u2, void *u3, sysglue_thread_fn entry, void *arg,
                               int32_t priority);
    void *reserved_32[11];
    /* 43: now (UTC) plus ms; 0, -1 for a null out. */
    int32_t (*time_deadline_after_ms)(sysglue_deadline *deadline, uint32_t ms);
    void *reserved_44[4];
    /* 48: text of the calling thread's last error (per-thread buffer). */
    const char *(*syserr_text)(void);
    /* 49: opens the named region, creating it zero-filled (created = 1)
     * when no live process maps it; an existing one keeps its contents
     * (created = 0) and is mapped at its real size. A size above the
     * existing region's is refused, and so is a region /dev/shm has no
     * room for. Names follow the rules of keys above; null or empty: a
     * private region. */
    void *(*shm_create)(const char *name, uint32_t size, int32_t *created);
    /* 50: unmaps; the name goes away when its last user in any process
     * unmaps it. 0, -1 for null or an unknown base. */
    int32_t (*shm_destroy)(void *base);
    /* 51: the program's full file name; its length, -1 bad arguments,
     * -3 the name cannot be obtained or does not fit. */
    int32_t (*process_get_path)(char *path, uint32_t size);
    /* 52: the directory (with '/') of the first loaded module whose path
     * ends with one of names, ignoring case; the prefix length, 0 none
     * matched, -1 bad arguments, -2 the module list cannot be read, -3 the
     * prefix does not fit. *index (when given) gets the name's position. */
    int32_t (*process_get_module_path)(uint32_t count, const char *const *names, char *path,
                                       uint32_t size, int32_t *index);
    /* 53..56: a child process whose standard input and output/error are
     * pipes to the caller. The command line is split into words (quotes
     * and backslashes as in a shell, no expansions) and run without a
     * shell, found through PATH. Read returns the count, 0 at end of
     * file; write returns the count. Both give -1 for bad arguments and
     * -2 when the system call fails (a write to an exited child is -2 and
     * never raises SIGPIPE). Destroy closes the pipes; the child is not
     * stopped but is reaped once it exits. */
    sysglue_pipe *(*process_pipe_create)(const char *command);
    int32_t (*process_pipe_destroy)(sysglue_pipe *pipe);
    int32_t (*process_pipe_read)(sysglue_pipe *pipe, uint32_t size, void *buf);
    int32_t (*process_pipe_write)(sysglue_pipe *pipe, uint32_t length, const void *data);
    /* 57: 0 when the effective user is root, else -1. */
    int32_t (*process_check_root)(void);
    /* 58..62: recursive, robust lock shared by key. wait: 0 acquired, 1
     * acquired after the previous holder died while holding it (what it
     * guards may be half-updated), -1 failure. release: -1 when the calling
     * thread does not hold it. */
    uint32_t (*mlock_sizeof_obj_map)(uint32_t key_length);
    sysglue_mlock *(*mlock_create)(void *obj_map, const char *key);
    int32_t (*mlock_destroy)(sysglue_mlock *lock);
    int32_t (*mlock_wait)(sysglue_mlock *lock);
    int32_t (*mlock_release)(sysglue_mlock *lock);
    void *reserved_63[12];
    /* 75..81: auto-reset event shared by key; wait releases one waiter per
     * set. wait: 0 signalled, -1 time-out or failure; ms UINT32_MAX waits
     * without limit; u1 and u2 are ignored. */
    sysglue_mevent *(*mevent_create)(void *obj_map, const char *key);
    int32_t (*mevent_destroy)(sysglue_mevent *event);
    void *reserved_77[2];
    uint32_t (*mevent_sizeof_obj_map)(uint32_t key_length);
    int32_t (*mevent_wait)(sysglue_mevent *event, void *u1, void *u2, uint32_t ms);
    int32_t (*mevent_set)(sysglue_mevent *event);
    void *reserved_82[45];
    /* 127: first IPv4 address of the local host name, 4 bytes in network
     * order; 0, -1 on failure. */
    int32_t (*net_get_local_addr)(uint8_t *out);
    void *reserved_128[16];
    /* 144..146: monotonic clock since an arbitrary start. */
    uint64_t (*time_mono_s)(void);
    uint64_t (*time_mono_ms)(void);
    uint32_t (*time_mono_us)(void); /* wraps every 2^32 microseconds */
    void *reserved_147[1];
    /* 148: minutes such that UTC = local time + bias. */
    int32_t (*time_zone_bias)(void);
    /* 149: now (UTC); 0, -1 for a null out. */
    int32_t (*time_of_day)(sysglue_timeofday *out);
    void *reserved_150[3];
    /* 153..155: "NAME=value" sets a copy, "NAME=" removes NAME; 0, -1 for
     * null or malformed text or a failure. As with the C library, changing
     * the environment while another thread reads it is not safe. */
    int32_t (*env_put)(const char *text);
    const char *(*env_get)(const char *name);
    int32_t (*env_put2)(const char *text);
} sysglue_table;

SYSGLUE_API extern const sysglue_table sysglue_obj;

/* The version of the loaded library, SYSGLUE_VERSION when it matches this header. */
SYSGLUE_API const char *sysglue_version(void);

#ifdef __cplusplus
}
#endif

#endif
