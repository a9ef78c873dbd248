// Trace records of a component: printed locally and/or sent as "trace_trap"
// data sets to a collector; the log of a traced transaction, sent as
// "trace_trans_log" when it ends; the rotating text buffers.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "msg_entry.h"
#include "basekit.h"
#include "msg_header.h"
#include "msg_live.h"
#include "msg_trace.h"
#include "postbus.h"
#include "sysglue.h"

namespace {

// log_on hands its address to printf_ex_init and reads it back through printf_ex_level; 6 is the
// level it starts with.
int32_t trace_log_level = 6;
constexpr const char *kFile = "src/frameworks/lib/orvex/postbus/msg_trace";
// The transaction log's lines name the dispatcher's file, whose steps they are.
constexpr const char *kTransFile = "src/frameworks/lib/orvex/postbus/msg_transaction";

// call_once does the registration on the first use, whichever thread gets there first. The error
// macros below pass 1, so they print at any level from 1 up.
bool log_on(int32_t need) {
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.postbus.msg_trace", &trace_log_level); });
    return printf_ex_level(&trace_log_level) >= need;
}

} // namespace

// The do/while makes it one statement, so it can stand under an if without braces. The arguments
// are evaluated only when the level lets the line through, so they must have no side effects.
#define TC_ERR_AT(file, fmt, ...)                                                                  \
    do {                                                                                           \
        if (log_on(1))                                                                             \
            printf_ex("[%s] err: " fmt " %s:%d.\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__,     \
                      file, __LINE__);                                                             \
    } while (0)
// Lines the module prints without the time.
#define TC_ERR_PLAIN(fmt, ...)                                                                     \
    do {                                                                                           \
        if (log_on(1)) printf_ex("err: " fmt __VA_OPT__(, ) __VA_ARGS__);                          \
    } while (0)

namespace {

// Copies the four characters as they lie in memory, so the field holds the same bytes whatever the
// machine's byte order. Three-letter tags are filled up with a 0.
uint32_t tag_of(const char (&t)[4]) {
    uint32_t v;
    memcpy(&v, t, 4);
    return v;
}

// The part of a path after its last '/' or '\'.
const char *base_name(const char *file) {
    // A null path gives an empty string, so the result can go straight to strlen or %s. "a/b.cpp"
    // gives "b.cpp"; a path that ends in a slash gives "".
    if (!file) return "";
    const char *b = file;
    for (const char *p = file; *p; ++p)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// Null and empty text both become length 0 with a null pointer. The length leaves out the
// terminator: "ok" is set with 2.
void set_text(pack_slot *slot, const char *text) {
    pack_slot_set(slot, text ? static_cast<uint32_t>(strlen(text)) : 0u, text && *text ? text : nullptr);
}

// Formats into the stack buffer first and takes a heap buffer only for long output. The attribute
// lets the compiler check the arguments against the format. Running out of memory throws, so a
// caller needs a handler, as print_record has.
__attribute__((format(printf, 2, 3))) void appendf(std::string &s, const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    // A negative result is a formatting error: s stays as it was.
    if (n < 0) return;
    // vsnprintf returns the full length without the terminator, so 255 characters still fit here
    // and 256 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        s.append(small, static_cast<size_t>(n));
        return;
    }
    // One byte more than the text, for the terminator vsnprintf writes; the append below leaves it
    // out. The argument list is started afresh because the first pass used it up.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    s.append(big.data(), static_cast<size_t>(n));
}

// To the object (cid, handle), or to its component with handle 0: the
// message that opened the object.
bool addressed_to(const msg_header *h, uint32_t cid, uint32_t handle) {
    return h->to == cid && (h->to_handle == handle || h->to_handle == 0);
}

// The local line of one record. content: the text, or the message whose
// header view v describes.
void print_record(const trace_pack_rec &rec, int32_t type, const char *name, const char *text, uint32_t text_len,
                  const msg__header_view *v, const char *file) {
    // The line is put together whole and printed by one call. Running out of memory loses only
    // this local line: the handler returns normally, and trace() goes on to send the trap.
    try {
        std::string s;
        s.reserve(0x10000);
        s += mtime2s(0, 0);
        appendf(s, " %s(%08x,%08x) ", name, static_cast<uint32_t>(rec.l_cid), static_cast<uint32_t>(rec.l_handle));
        if (type == TRACE_TYPE_MSG) {
            // Only a message record has a filled view. For the text types trace() passes an empty
            // one, which must not be read.
            const msg_header *h = v->h();
            // The precision stops the read after name_len characters, so the name needs no
            // terminator.
            const int n = static_cast<int>(v->name_len);
            appendf(s, "(%*.*s)", n, n, v->name());
            if (addressed_to(h, static_cast<uint32_t>(rec.l_cid), static_cast<uint32_t>(rec.l_handle)))
                appendf(s, " <--(%08x, %08x)", h->from, h->from_handle);
            else
                appendf(s, " -->(%08x, %08x)", h->to, h->to_handle);
        } else if (text_len) {
            // Appended by length and not as a format, so a % in the text stays plain text.
            s.append(text, text_len);
        }
        appendf(s, " {%s:%d}", file, static_cast<int>(rec.line));
        if (log_on(1)) printf_ex("%s\n", s.c_str());
    } catch (const std::bad_alloc &) {
        TC_ERR_PLAIN("trace_pack_print failed when malloc for buf. %s:%d\r", kFile, __LINE__);
    }
}

// One item, key (a, b, c), data record of def, sent from (from, from_handle)
// to (to, 0). 0, or the name of the step that failed (message freed).
const char *send_set(mmq_list *list, const pack_def *def, const void *record, uint32_t a, uint32_t b, uint32_t c,
                     uint32_t from, uint32_t from_handle, uint32_t to) {
    // The key is the raw bytes of these three words, 12 in all. The words, the key and the datas
    // array live on this stack frame, so they must stay in place until the create call returns.
    uint32_t words[3] = {a, b, c};
    len_str key{sizeof words, reinterpret_cast<char *>(words)};
    const void *datas[1] = {record};
    void *msg = msg_create_serial_pack_ds_set(list, def, 1, &key, datas, 1, 0, PACK_SERIAL_NAME);
    if (!msg) return "msg_create_serial_pack_ds_set";
    // When the send fails the message is still ours and is destroyed here; after a send that
    // succeeds it is not touched again.
    if (msg_send_pack(list, from, from_handle, to, 0, msg, nullptr, nullptr, nullptr, kFile, __LINE__) != 0) {
        msg_destroy_pack(list, msg);
        return "msg_send_pack";
    }
    return nullptr;
}

// "[%s]" names in the transaction log lines.
#define OBJ_FMT "trans[%p{comp[%s:%08lx], name[%s], handle[%08lx]}]"
// Gives the five values of OBJ_FMT in its order; change both together. A null component or name
// prints as an empty string and id 0. The argument is evaluated several times, so pass a plain
// pointer.
#define OBJ_ARGS(o)                                                                                \
    static_cast<const void *>(o), (o)->comp && (o)->comp->name ? (o)->comp->name : "",             \
        static_cast<unsigned long>((o)->comp ? (o)->comp->id : 0), class_name(o),                  \
        static_cast<unsigned long>((o)->handle)

// Each link from the object to its class name may be null; the result never is.
const char *class_name(const trans_obj *o) {
    return o->clscb && o->clscb->cls && o->clscb->cls->name.data ? o->clscb->cls->name.data : "";
}

// May return null: trace() takes that as nothing to do and returns 0.
trace_cb *comp_cb(const trans_obj *o) { return o->comp ? o->comp->trace : nullptr; }

} // namespace

extern "C" {

trace_cb *trace_cb_create(const char *name, mmq_list *list, uint32_t trap_to, uint32_t log_to, uint32_t flags,
                          uint32_t print) try {
    // Zeroed memory matters: traps starts at 0, and a countdown of 0 tells trans_trace_start to
    // use the default flags.
    auto *cb = static_cast<trace_cb *>(calloc(1, sizeof(trace_cb)));
    // The copy is tried only if the block exists, so the one test of copy below covers both
    // allocations; free() of a null block does nothing.
    char *copy = cb ? strdup(name ? name : "") : nullptr;
    if (!copy) {
        free(cb);
        TC_ERR_PLAIN("malloc fail %s:%d.\r\n", kFile, __LINE__);
        return nullptr;
    }
    cb->name = copy;
    cb->list = list;
    cb->trap_to = trap_to;
    cb->log_to = log_to;
    // Two copies of the flags: flags is the one consulted, default_flags is what trans_trace_start
    // puts back when the countdown has run out.
    cb->default_flags = flags;
    cb->flags = flags;
    cb->print = print;
    cb->defs = &trace_def_list;
    // The numbers are the lengths of the names, 10 and 15 characters; change them with the names.
    cb->trap_def = pack_def_get(cb->defs, "trace_trap", 10);
    cb->log_def = pack_def_get(cb->defs, "trace_trans_log", 15);
    // Both definitions must exist and carry the magic this code was compiled with, so no record is
    // ever built against a definition of another magic.
    if (!cb->trap_def || cb->trap_def->magic != TRACE_TRAP_MAGIC || !cb->log_def ||
        cb->log_def->magic != TRACE_TRANS_LOG_MAGIC) {
        TC_ERR_PLAIN("load trace_def fail %s:%d.\r\n", kFile, __LINE__);
        free(copy);
        free(cb);
        return nullptr;
    }
    // Done last, so a failure before it has only the two allocations to free. trans_trace_stop
    // asks this live set before it reads a block.
    if (!msg__live_add(msg__live_kind::trace, cb)) {
        TC_ERR_PLAIN("malloc fail %s:%d.\r\n", kFile, __LINE__);
        free(copy);
        free(cb);
        return nullptr;
    }
    return cb;
} MSG__CATCH(nullptr)

int32_t trace_cb_destroy(trace_cb *cb) try {
    if (cb) {
        // Taken out before the frees, so the live set does not go on naming a freed block. Null is
        // accepted and does nothing.
        msg__live_del(msg__live_kind::trace, cb);
        free(cb->name);
        free(cb);
    }
    return 0;
} MSG__CATCH(0)

int32_t trace(trace_cb *cb, int32_t type, const void *content, const char *file, int32_t line, uint32_t l_cid,
              uint32_t l_handle, uint32_t r_cid, uint32_t r_handle, uint32_t *counter) try {
    // With nowhere to send and no printing asked for, this returns before anything else is looked
    // at: even a wrong type gives 0 here, and -1 only further down.
    if (!cb || (!cb->trap_to && !cb->print)) return 0;
    trace_pack_rec rec{};
    switch (type) {
    case TRACE_TYPE_ERR: rec.type = tag_of({'E', 'r', 'r', 0}); break;
    case TRACE_TYPE_INFO: rec.type = tag_of({'I', 'n', 'f', 'o'}); break;
    case TRACE_TYPE_MSG: rec.type = tag_of({'M', 's', 'g', 0}); break;
    default:
        TC_ERR_PLAIN("trace() failed with invalid type[%d]. %s:%ld.\r\n", static_cast<int>(type), kFile,
                     static_cast<long>(__LINE__));
        return -1;
    }
    const char *name = cb->name ? cb->name : "";
    const char *fname = base_name(file);
    set_text(&rec.comp_name, name);
    set_text(&rec.file, fname);
    rec.line = static_cast<uint32_t>(line);
    rec.time = pack_get_date();
    rec.time_us = static_cast<uint32_t>(mtime_us());
    rec.l_cid = static_cast<int32_t>(l_cid);
    rec.l_handle = static_cast<int32_t>(l_handle);
    rec.r_cid = static_cast<int32_t>(r_cid);
    rec.r_handle = static_cast<int32_t>(r_handle);

    const char *text = static_cast<const char *>(content);
    uint32_t len = 0;
    msg__header_view v{};
    if (type == TRACE_TYPE_MSG) {
        // A message may hold zero bytes, so its length comes from its own header and not from
        // strlen.
        len = msg__header_size_field(content);
        msg__header_view_of(v, content, len);
        // The name is searched as a plain substring of the variable: "ping,pong" drops a message
        // named "ping", and so does "pinger". The name_len test is needed because memmem finds an
        // empty name in any list. A dropped message is neither printed, sent nor counted.
        if (const char *bl = sysglue_obj.env_get("trace_blacklist"); bl && v.name_len &&
            memmem(bl, strlen(bl), v.name(), v.name_len))
            return 0;
    } else if (text) {
        len = static_cast<uint32_t>(strlen(text));
    }
    pack_slot_set(&rec.content, len, len ? content : nullptr);

    // Printed before the send, so the local line is there even when the trap fails.
    if (cb->print) print_record(rec, type, name, text, len, &v, fname);
    if (!cb->trap_to) return 0;
    trace_trap_rec trap;
    // The trap set wraps exactly one record. Its key is the local component, the local handle and
    // the remote component.
    pack_slot_set(&trap.trace_pack, 1, &rec);
    if (const char *step = send_set(cb->list, cb->trap_def, &trap, l_cid, l_handle, r_cid, l_cid, l_handle,
                                    cb->trap_to)) {
        TC_ERR_AT(kFile, "trace() fail when %s().", step);
        return -2;
    }
    // Counted only after a send that succeeded. For a transaction the counter is its log's traps,
    // which decides in trans_trace_stop whether a log is sent at all.
    cb->traps++;
    if (counter) ++*counter;
    return 0;
} MSG__CATCH(-2)

const char *trace_sprintf(const char *format, ...) {
    // Static storage: made once before any thread can race for it.
    static char ring[TRACE_SPRINTF_RING][TRACE_SPRINTF_SIZE];
    // The next buffer to hand out. A result stays valid until TRACE_SPRINTF_RING further calls,
    // from any thread, come round to its buffer, so callers must use or copy it soon and never
    // free it.
    static std::atomic<uint32_t> next{0};
    uint32_t i = next.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into i, so the loop needs no body. Each winner
    // gets its own index, and the last one wraps to 0. Relaxed order is enough, as only the index
    // is shared through it.
    while (!next.compare_exchange_weak(i, (i + 1) % TRACE_SPRINTF_RING, std::memory_order_relaxed)) {
    }
    char *buf = ring[i];
    // A null format therefore returns an empty string. Longer output is cut to TRACE_SPRINTF_SIZE
    // - 1 characters.
    buf[0] = 0;
    if (format) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, TRACE_SPRINTF_SIZE, format, ap);
        va_end(ap);
    }
    return buf;
}

int32_t trans_trace_start(trans_obj *obj) try {
    if (!obj) return -1;
    // A second start keeps the running log and its counts.
    if (obj->trace) return 0;
    // A countdown of 0 restores the defaults without being decremented. From 3, the first two
    // starts leave 2 and 1 and keep the current flags; the third reaches 0 and restores them.
    if (trace_cb *cb = comp_cb(obj); cb && (cb->countdown == 0 || --cb->countdown == 0))
        cb->flags = cb->default_flags;
    auto *log = static_cast<trace__log *>(calloc(1, sizeof(trace__log)));
    auto *reqs = log ? static_cast<trace_request_rec *>(malloc(sizeof(trace_request_rec) * trace__first_requests))
                     : nullptr;
    // Covers both allocations. The object gets its log only once it is complete; after a failure
    // trace stays null, so trans_trace_msg returns -1 and trans_trace_stop has nothing to do.
    if (!reqs) {
        TC_ERR_AT(kTransFile, "trans_trace_start(" OBJ_FMT ") failed when malloc() %s.", OBJ_ARGS(obj),
                  log ? "trans_trace_obj.trans" : "trans_trace_obj");
        free(log);
        return -1;
    }
    log->reqs = reqs;
    log->capacity = trace__first_requests;
    log->start_date = pack_get_date();
    log->start_us = static_cast<uint32_t>(mtime_us());
    obj->trace = log;
    return 0;
} MSG__CATCH(-1)

int32_t trans_trace_msg(trans_obj *obj, const void *msg, const char *file, int32_t line) try {
    auto *log = obj ? static_cast<trace__log *>(obj->trace) : nullptr;
    if (!log || !msg) return -1;
    msg__header_view v;
    msg__header_view_of(v, msg, msg__header_size_field(msg));
    const msg_header *h = v.h();
    const uint32_t id = obj->comp ? obj->comp->id : 0;
    // Whatever is not addressed to this object or to its component with handle 0 counts as sent.
    if (addressed_to(h, id, obj->handle)) {
        log->recv++;
        // Messages from the object's peer are only counted; those from others are listed as
        // requests, one entry per message, so a sender that writes twice appears twice.
        if (h->from != obj->peer_id || h->from_handle != obj->peer_handle) {
            if (log->count == log->capacity && log->capacity < TRACE_REQUEST_MAX) {
                // Doubles from 50 to 100, 200 and so on, cut to TRACE_REQUEST_MAX. At that size
                // the list stops growing and further requests go to unlisted.
                uint32_t cap = log->capacity * 2 < TRACE_REQUEST_MAX ? log->capacity * 2 : TRACE_REQUEST_MAX;
                // Kept apart from log->reqs because a failed realloc leaves the old block valid:
                // the log still owns it, and trans_trace_stop frees it.
                auto *grown = static_cast<trace_request_rec *>(realloc(log->reqs, sizeof(trace_request_rec) * cap));
                if (!grown) {
                    const int n = static_cast<int>(v.name_len);
                    TC_ERR_AT(kTransFile,
                              "trans_trace_msg(" OBJ_FMT ", msg[%p{%*.*s}]) failed when realloc trace_log_obj.trans.",
                              OBJ_ARGS(obj), msg, n, n, v.name());
                    return -1;
                }
                log->reqs = grown;
                log->capacity = cap;
            }
            if (log->count < log->capacity)
                log->reqs[log->count++] = {static_cast<int32_t>(h->from), static_cast<int32_t>(h->from_handle)};
            else
                log->unlisted++;
        }
    } else {
        log->sent++;
    }
    // Received or sent, the message goes on to trace(), whose result is returned. A trap that is
    // sent raises log->traps.
    return trace(comp_cb(obj), TRACE_TYPE_MSG, msg, file, line, id, obj->handle, obj->peer_id, obj->peer_handle,
                 &log->traps);
} MSG__CATCH(-1)

int32_t trans_trace_stop(trans_obj *obj) try {
    auto *log = obj ? static_cast<trace__log *>(obj->trace) : nullptr;
    // An object never started or already stopped gives 0, so stopping twice does no harm.
    if (!log) return 0;
    obj->trace = nullptr;
    log->end_date = pack_get_date();
    log->end_us = static_cast<uint32_t>(mtime_us());
    // The block and its list may be gone already when a table is torn down.
    trace_cb *cb = comp_cb(obj);
    // Looked up by address alone, before any field of the block is read. The list gets the same
    // check below, and only after this one, because its pointer is read from the block.
    if (cb && !msg__live(msg__live_kind::trace, cb)) cb = nullptr;
    // A transaction for which no trap was sent gets no log, even with a collector set.
    if (cb && cb->log_to && log->traps && msg__live(msg__live_kind::list, cb->list)) {
        char reason[16];
        // The end reason goes out as text: 0 is "ok", -2 "timeout", -1 and 1 "sys_destroy";
        // another value goes as its number, 7 as "7".
        switch (obj->reason) {
        case 0: strcpy(reason, "ok"); break;
        case -2: strcpy(reason, "timeout"); break;
        case -1:
        case 1: strcpy(reason, "sys_destroy"); break;
        default: snprintf(reason, sizeof reason, "%ld", static_cast<long>(obj->reason));
        }
        trace_trans_log_rec rec{};
        // comp cannot be null here, since cb was reached through it.
        const uint32_t id = obj->comp->id;
        set_text(&rec.comp_name, cb->name);
        rec.comp_id = static_cast<int32_t>(id);
        set_text(&rec.trans_name, class_name(obj));
        rec.trans_handle = static_cast<int32_t>(obj->handle);
        rec.reply_comp_id = static_cast<int32_t>(obj->peer_id);
        rec.reply_trans_handle = static_cast<int32_t>(obj->peer_handle);
        // With no requests listed the slot gets length 0 and a null pointer. Those beyond the
        // maximum are not in this record.
        pack_slot_set(&rec.req_trans, log->count, log->count ? log->reqs : nullptr);
        set_text(&rec.end_reason, reason);
        rec.start_time = log->start_date;
        rec.start_time_us = log->start_us;
        rec.end_time = log->end_date;
        rec.end_time_us = log->end_us;
        rec.total_trap_counts = log->traps;
        rec.recv_msg_counts = log->recv;
        rec.send_msg_counts = log->sent;
        rec.err_log_counts = log->errs;
        rec.info_log_counts = log->infos;
        if (const char *step = send_set(cb->list, cb->log_def, &rec, id, obj->handle, obj->peer_id, id, obj->handle,
                                        cb->log_to))
            TC_ERR_AT(kTransFile, "trans_trace_stop(" OBJ_FMT ") failed when %s.", OBJ_ARGS(obj), step);
    }
    // Reached on each path, whether a log was sent, failed or was not wanted, and only after the
    // set that takes its requests from reqs is done with.
    free(log->reqs);
    free(log);
    return 0;
} MSG__CATCH(0)

} // extern "C"

void trace__dispatch_failure(const trans_component *comp, const void *msg, uint32_t avail, const char *why,
                             const char *file, int32_t line) {
    trace_cb *cb = comp ? comp->trace : nullptr;
    // The message flag decides here, although the record goes out with type "Err".
    if (!cb || !(cb->flags & TRACE_FLAG_MSG)) return;
    msg__header_view v;
    // The view and the printed header are bounded by avail, which the caller gives, and not by the
    // size the message itself states.
    msg__header_view_of(v, msg, avail);
    char head[400];
    msg__header_print(head, sizeof head, msg, avail);
    std::string text = std::string(why) + " " + head;
    // The local side is comp with the handle the message was meant for, the remote side its
    // sender. No counter is passed, as the failure belongs to no transaction's log.
    trace(cb, TRACE_TYPE_ERR, text.c_str(), file, line, comp->id, v.h()->to_handle, v.h()->from,
          v.h()->from_handle, nullptr);
}
