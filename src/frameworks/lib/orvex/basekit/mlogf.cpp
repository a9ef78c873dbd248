// The save journal: formatted lines appended to a file, by a writer thread
// so that callers on a message path never wait on the disk.
#include "bk_log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Appends formatted lines to a file, either directly in the calling thread or through a bounded
// queue emptied by one writer thread. mlogf formats the text, then under the mutex hands it to
// write_line or to enqueue; writer_main takes the whole queue at once and writes it with the mutex
// released. write_line enforces the size cap and calls rotate when the flags allow it.
// mlogf_destroy lets the writer finish what is queued before the file is closed, and callers must
// have stopped logging by then.
basekit__log_src g_log{"lib.orvex.basekit.mlogf", BASEKIT__SRC("mlogf")};

// mlogf_create rejects a flag outside this set instead of ignoring it.
constexpr uint32_t known_flags = MLOGF_APPEND | MLOGF_ASYNC | MLOGF_ROTATE;
constexpr uint64_t default_queue = 1024 * 1024;

} // namespace

struct mlogf_file {
    char magic[4] = {'m', 'l', 'g', 'f'};
    uint32_t flags = 0;
    std::string path, name;
    uint64_t cap = 0;       // bytes per file, 0 for none
    uint64_t queue_max = 0; // bytes queued at most
    bool regular = false;   // only a regular file is rotated

    // The file: touched by the writer thread only, or under mu without one.
    FILE *f = nullptr;
    uint64_t size = 0;
    // Atomic because the writer thread sets it without holding mu while mlogf reads it. It is not
    // cleared again, so once it is set, later mlogf calls return -3.
    std::atomic<bool> failed{false}; // a write failed; reported once

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pending;
    // Counts what waits in pending only. The batch the writer has already taken is not included,
    // so more than queue_max bytes can be in memory at once.
    uint64_t pending_bytes = 0;
    uint64_t dropped = 0; // lines lost since the last one queued
    bool stop = false;
    std::thread writer;
};

namespace {

const char *name_of(const mlogf_file *l) { return l->name.c_str(); }

bool valid(const mlogf_file *l) { return l && memcmp(l->magic, "mlgf", 4) == 0; }

// Renames the full file to path.1 and starts an empty one. False when the
// file must simply go on growing.
bool rotate(mlogf_file *l) {
    const std::string old = l->path + ".1";
    fflush(l->f);
    // An earlier path.1 is replaced, so one old file is kept. The open stream follows the file to
    // its new name and stays usable.
    if (rename(l->path.c_str(), old.c_str()) != 0) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mlogf(log[%p{%s}]) failed when rename(%s, %s) with syserr[%s]; the "
                     "file grows past its cap. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(l), name_of(l), l->path.c_str(),
                     old.c_str(), basekit__syserr(errno));
        // A cap of 0 switches off the check in write_line, so the failing rename is not tried
        // again for each further line.
        l->cap = 0;
        return false;
    }
    FILE *n = fopen(l->path.c_str(), "wbe");
    if (!n) {
        // Keep writing to the renamed file rather than lose lines.
        BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p{%s}]) failed when fopen(%s) with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(l), name_of(l), l->path.c_str(),
                     basekit__syserr(errno));
        l->cap = 0;
        return false;
    }
    // The old stream is closed only once the new one is open, so l->f is usable on every way out.
    fclose(l->f);
    l->f = n;
    l->size = 0;
    return true;
}

// 0, -2 dropped at the cap, -3 write failure.
int32_t write_line(mlogf_file *l, const char *p, size_t n) {
    // A line that exactly reaches the cap still fits: with a cap of 1048576 and a size of 1048570,
    // 6 bytes are written and 7 are too many. An empty file takes a line of any length, as
    // rotating would not make more room.
    if (l->cap && l->size + n > l->cap && l->size > 0) {
        if (!(l->flags & MLOGF_ROTATE) || !l->regular) return -2;
        // The result can be ignored, because after a failure the cap is off and the line goes to
        // the stream still open.
        rotate(l);
    }
    if (fwrite(p, 1, n, l->f) != n) {
        if (!l->failed)
            BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p{%s}]) failed when fwrite() with syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), static_cast<void *>(l), name_of(l), basekit__syserr(errno));
        l->failed = true;
        return -3;
    }
    l->size += n;
    return 0;
}

void writer_main(mlogf_file *l) {
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> lk(l->mu);
    for (;;) {
        // The predicate is checked under the mutex before sleeping, so lines queued before this
        // thread first got here are not missed.
        l->cv.wait(lk, [l] { return l->stop || !l->pending.empty(); });
        if (l->pending.empty()) break; // stopped, and everything is written
        // Swapping with the empty batch takes all lines in constant time, so the mutex is not held
        // during the disk writes below and callers can go on queuing.
        batch.swap(l->pending);
        l->pending_bytes = 0;
        lk.unlock();
        for (const std::string &line : batch) write_line(l, line.data(), line.size());
        // One flush for the whole batch, not one per line.
        if (fflush(l->f) != 0 && !l->failed) {
            BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p{%s}]) failed when fflush() with syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), static_cast<void *>(l), name_of(l), basekit__syserr(errno));
            l->failed = true;
        }
        batch.clear();
        lk.lock();
    }
}

// Where lines went missing, the file says so. The caller holds l->mu.
void note_drops(mlogf_file *l) {
    if (!l->dropped) return;
    char note[160];
    const int k = snprintf(note, sizeof note, "[%s] mlogf(%s): %llu lines dropped, queue full\r\n",
                           BASEKIT__NOW(), name_of(l), static_cast<unsigned long long>(l->dropped));
    l->pending.emplace_back(note, static_cast<size_t>(k > 0 ? k : 0));
    l->pending_bytes += l->pending.back().size();
    l->dropped = 0;
}

