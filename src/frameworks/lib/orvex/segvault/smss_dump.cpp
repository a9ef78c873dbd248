// The run-time dump: a text picture of a store's in-memory objects (the
// store, its cluster objects and their writers and readers), written to a
// caller buffer, a file or standard output. It only reads the objects.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "smss_seg.h"
#include "sysglue.h"

namespace {

smss__log_file g_log{"lib.orvex.segvault.smss_module", "src/frameworks/lib/orvex/segvault/smss_dump", 6, {}};

// Tells the lines of one dump from another's.
std::atomic<uint32_t> g_dump_counter{0};

constexpr uint32_t k_default_items = 256;
constexpr uint32_t k_stream_limit = 0x10000;
// Longer than any line the dump formats (the reader line, every field at
// its widest, stays below 3000 characters).
constexpr size_t k_line_max = 4096;

#define HELP_FMT                                                                            \
    " --help      : get help\r\n" \
    " --filter    : filter string, if empty all items will be matched.\r\n" \
    " --type      : type list split by \",\"\r\n" \
    "     dev             : output storage dev\r\n" \
    "     cluster         : output cluster\r\n" \
    "     writer          : output writer\r\n" \
    "     reader          : output reader\r\n" \
    "     all             : output all type\r\n" \
    "     default         : same as cluster\r\n" \
    "%s"

// The store line: the store's fragment closed by a line end.
#define DEV_LINE_FMT                                                                        \
    "%p{dev_hdl[%p{magic[%4.4s]}], ctrl[%p{seg_cache_num[%" PRIu32 "], dev_write[%p], "     \
    "dev_read[%p],dev_malloc[%p],dev_free[%p]}], err_code[%" PRId32 "],stor_info[%p{"       \
    "state[%" PRId32 "], sector_size[%" PRIu32 "], cluster_size[%" PRIu32                   \
    "], total_cluster_num[%" PRIu32 "],free_cluster_num[%" PRIu32                           \
    "], exception_cluster_num[%" PRIu32 "],total_stor_size[%" PRIu64                        \
    "], total_data_size[%" PRIu64 "],last_update_time[%" PRIu64 "]}], clusters{counts[%"    \
    PRIu32 "], list[%p]}}\r\n"

struct dump_out {
    char *buf;          // caller buffer, or none for the stream
    FILE *stream;
    uint32_t limit;     // characters, the buffer's terminating zero included
    uint32_t written;
    bool stopped;       // a line did not fit or failed: nothing more goes out
    const char *filter; // lines must contain it; none or empty: all match
    uint32_t start, end;
    uint32_t items;     // item numbers handed out
};

struct line_t {
    char text[k_line_max];
    int len; // < 0: could not be formatted
};

__attribute__((format(printf, 2, 3))) void line_fmt(line_t &l, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    l.len = std::vsnprintf(l.text, sizeof l.text, fmt, ap);
    va_end(ap);
    if (l.len >= int(sizeof l.text)) l.len = -1;
}

bool matches(const dump_out &o, const line_t &l) {
    return !o.filter || !*o.filter || l.len < 0 || std::strstr(l.text, o.filter) != nullptr;
}

// Only whole lines go out: the first that does not fit the room left ends
// the output, the end line included.
void put(dump_out &o, const line_t &l) {
    if (o.stopped) return;
    const uint32_t room = o.limit - o.written - 1;
    if (l.len < 0 || uint32_t(l.len) > room) {
        o.stopped = true;
        return;
    }
    if (o.buf) {
        std::memcpy(o.buf + o.written, l.text, size_t(l.len));
        o.buf[o.written + uint32_t(l.len)] = '\0';
    } else if (!sysglue_obj.file_printf || sysglue_obj.file_printf(o.stream, "%s", l.text) < 0) {
        o.stopped = true;
        return;
    }
    o.written += uint32_t(l.len);
}

// A line without a number (cluster lines, the "no ..." lines).
void put_plain(dump_out &o, const line_t &l) {
    if (matches(o, l)) put(o, l);
}

// An item: numbered when it matches, written when its number is in the window.
void put_item(dump_out &o, const line_t &l) {
    if (!matches(o, l)) return;
    const uint32_t k = o.items++;
    if (k >= o.start && k < o.end) put(o, l);
}

// The cluster object of a worker, without its name; zeros for none.
void pwc_fmt(char *out, size_t n, const smss__cluster *w) {
    if (w) {
        std::snprintf(out, n, SMSS__PWC_BODY_FMT, SMSS__PWC_BODY_ARGS(w));
        return;
    }
    const void *z = nullptr;
    std::snprintf(out, n, SMSS__PWC_BODY_FMT, z, z, z, 0u, z, 0u, 0u, 0u, 0u, z, z, z, 0, 0u, 0, 0, 0u,
                  0u, uint64_t{0}, uint64_t{0}, 0u, 0u, 0u, 0u, z);
}

void writer_line(line_t &l, const smss__cluster_writer *w) {
    char pwc[1536];
    pwc_fmt(pwc, sizeof pwc, w->pwc);
    line_fmt(l, "%p{" SMSS__HDL_FMT ", pwc{%s}, curr_seg_w[" SMSS__SEG_FMT "]}\r\n",
             static_cast<const void *>(w), SMSS__HDL_ARGS(&w->hdl), pwc, SMSS__SEG_ARGS(&w->curr_seg_w));
}

void reader_line(line_t &l, const smss__cluster_reader *r) {
    char pwc[1536];
    pwc_fmt(pwc, sizeof pwc, r->pwc);
    line_fmt(l,
             "%p{hdl[%p{magic:%4.4s, prev[%p], next[%p]}], pwc[%s], remain_data[%" PRIu32
             "],curr_offset[%" PRIu32 "], seg_id[%" PRIu32 "], seg_info[" SMSS__SEG_FMT "], " SMSS__PCACHE_FMT
             "}\r\n",
             static_cast<const void *>(r), SMSS__HDL_ARGS(&r->hdl), pwc, r->remain_data, r->curr_offset,
             r->seg_id, SMSS__SEG_ARGS(&r->seg_info), SMSS__PCACHE_ARGS(r->pcache));
}

struct sections {
    bool dev, cluster, writer, reader;
};

sections sections_of(const char *type) {
    if (!type || !*type || std::strncmp(type, "default", 7) == 0) return {false, true, false, false};
    if (std::strstr(type, "all")) return {true, true, true, true};
    return {std::strstr(type, "dev") != nullptr, std::strstr(type, "cluster") != nullptr,
            std::strstr(type, "writer") != nullptr, std::strstr(type, "reader") != nullptr};
}

// Whether a cluster's own line is written: a writer or reader line already
// carries its cluster, so the line shows clusters without the selected
// kind of worker.
bool cluster_line_shown(const sections &sel, const smss__cluster *c) {
    if (!sel.writer && !sel.reader) return true;
    if (sel.writer && c->workers.writers != 0) return false;
    if (sel.reader && c->workers.readers != 0) return false;
    return true;
}

void workers_dump(dump_out &o, const smss__cluster *c, const char *magic) {
    const bool writers = magic[0] == 'w';
    line_t l;
    if ((writers ? c->workers.writers : c->workers.readers) == 0) {
        line_fmt(l, writers ? "no writers in cluster%s\r\n" : "no readers in cluster%s\r\n", "");
        put_plain(o, l);
        return;
    }
    const smss__user *h = c->workers.list;
    for (uint32_t i = 0; h && i < c->workers.counts; ++i, h = h->next) {
        if (!smss__magic_is(h->magic, magic)) continue;
        if (writers)
            writer_line(l, reinterpret_cast<const smss__cluster_writer *>(h));
        else
            reader_line(l, reinterpret_cast<const smss__cluster_reader *>(h));
        put_item(o, l);
    }
}

void dump_body(dump_out &o, const smss__stor_dev *s, const sections &sel, uint32_t no) {
    line_t l;
    line_fmt(l, "[%s] smss.dump[%" PRIu32 "]begin--start[%" PRIu32 "]-----------------------------\r\n\r\n",
             mtime2s(nullptr, nullptr), no, o.start);
    put(o, l);
    if (sel.dev) {
        line_fmt(l, DEV_LINE_FMT, SMSS__STOR_ARGS(s));
        put_item(o, l);
    }
    if (sel.cluster || sel.writer || sel.reader) {
        const smss__cluster *c = s->clusters.list;
        for (uint32_t i = 0; c && i < s->clusters.counts; ++i, c = c->in_dev.next) {
            if (sel.cluster && cluster_line_shown(sel, c)) {
                line_fmt(l, SMSS__PWC_BODY_FMT "\r\n", SMSS__PWC_BODY_ARGS(c));
                put_plain(o, l);
            }
            if (sel.writer) workers_dump(o, c, "writ");
            if (sel.reader) workers_dump(o, c, "read");
        }
    }
    if (sel.cluster && (s->clusters.counts == 0 || !s->clusters.list)) {
        line_fmt(l, "no cluster in dev%s\r\n", "");
        put_plain(o, l);
    }
    line_fmt(l, "[%s] smss.dump[%" PRIu32 "]end-----total-matched-counts[%" PRIu32 "]-------------------\r\n",
             mtime2s(nullptr, nullptr), no, o.items);
    put(o, l);
}

const char *word(uint32_t argc, char **argv, uint32_t i) {
    return argv && i < argc && argv[i] ? argv[i] : "";
}

} // namespace

