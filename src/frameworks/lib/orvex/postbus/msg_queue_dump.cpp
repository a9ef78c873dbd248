// The queue list dump: the list, its floating messages, its queues and
// their messages as text lines, into a caller buffer, a file or standard
// output. The text is made under the list lock and written after it is
// released, so a slow file never holds the bus.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "msg_entry.h"
#include "msg_header.h"
#include "msg_queue_log.h"
#include "msg_queue_map.h"
#include "sysglue.h"

namespace {

const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue_dump";

std::atomic<uint32_t> g_dump_counter{0};

// The text is itself a format string: its closing %s takes an extra part, which mmq_dump fills
// with an empty string.
const char k_help[] =
    " --help      : get help\r\n"
    " --filter    : filter string, if empty all items will be matched.\r\n"
    " --type      : type list split by \",\"\r\n"
    "     list            : output mq-list\r\n"
    "     queue           : output queue\r\n"
    "     message         : output message\r\n"
    "     float-message   : output float message\r\n"
    "     all             : output all type\r\n"
    "     default         : same as queue\r\n"
    "%s";

// Which kinds of item a dump prints. A kind left out takes no item numbers either.
struct sections {
    bool list = false, queue = false, msg = false, float_msg = false;
};

// A null, empty or "default" type selects queues alone. Otherwise the sections are found by
// substring search, so separators and order do not matter: "list,queue" sets both flags, and "all"
// anywhere sets all four.
sections sections_of(const char *type) {
    sections s;
    if (!type || !*type || strcmp(type, "default") == 0) {
        s.queue = true;
        return s;
    }
    const bool all = strstr(type, "all") != nullptr;
    s.list = all || strstr(type, "list");
    s.queue = all || strstr(type, "queue");
    s.msg = all || strstr(type, "msg");
    s.float_msg = all || strstr(type, "float-msg");
    return s;
}

// Whole lines only: the first that does not fit what is left of the
// limit ends the output, the end line included.
struct out_text {
    std::string text;
    // Bytes the text may take, with one kept for the terminating zero.
    uint32_t limit;
    bool stopped = false;
    uint32_t counter;
    // Window of item numbers to print, start included and end excluded.
    uint32_t start, end;
    uint32_t items = 0;
    const char *filter;
};

// Appends one formatted line or, if it does not fit, stops the output for good, so a shorter later
// line cannot slip in after a gap. The sum counts the terminating zero: with a limit of 100 and 60
// bytes held, a line of 39 still fits and one of 40 stops the output. A line that would overflow
// the 1024-byte scratch array stops it too.
__attribute__((format(printf, 2, 3))) void put(out_text &o, const char *fmt, ...) {
    if (o.stopped) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof line || uint64_t(o.text.size()) + uint64_t(n) + 1 > o.limit) {
        o.stopped = true;
        return;
    }
    o.text.append(line, size_t(n));
}

// Numbers an item; true when it lies in the window.
bool item(out_text &o, uint32_t &number) {
    number = o.items++;
    return number >= o.start && number < o.end;
}

// The message lies directly behind its descriptor, and avail bounds how far the header code may
// read into it.
void msg_line(out_text &o, const mmq_list *l, uint32_t handle, const mmq__md *md) {
    const void *msg = reinterpret_cast<const unsigned char *>(md) + mmq__md_size;
    const uint32_t avail = mmq__msg_avail(l, md);
    msg__header_view v;
    msg__header_view_of(v, msg, avail);
    // The filter looks at the descriptor's file field and the message name. It runs before item(),
    // so a message that does not match uses up no number. The file field is copied into eight
    // bytes because strstr needs a terminating zero.
    if (o.filter && *o.filter) {
        char file[8];
        memcpy(file, md->file, 7);
        file[7] = 0;
        const std::string name(v.name(), v.name_len);
        if (!strstr(file, o.filter) && name.find(o.filter) == std::string::npos) return;
    }
    uint32_t n;
    if (!item(o, n)) return;
    char header[512];
    msg__header_print(header, sizeof header, msg, avail);
    // The precisions on magic and file keep the print inside fields that need not end in a zero.
    put(o, "[%ld][%ld] md[%ld{size[%ld],magic[%4.4s],dsize[%ld],owner-queue[%ld],file[%.7s],line[%ld],next[%ld],%s}]\r\n",
        long(o.counter), long(n), long(handle), long(mmq__block_size(l, md)), md->magic,
        long(md->dsize), long(md->owner_queue), md->file, long(md->line), long(md->next), header);
}

