// Internal entries behind the slots of sysglue_obj, and the records they
// share. Tests link the static library and reach these directly.
#pragma once

#include "orvex_entry.h"
#include "sysglue.h"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

#define SYSGLUE_SRC(name) "src/frameworks/lib/orvex/sysglue/" name

// Prints one report line to standard output and flushes it; errno is kept.
void sysglue__err(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The line of an exception caught at a table entry (see orvex_entry.h): an
// entry that can allocate ends in SYSGLUE__CATCH(its failure).
void sysglue__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept;
#define SYSGLUE__CATCH(fail) ORVEX_ENTRY_CATCH(sysglue__entry_failed, fail)

// files
FILE *sysglue__file_open(const char *path, const char *mode);
int32_t sysglue__file_close(FILE *stream);
int32_t sysglue__file_printf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t sysglue__file_flush(FILE *stream);

// directories
struct sysglue_dir {
    DIR *dir;
    char name[256]; // the current entry
    int32_t first_returned;
    int32_t have_first;
};
int32_t sysglue__dir_make(const char *path);
sysglue_dir *sysglue__dir_open(const char *path);
const char *sysglue__dir_read(sysglue_dir *dir);
int32_t sysglue__dir_close(sysglue_dir *dir);

// program and module paths, root check
int32_t sysglue__dir_get_workdir(char *path, uint32_t size);
int32_t sysglue__dir_get_module_dir(uint32_t count, const char *const *names, char *path,
                                    uint32_t size);
int32_t sysglue__process_get_path(char *path, uint32_t size);
int32_t sysglue__process_get_module_path(uint32_t count, const char *const *names, char *path,
                                         uint32_t size, int32_t *index);
int32_t sysglue__process_check_root(void);
// Loaded modules in load order, the program first; false when unreadable.
bool sysglue__module_list(std::vector<std::string> &out);
// The module walks over a given list.
int32_t sysglue__module_dir_in(const std::vector<std::string> &mods, uint32_t count,
                               const char *const *names, char *path, uint32_t size);
int32_t sysglue__module_path_in(const std::vector<std::string> &mods, uint32_t count,
                                const char *const *names, char *path, uint32_t size,
                                int32_t *index);

// threads
uint32_t sysglue__mthread_create(void *u1, void *u2, void *u3, sysglue_thread_fn entry, void *arg,
                                 int32_t priority);

// time
int32_t sysglue__time_deadline_after_ms(sysglue_deadline *deadline, uint32_t ms);
// The deadline ms after the given time.
void sysglue__deadline_from(int64_t sec, int32_t nsec, uint32_t ms, sysglue_deadline *out);
uint64_t sysglue__time_mono_s(void);
uint64_t sysglue__time_mono_ms(void);
uint32_t sysglue__time_mono_us(void);
int32_t sysglue__time_zone_bias(void);
int32_t sysglue__time_of_day(sysglue_timeofday *out);

// errors
const char *sysglue__syserr_text(void);

// shared memory, named locks and events
void *sysglue__shm_create(const char *name, uint32_t size, int32_t *created);
int32_t sysglue__shm_destroy(void *base);
uint32_t sysglue__mlock_sizeof_obj_map(uint32_t key_length);
sysglue_mlock *sysglue__mlock_create(void *obj_map, const char *key);
int32_t sysglue__mlock_destroy(sysglue_mlock *lock);
int32_t sysglue__mlock_wait(sysglue_mlock *lock);
int32_t sysglue__mlock_release(sysglue_mlock *lock);
sysglue_mevent *sysglue__mevent_create(void *obj_map, const char *key);
int32_t sysglue__mevent_destroy(sysglue_mevent *event);
uint32_t sysglue__mevent_sizeof_obj_map(uint32_t key_length);
int32_t sysglue__mevent_wait(sysglue_mevent *event, void *u1, void *u2, uint32_t ms);
int32_t sysglue__mevent_set(sysglue_mevent *event);

// child processes with pipes
struct sysglue_pipe {
    char tag[4]; // "pipe" while valid, "PIPE" once destroyed
    int32_t reserved;
    int fds[4];  // child stdin read, parent stdin write, parent stdout read, child stdout write
    pid_t pid;
};
sysglue_pipe *sysglue__process_pipe_create(const char *command);
int32_t sysglue__process_pipe_destroy(sysglue_pipe *pipe);
int32_t sysglue__process_pipe_read(sysglue_pipe *pipe, uint32_t size, void *buf);
int32_t sysglue__process_pipe_write(sysglue_pipe *pipe, uint32_t length, const void *data);
// Splits a command line into words: blanks separate, '...' is literal,
// "..." groups with \" \\ \$ \` escapes, \ outside quotes escapes the next
// character. False for an unterminated quote or escape.
bool sysglue__split_command(const char *command, std::vector<std::string> &words);

// network
int32_t sysglue__net_get_local_addr(uint8_t *out);

// environment
int32_t sysglue__env_put(const char *text);
const char *sysglue__env_get(const char *name);
int32_t sysglue__env_put2(const char *text);