extern "C" int32_t smss_runtime_dump(smss_dev *mod, uint32_t argc, char **argv, char *buf,
                                     const char *file, uint32_t start, uint32_t counts,
                                     uint32_t size) {
    // The handle is checked before any output is chosen, so a failed call
    // never creates or truncates the file it names.
    if (!mod) {
        SMSS__ERR(g_log,
                  "smss_runtime_dump(mod[%p], argc[%" PRIu32 "], buf[%p], file[%s], start[%" PRIu32
                  "], counts[%" PRIu32 "], size[%" PRIu32 "]) invalid pointer.",
                  static_cast<void *>(mod), argc, static_cast<void *>(buf), file ? file : "", start, counts, size);
        return smss_err_invalid_pointer;
    }
    if (!smss__magic_is(mod->magic, "smss")) {
        SMSS__ERR(g_log,
                  "smss_runtime_dump(mod[%p{magic[%4.4s]}], argc[%" PRIu32 "], argv[%s %s %s %s %s], buf[%p], "
                  "file[%s], start[%" PRIu32 "], counts[%" PRIu32 "], size[%" PRIu32 "]) invalid magic[0x%x].",
                  static_cast<void *>(mod), mod->magic, argc, word(argc, argv, 0), word(argc, argv, 1),
                  word(argc, argv, 2), word(argc, argv, 3), argc >= 5 ? "..." : "", static_cast<void *>(buf),
                  file ? file : "", start, counts, size, smss__magic_u32(mod->magic));
        return smss_err_invalid_obj;
    }
    if (buf && size == 0) return 0;

    const int32_t n_args = argc > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(argc);
    const bool help = margs_get_counts(n_args, argv, "--help") > 0;
    const sections sel = sections_of(margs_get_opt(n_args, argv, "--type"));

    dump_out o{};
    o.filter = margs_get_opt(n_args, argv, "--filter");
    o.start = start;
    // Computed in 64 bits: a window near the top ends at 0xFFFFFFFF instead
    // of wrapping to an empty one.
    const uint64_t end = uint64_t(start) + (counts ? counts : k_default_items);
    o.end = end >= 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
    o.limit = size ? size : k_stream_limit;
    bool opened = false;
    if (buf) {
        o.buf = buf;
        buf[0] = '\0';
    } else {
        if (file && *file && sysglue_obj.file_open) o.stream = sysglue_obj.file_open(file, "wb");
        opened = o.stream != nullptr;
        if (!o.stream) o.stream = stdout;
    }

    const uint32_t no = g_dump_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (help) {
        line_t l;
        line_fmt(l, HELP_FMT, "");
        put(o, l);
    }
    dump_body(o, smss__stor_of(mod), sel, no);

    if (opened && sysglue_obj.file_close)
        sysglue_obj.file_close(o.stream);
    else if (!o.buf && sysglue_obj.file_flush)
        sysglue_obj.file_flush(o.stream);
    return int32_t(o.written);
}