// A list's messages from its first round the circle, bounded.
void msgs(out_text &o, const mmq_list *l, uint32_t first) {
    // A sound list ends when the links return to the first message. The walk limit ends one whose
    // links circle without ever reaching it.
    uint32_t h = first;
    for (uint32_t n = 0; h != 0 && n < mmq__walk_limit(l) && !o.stopped; ++n) {
        const mmq__md *md = mmq__md_at(l, h);
        if (!md) break;
        msg_line(o, l, h, md);
        h = md->next;
        if (h == first) break;
    }
}

// Needs the list lock, since it follows live links. Floating messages come before the queues, and
// a queue's messages come right after its own line. They are numbered separately, so they may be
// printed when the queue line falls outside the window.
void dump_locked(out_text &o, const mmq_list *l, const sections &s) {
    const mmq__map_head *h = mmq__head(l);
    put(o, "[%s] mq.dump[%ld]begin--start[%ld]-----------------------------\r\n", mtime2s(0, 0), long(o.counter),
        long(o.start));
    uint32_t n;
    if (s.list && item(o, n)) {
        const int kl = int(l->key_length);
        put(o,
            "[%ld][%ld] mq.list[%p{key[%*.*s],map_size[%ld],alloc[%ld],free[%ld],realloc[%ld],map[%p{magic[%4.4s],"
            "size[%ld],max_queue_counts[%ld],counts[%ld],his_counts[%ld]},float_msg_counts[%ld],alloc_succs[%ld],"
            "alloc_fails[%ld],continue_alloc_fails[%ld]}]}]}]\r\n",
            long(o.counter), long(n), static_cast<const void *>(l), kl, kl, l->key.c_str(), long(l->map_size),
            long(l->alloc), long(l->free), long(l->realloc), static_cast<const void *>(l->map), h->magic,
            long(h->size), long(h->max_queue_counts), long(h->counts), long(h->his_counts), long(h->float_counts),
            long(h->alloc_succs), long(h->alloc_fails), long(h->continue_alloc_fails));
    }
    if (s.float_msg) msgs(o, l, h->float_first);
    const auto *table = reinterpret_cast<const uint32_t *>(l->map + l->lay.hash_off);
    for (uint32_t b = 0; b < l->lay.bucket_count && !o.stopped; ++b) {
        uint32_t off = table[b];
        for (uint32_t k = 0; off != 0 && k < mmq__queue_walk_limit(l) && !o.stopped; ++k) {
            const mmq__queue *q = mmq__queue_at(l, off);
            if (!q) break;
            if (s.queue && item(o, n))
                put(o, "[%ld][%ld] queue[%ld{id[%ld],index[%ld],msg-counts[%ld],next[%ld],msg-first[%ld]}]\r\n",
                    long(o.counter), long(n), long(off), long(q->id), long(q->index), long(q->msg_counts),
                    long(q->next), long(q->msg_first));
            if (s.msg) msgs(o, l, q->msg_first);
            off = q->next;
        }
    }
    // The total counts numbered items, those outside the window included. This line goes through
    // put as well, so it is missing from a dump that ran out of room.
    put(o, "[%s] mq.dump[%ld]end-----total-matched-counts[%ld]-------------------\r\n", mtime2s(0, 0),
        long(o.counter), long(o.items));
}

} // namespace