// Queues line; the caller holds l->mu.
int32_t enqueue(mlogf_file *l, std::string &&line) {
    const size_t n = line.size();
    // With a limit of 1024 bytes and 1000 queued, a 24-byte line fits and a 25-byte line is
    // dropped. A line longer than the limit is dropped even when the queue is empty.
    if (l->pending_bytes + n > l->queue_max) {
        // Only the first loss of a run is logged; note_drops resets the counter once a line gets
        // through again.
        if (l->dropped++ == 0)
            BASEKIT__WARN(g_log,
                          "[%s] warn: mlogf(log[%p{%s}]) queue full (%llu bytes), dropping lines. "
                          "%s:%d\r\n",
                          BASEKIT__NOW(), static_cast<void *>(l), name_of(l),
                          static_cast<unsigned long long>(l->queue_max));
        return -2;
    }
    // Queued before the new line, so the note stands in the file at the place of the gap.
    note_drops(l);
    l->pending.push_back(std::move(line));
    l->pending_bytes += n;
    l->cv.notify_one();
    return static_cast<int32_t>(n);
}

} // namespace

extern "C" mlogf_file *mlogf_create(uint32_t flags, const char *path, uint32_t count,
                                    const char *name, uint32_t a, uint32_t b, uint32_t c,
                                    uint32_t d, uint32_t e) try {
    const char *shown = name ? name : "";
    if (!path || !*path || (flags & ~known_flags) || b || c || d || e) {
        BASEKIT__ERR(g_log, "[%s] err: mlogf_create(flags[%lu], path[%s], count[%lu], name[%s]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<unsigned long>(flags), path ? path : "",
                     static_cast<unsigned long>(count), shown);
        return nullptr;
    }
    mlogf_file *l = nullptr;
    try {
        l = new mlogf_file;
        l->flags = flags;
        l->path = path;
        l->name = shown;
    } catch (const std::bad_alloc &) {
        delete l;
        BASEKIT__ERR(g_log, "[%s] err: mlogf_create(flags[%lu], path[%s], count[%lu], name[%s]) failed when malloc(%d). %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<unsigned long>(flags), path,
                     static_cast<unsigned long>(count), shown, static_cast<int>(sizeof(mlogf_file)));
        return nullptr;
    }
    l->cap = static_cast<uint64_t>(count) << 20;
    l->queue_max = a ? static_cast<uint64_t>(a) << 10 : default_queue;
    l->f = fopen(path, (flags & MLOGF_APPEND) ? "abe" : "wbe");
    struct stat st {};
    if (!l->f || fstat(fileno(l->f), &st) != 0) {
        const int err = errno;
        BASEKIT__ERR(g_log, "[%s] err: mlogf_create(flags[%lu], path[%s], count[%lu], name[%s]) failed when fopen() with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<unsigned long>(flags), path,
                     static_cast<unsigned long>(count), shown, basekit__syserr(err));
        if (l->f) fclose(l->f);
        delete l;
        return nullptr;
    }
    l->regular = S_ISREG(st.st_mode);
    l->size = l->regular ? static_cast<uint64_t>(st.st_size) : 0;
    if (flags & MLOGF_ASYNC) {
        try {
            l->writer = std::thread(writer_main, l);
        } catch (const std::exception &) {
            BASEKIT__ERR(g_log, "[%s] err: mlogf_create(flags[%lu], path[%s], count[%lu], name[%s]) failed when starting its writer thread. %s:%d\r\n",
                         BASEKIT__NOW(), static_cast<unsigned long>(flags), path,
                         static_cast<unsigned long>(count), shown);
            fclose(l->f);
            delete l;
            return nullptr;
        }
    }
    return l;
} BASEKIT__CATCH(nullptr)

extern "C" int32_t mlogf(mlogf_file *log, const char *format, ...) try {
    if (!valid(log) || !format) {
        BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p], format[%s]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(log), format ? format : "");
        return -1;
    }
    char small[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p{%s}], format[%s]) failed when formatting. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(log), name_of(log), format);
        return -1;
    }
    try {
        std::string line;
        if (static_cast<size_t>(n) < sizeof small) {
            line.assign(small, static_cast<size_t>(n));
        } else {
            line.resize(static_cast<size_t>(n) + 1);
            va_start(ap, format);
            vsnprintf(line.data(), line.size(), format, ap);
            va_end(ap);
            line.pop_back();
        }
        std::lock_guard<std::mutex> lk(log->mu);
        if (log->failed) return -3;
        if (log->flags & MLOGF_ASYNC) return enqueue(log, std::move(line));
        const int32_t r = write_line(log, line.data(), line.size());
        if (r == 0 && fflush(log->f) != 0) return -3;
        return r == 0 ? static_cast<int32_t>(line.size()) : r;
    } catch (const std::bad_alloc &) {
        BASEKIT__ERR(g_log, "[%s] err: mlogf(log[%p{%s}]) failed when malloc(%d). %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(log), name_of(log), n + 1);
        return -1;
    }
} BASEKIT__CATCH(-1)

extern "C" void mlogf_destroy(mlogf_file *log) try {
    if (!log) return;
    if (!valid(log)) {
        BASEKIT__ERR(g_log, "[%s] err: mlogf_destroy(log[%p]) invalid param. %s:%d\r\n", BASEKIT__NOW(),
                     static_cast<void *>(log));
        return;
    }
    if (log->writer.joinable()) {
        {
            std::lock_guard<std::mutex> lk(log->mu);
            note_drops(log);
            log->stop = true;
        }
        log->cv.notify_one();
        log->writer.join();
    }
    fclose(log->f);
    memcpy(log->magic, "MLGF", 4);
    delete log;
} BASEKIT__CATCH_VOID