// Returns the text length in bytes, -1 for invalid parameters, 0 when the lock is not obtained, or
// the negative result of a failed file write.
extern "C" POSTBUS_API int32_t mmq_dump(mmq_list *list, int32_t argc, char **argv, char *buf, const char *file,
                                        uint32_t start, uint32_t counts, uint32_t size) try {
    const char *a[4] = {"", "", "", ""};
    for (int32_t i = 0; i < 4 && argv && i < argc; ++i) a[i] = argv[i] ? argv[i] : "";
    const char *more = argc >= 5 ? "..." : "";
#define DUMP_FMT                                                                                         \
    "mmq_dump(mqlst[%p], argc[%ld], argv[%s %s %s %s %s], buf[%p], file[%s], start[%ld], counts[%ld], " \
    "size[%ld])"
#define DUMP_ARGS                                                                                              \
    static_cast<void *>(list), long(argc), a[0], a[1], a[2], a[3], more, static_cast<void *>(buf), file ? file : "", \
        long(start), long(counts), long(size)
    // The order matters: each pointer is tested before it is read through. A buffer with size 0 is
    // refused because size 0 selects the 65536-byte default below, which would overrun it.
    if (!list || memcmp(list->magic, "mqlh", 4) != 0 || !list->map || !list->buf ||
        memcmp(mmq__head(list)->magic, "msgq", 4) != 0 || (buf && size == 0) || argc < 0 || (argc > 0 && !argv)) {
        MMQ__ERR(k_path, DUMP_FMT " invalid param.", DUMP_ARGS);
        return -1;
    }
    out_text o;
    o.limit = size ? size : 0x10000;
    o.counter = g_dump_counter.fetch_add(1) + 1;
    o.start = start;
    // Added in 64 bits so that a high start cannot wrap: start 0xfffffff0 with the default of 256
    // items gives 0x1000000f0, which is cut to 0xffffffff.
    const uint64_t end = uint64_t(start) + (counts ? counts : 0x100);
    o.end = end > 0xffffffffu ? 0xffffffffu : uint32_t(end);
    o.filter = margs_get_opt(argc, argv, "--filter");
    // Help reads nothing from the map, so it is answered without taking the lock.
    if (margs_get_counts(argc, argv, "--help") > 0) {
        char help[sizeof k_help];
        snprintf(help, sizeof help, k_help, "");
        put(o, "%s", help);
    } else {
        const sections s = sections_of(margs_get_opt(argc, argv, "--type"));
        if (mmq__lock_wait(list) != 0) {
            MMQ__ERR(k_path, DUMP_FMT " lock failed.", DUMP_ARGS);
            return 0;
        }
        // Released however the walk ends: its text grows on the heap.
        struct release {
            mmq_list *l;
            ~release() { mmq__lock_release(l); }
        } held{list};
        // The guard goes out of scope right after this call, so the lock is free before any output
        // below.
        dump_locked(o, list, s);
    }
#undef DUMP_FMT
#undef DUMP_ARGS
    // A buffer takes precedence over a file name. The copy and its zero fit because put kept the
    // text below the limit, which is the caller's size here.
    if (buf) {
        memcpy(buf, o.text.data(), o.text.size());
        buf[o.text.size()] = 0;
        return int32_t(o.text.size());
    }
    // Without a name, or when the file does not open, the text goes to standard output.
    FILE *f = file && *file ? sysglue_obj.file_open(file, "wb") : nullptr;
    FILE *stream = f ? f : stdout;
    // Passed through "%s" so that percent signs from keys or message names are not read as
    // formats.
    const int32_t r = o.text.empty() ? 0 : sysglue_obj.file_printf(stream, "%s", o.text.c_str());
    if (f) sysglue_obj.file_close(f);
    else fflush(stdout);
    return r < 0 ? r : int32_t(o.text.size());
} MSG__CATCH(-1)
