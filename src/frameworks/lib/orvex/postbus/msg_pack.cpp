// Message packs: creation, the builders that append at the data cursor,
// finish, send and destroy.
#include <cstring>

#include "msg_entry.h"
#include "msg_header.h"
#include "msg_pack.h"

namespace {

msg_header *head(void *msg) { return static_cast<msg_header *>(msg); }

const char *or_empty(const char *s) { return s ? s : ""; }

int str_len(const len_str *s) { return s ? int(s->len) : 0; }

} // namespace

uint64_t msg__cursor_of(const void *msg) { return msg__header_data_addr(static_cast<const msg_header *>(msg)); }

// Low word first. Unlike msg__header_set_data_addr it leaves the 64-bit flag alone; msg_send_pack
// sets that later.
void msg__cursor_set(void *msg, uint64_t at) {
    head(msg)->data_addr[0] = uint32_t(at);
    head(msg)->data_addr[1] = uint32_t(at >> 32);
}

// A failed check returns with m still null, which is what valid() tests, so callers look at
// valid() before they use the other members.
msg__build::msg__build(void *msg) {
    if (!msg) return;
    const msg_header *h = head(msg);
    const uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    const uint64_t at = msg__cursor_of(msg);
    const uintptr_t base = reinterpret_cast<uintptr_t>(msg);
    if (hs < MSG_HEADER_MIN || h->size <= hs) return;
    if (at < base + hs || at > base + uint64_t(h->size)) return;
    m = static_cast<unsigned char *>(msg);
    hdr = hs;
    size = h->size;
    cur = uintptr_t(at);
}

bool msg__build::built(const void *at, uint64_t len) const {
    const auto a = reinterpret_cast<uintptr_t>(at);
    // The subtraction cannot wrap because a <= cur is tested first, and a huge len cannot overflow
    // a sum. With the cursor at 64, 8 bytes at 56 are built, but 8 bytes at 60 are not.
    return a >= data() && a <= cur && len <= cur - a;
}

void msg__build::set_cursor(uintptr_t at) {
    cur = at;
    msg__cursor_set(m, at);
}

void *msg__alloc(msg__build &b, uint64_t len) {
    // Rounding may step past end(), so that is tested before the subtraction, which would wrap.
    // With end() at 63, a cursor of 53 rounds to 56 and 7 bytes fit (56 to 62), while 8 are
    // refused; a cursor of 61 rounds to 64 and nothing fits.
    const uintptr_t at = b.rounded();
    if (at > b.end() || len >= uint64_t(b.end() - at) + 1) return nullptr; // at + len must stay below the last byte
    b.set_cursor(at + uintptr_t(len));
    return reinterpret_cast<void *>(at);
}

bool msg__save_str(msg__build &b, const len_str *src, void *dst, bool terminated) {
    pack_slot_set(dst, 0, nullptr);
    // An empty source is a success: the slot keeps length 0 and no address, and no byte is used,
    // not even for a terminator.
    if (!src || src->len == 0 || !src->data) return true;
    // Added in 64 bits, so the terminator cannot wrap a 32-bit length to 0. The slot's length
    // leaves the terminator out.
    void *at = msg__alloc(b, uint64_t(src->len) + (terminated ? 1 : 0));
    if (!at) return false;
    memmove(at, src->data, src->len);
    if (terminated) static_cast<char *>(at)[src->len] = 0;
    pack_slot_set(dst, src->len, at);
    return true;
}

int32_t msg__save_serial(msg__build &b, const pack_def *def, const void *src, uint32_t flag, void *dst) {
    pack_slot_set(dst, 0, nullptr);
    const uintptr_t at = b.rounded();
    // Encodes straight into the free space, with no separate buffer. The test against end() also
    // keeps the room from wrapping when rounding has passed the end.
    const int32_t n =
        at < b.end() ? pack_serial_encode(def, src, reinterpret_cast<void *>(at), uint32_t(b.end() - at), flag)
                     : PACK_ERR_ROOM;
    // A length of 0 becomes an error too, so callers get either a positive length or a negative
    // result.
    if (n <= 0) return n < 0 ? n : PACK_ERR_ROOM;
    b.set_cursor(at + uint32_t(n));
    pack_slot_set(dst, uint32_t(n), reinterpret_cast<void *>(at));
    return n;
}

void *msg__create(mmq_list *list, const char *name, uint32_t name_len, uint32_t magic, uint64_t size,
                  const char *file, int32_t line) {
    const uint32_t hs = msg__header_size_for(name_len);
    // The precision bounds what the log reads of name, which need not end in a zero and whose
    // length may be far too large.
    const int shown = name ? int(std::min<uint32_t>(name_len, MSG_TYPE_NAME_MAX + 1)) : 0;
#define CREATE_ARGS                                                                                  \
    "msg_create_pack(mqlst[%p], def_name[%*.*s], def_magic[%08lx], size[%ld], file[%s], line[%ld])", \
        static_cast<void *>(list), shown, shown, name ? name : "", (unsigned long)magic, (long)size,  \
        or_empty(file), (long)line
    if (!list || !name || name_len == 0 || size == 0 || hs == 0) {
        MSG__PACK_ERR("%s invalid param.", [&] {
            char t[400];
            snprintf(t, sizeof t, CREATE_ARGS);
            return std::string(t);
        }().c_str());
        return nullptr;
    }
    // In 64 bits: a size from another process's field must not wrap into a small block.
    const uint64_t total = (name_len & ~3u) + ((size + 4) & ~uint64_t(3)) + 48;
    // A name of 5 and a size of 10 give 4 + 12 + 48 = 64. Adding 4 before rounding down leaves 1
    // to 4 bytes beyond size, so the message's last byte stays free even when the caller uses all
    // it asked for.
    void *msg = total <= UINT32_MAX ? mmq_alloc(list, uint32_t(total), file, line) : nullptr;
    if (!msg) {
        char t[400];
        snprintf(t, sizeof t, CREATE_ARGS);
        MSG__PACK_ERR("%s failed when mmq_alloc(%ld).", t, (long)total);
        return nullptr;
    }
#undef CREATE_ARGS
    // Only the header is cleared here; a caller that needs zeroed data uses msg_calloc.
    memset(msg, 0, hs);
    msg_header *h = head(msg);
    h->form = uint8_t(hs);
    h->size = uint32_t(total);
    h->magic = magic;
    memcpy(h->type, name, name_len);
    msg__cursor_set(msg, reinterpret_cast<uintptr_t>(msg) + hs);
    return msg;
}

extern "C" {

POSTBUS_API void *msg_create_pack(mmq_list *list, const char *def_name, uint32_t def_name_len,
                                  uint32_t def_magic, uint32_t size, const char *file, int32_t line) try {
    return msg__create(list, def_name, def_name_len, def_magic, size, file, line);
} MSG__CATCH(nullptr)

POSTBUS_API void *msg_alloc(void *msg, uint32_t size) try {
    msg__build b(msg);
    if (!b.valid()) {
        MSG__PACK_ERR("msg_alloc(%s, size[%ld]) invalid param.", msg__pack_text(msg).c_str(), (long)size);
        return nullptr;
    }
    // Size 0 returns the cursor as it stands, neither rounded nor moved, so null still means
    // failure. The next allocation may return the same address.
    if (size == 0) return reinterpret_cast<void *>(b.cur);
    void *at = msg__alloc(b, size);
    if (!at) MSG__PACK_ERR("msg_alloc(%s, size[%ld]) overflow.", msg__pack_text(msg).c_str(), (long)size);
    return at;
} MSG__CATCH(nullptr)

POSTBUS_API void *msg_calloc(void *msg, uint32_t size) try {
    void *at = msg_alloc(msg, size);
    if (at) memset(at, 0, size);
    return at;
} MSG__CATCH(nullptr)

POSTBUS_API void *msg_save_data(void *msg, const void *data, uint32_t len) try {
    msg__build b(msg);
    if (!b.valid() || (!data && len)) {
        MSG__PACK_ERR("msg_save_data(%s, data[%p], len[%ld]) invalid param.", msg__pack_text(msg).c_str(), data,
                      (long)len);
        return nullptr;
    }
    void *at = len ? msg__alloc(b, len) : reinterpret_cast<void *>(b.cur);
    if (!at) {
        MSG__PACK_ERR("msg_save_data(%s, data[%p], len[%ld]) failed when msg_alloc().", msg__pack_text(msg).c_str(),
                      data, (long)len);
        return nullptr;
    }
    memmove(at, data, len);
    return at;
} MSG__CATCH(nullptr)

POSTBUS_API char *msg_save_str(void *msg, const char *str, uint32_t *len_out) try {
    msg__build b(msg);
    const size_t n = str ? strlen(str) : 0;
    if (!b.valid() || !str || n >= UINT32_MAX) {
        if (msg__pack_log_enabled(1))
            printf_ex("err: msg_save_str(%s, str[%p]}], len[%p]) failed with invalid param. %s:%d\r\n",
                      msg__pack_text(msg).c_str(), static_cast<const void *>(str), static_cast<void *>(len_out),
                      MSG__PACK_FILE, __LINE__);
        return nullptr;
    }
    // Copies the zero as well but reports the length without it: "abc" takes 4 bytes and gives 3.
    // The limit on n above keeps n + 1 within 32 bits, and len_out is written only on success.
    char *at = static_cast<char *>(msg_save_data(msg, str, uint32_t(n + 1)));
    if (at && len_out) *len_out = uint32_t(n);
    return at;
} MSG__CATCH(nullptr)

} // extern "C"

namespace {

// The three string builders: bytes, lenstr and lenstr2 differ in the
// terminator and the name in their lines.
int32_t save_string(void *msg, const len_str *src, void *dst, const char *entry, bool terminated) {
    msg__build b(msg);
    const void *p = src ? static_cast<const void *>(src->data) : nullptr;
    auto line = [&](const char *why) {
        MSG__PACK_ERR("%s(%s, src[%p{%d}], dst[%p]) %s.", entry, msg__pack_text(msg).c_str(), p, str_len(src), dst,
                      why);
    };
    if (!b.valid() || !dst) {
        line("invalid param");
        return -1;
    }
    // The slot must lie in space already taken from this message, so allocate the record first and
    // fill its slots afterwards. A slot beyond the cursor could be overwritten by the very bytes
    // saved next.
    if (!b.built(dst, sizeof(pack_slot))) {
        line("invalid param");
        return -2;
    }
    if (!msg__save_str(b, src, dst, terminated)) {
        line(terminated ? "failed when msg_alloc()" : "failed when msg_save_data()");
        return -2;
    }
    return 0;
}

// dst (an 8-byte address) and dst_counts (a 4-byte count) in the part built.
bool array_fields_ok(const msg__build &b, const void *dst, const void *dst_counts) {
    return b.built(dst, 8) && b.built(dst_counts, 4);
}

void array_fields_set(void *dst, void *dst_counts, uint32_t counts, const void *at) {
    // Widened to 8 bytes so that the whole field is written even where pointers have 4; memcpy
    // asks no alignment of the two fields.
    const uint64_t v = reinterpret_cast<uintptr_t>(at);
    memcpy(dst, &v, 8);
    memcpy(dst_counts, &counts, 4);
}

// pack_copy of src into dst with its parts from the rounded cursor on.
// PACK_ERR_PARAM-like results below 0 leave the cursor where it was.
int32_t copy_pack(msg__build &b, const pack_def *def, void *dst, const void *src) {
    const auto d = reinterpret_cast<uintptr_t>(dst);
    // Offsets here count from dst, which callers have checked with record_place_ok, so the
    // subtractions cannot wrap. With dst at 56, the cursor at 73 and end() at 127, room is 71 and
    // var is 76 - 56 = 20; a result of 10 then moves the cursor to 86. The cap on var matters when
    // rounding passes end().
    const uintptr_t room = b.end() - d;
    const uintptr_t var = std::min<uintptr_t>(b.rounded() - d, room);
    const int32_t n = pack_copy(def, dst, dst, 0, uint32_t(room), uint32_t(var), src, src, 0);
    if (n > 0) b.set_cursor(d + var + uint32_t(n));
    return n;
}

// A record place: in the part built, 4-aligned from the message.
bool record_place_ok(const msg__build &b, const pack_def *def, const void *dst) {
    return b.built(dst, def->size) && ((reinterpret_cast<uintptr_t>(dst) - uintptr_t(b.m)) & 3) == 0;
}

// An array builder's call: the two fields, the elements and their size,
// the results of a failed allocation and a failed element.
struct array_job {
    void *dst;
    void *dst_counts;
    uint32_t counts;
    uint64_t elem_size;
    // Each entry has its own codes: msg_save_lenstr_array tells a full message (-3) from a failed
    // element (-4), while msg_save_pack_array returns -1 for both.
    int32_t fail_alloc;
    int32_t fail_item;
    const char *item_entry;
};

// The array builders' steps: arguments, both fields cleared, the array
// allocated, each element saved by save(i, at), the count stored last; a
// failure puts the cursor back where it was.
template <class Line, class Save>
int32_t save_array(msg__build &b, const array_job &j, bool args_ok, Line &&line, Save &&save) {
    if (!b.valid() || !j.dst || !j.dst_counts || !args_ok) {
        line("invalid param");
        return -1;
    }
    if (!array_fields_ok(b, j.dst, j.dst_counts)) {
        line("overflow dst_counts|dst in msg");
        return -2;
    }
    // Cleared before anything can fail, so an empty array and a failed one both read as no
    // elements.
    array_fields_set(j.dst, j.dst_counts, 0, nullptr);
    if (j.counts == 0) return 0;
    const uintptr_t was = b.cur;
    // Multiplied in 64 bits: 0x20000000 elements of 8 bytes would come to 0 in 32 bits, whereas
    // the true product is refused by msg__alloc.
    const uint64_t bytes = uint64_t(j.counts) * j.elem_size;
    auto *arr = static_cast<unsigned char *>(msg__alloc(b, bytes));
    if (!arr) {
        line("failed when msg_alloc(" + std::to_string(bytes) + ") array-buffer");
        return j.fail_alloc;
    }
    // The cursor is already past the whole array, so each element's place counts as built and its
    // own data goes behind the last element. Three 8-byte elements at 64 occupy 64 to 87, and the
    // first element's data starts at 88.
    for (uint32_t i = 0; i < j.counts; ++i)
        if (!save(i, arr + j.elem_size * i)) {
            // Gives back the array together with the data of the elements saved before this one,
            // since all of it lies beyond the old cursor.
            b.set_cursor(was);
            line(std::string("failed when ") + j.item_entry + "(items[" + std::to_string(i) + "])");
            return j.fail_item;
        }
    array_fields_set(j.dst, j.dst_counts, j.counts, arr);
    return 0;
}

} // namespace

extern "C" {

POSTBUS_API int32_t msg_save_bytes(void *msg, const len_str *src, void *dst) try {
    return save_string(msg, src, dst, "msg_save_data", false);
} MSG__CATCH(-2)

POSTBUS_API int32_t msg_save_lenstr(void *msg, const len_str *src, void *dst) try {
    return save_string(msg, src, dst, "msg_save_lenstr", true);
} MSG__CATCH(-2)

POSTBUS_API int32_t msg_save_lenstr2(void *msg, const len_str *src, void *dst) try {
    return save_string(msg, src, dst, "msg_save_lenstr2", true);
} MSG__CATCH(-2)

POSTBUS_API int32_t msg_save_lenstr_array(void *msg, void *dst, void *dst_counts, const len_str *src,
                                          uint32_t src_counts) try {
    msg__build b(msg);
    auto line = [&](const std::string &why) {
        MSG__PACK_ERR("msg_save_lenstr_array(%s, dst[%p], dst_counts[%p], src[%p], src_counts[%ld]) %s.",
                      msg__pack_text(msg).c_str(), dst, dst_counts, static_cast<const void *>(src), (long)src_counts,
                      why.c_str());
    };
    const array_job job{dst, dst_counts, src_counts, sizeof(pack_slot), -3, -4, "msg_save_lenstr2"};
    // A null src is accepted when the count is 0. An empty string among the items does not fail
    // the array; its slot is just left empty.
    return save_array(b, job, !(src_counts && !src), line,
                      [&](uint32_t i, unsigned char *at) { return msg__save_str(b, &src[i], at, true); });
} MSG__CATCH(-3)

POSTBUS_API int32_t msg_save_pack(void *msg, const pack_def *def, void *dst, const void *src) try {
    msg__build b(msg);
    auto line = [&](const char *why) {
        MSG__PACK_ERR("msg_save_pack(%s, %s, dst[%p], src[%p]) %s.", msg__pack_text(msg).c_str(),
                      msg__def_text(def).c_str(), dst, src, why);
    };
    if (!b.valid() || !def || !dst || !src) {
        line("invalid param");
        return -1;
    }
    if (!record_place_ok(b, def, dst)) {
        line("invalid param");
        return -2;
    }
    // A result of 0 is a success that leaves the cursor alone; only negative results fail.
    if (copy_pack(b, def, dst, src) < 0) {
        line("failed when pack_copy()");
        return -1;
    }
    return 0;
} MSG__CATCH(-1)

POSTBUS_API int32_t msg_save_pack_array(void *msg, const pack_def *def, void *dst, void *dst_counts,
                                        const void *src, uint32_t src_counts) try {
    msg__build b(msg);
    auto line = [&](const std::string &why) {
        MSG__PACK_ERR("msg_save_pack_array(%s, %s, dst[%p], dst_counts[%p], src[%p], src_counts[%ld]) %s.",
                      msg__pack_text(msg).c_str(), msg__def_text(def).c_str(), dst, dst_counts, src,
                      (long)src_counts, why.c_str());
    };
    const array_job job{dst, dst_counts, src_counts, def ? def->size : 0u, -1, -1, "msg_save_pack"};
    // Elements lie def->size apart with no padding. In a 4-aligned message a size of 6 puts
    // element 1 off alignment, so record_place_ok refuses it and the whole array fails.
    return save_array(b, job, def && def->size && !(src_counts && !src), line, [&](uint32_t i, unsigned char *at) {
        return record_place_ok(b, def, at) &&
               copy_pack(b, def, at, static_cast<const unsigned char *>(src) + uint64_t(def->size) * i) >= 0;
    });
} MSG__CATCH(-1)

POSTBUS_API int32_t msg_save_serial_pack(void *msg, const pack_def *def, void *dst, const void *src,
                                         uint32_t serial_pack_flag) try {
    msg__build b(msg);
    auto line = [&](const char *why) {
        MSG__PACK_ERR("msg_save_serial_pack(%s, %s, dst[%p], src[%p], serial_pack_flag[%08lx]) %s.",
                      msg__pack_text(msg).c_str(), msg__def_text(def).c_str(), dst, src,
                      (unsigned long)serial_pack_flag, why);
    };
    if (!b.valid() || !def || !dst || !src) {
        line("invalid param");
        return -1;
    }
    if (!b.built(dst, sizeof(pack_slot))) {
        line("overflow dst in msg");
        return -2;
    }
    if (msg__save_serial(b, def, src, serial_pack_flag, dst) <= 0) {
        line("failed when pack_serial_encode()");
        return -3;
    }
    return 0;
} MSG__CATCH(-3)

POSTBUS_API int32_t msg_save_finish(void *msg) {
    msg__build b(msg);
    if (!b.valid()) return -1;
    // Room for the last byte is kept by adding 4 before rounding down: 61 bytes used give 64, and
    // 64 give 68. Only the size field changes here; the block itself is shrunk by msg_send_pack.
    head(msg)->size = uint32_t((b.cur - uintptr_t(b.m) + 4) & ~uintptr_t(3));
    // A cursor at the data area marks the message as finished. Build nothing after this, as new
    // data would start over the old, and do not finish twice: the size would drop to the header
    // plus 4.
    b.set_cursor(b.data());
    return 0;
}

POSTBUS_API int32_t msg_send_pack(mmq_list *list, uint32_t from, uint32_t from_handle, uint32_t to,
                                  uint32_t to_handle, void *msg, const void *data_base_addr, msg_on_send on_send,
                                  void *refer, const char *file, int32_t line) try {
    msg__build b(msg);
    auto log = [&](const char *why) {
        MSG__PACK_ERR("msg_send_pack(mqlst[%p], from[%08lx:%08lx], to[%08lx:%08lx], %s, data_base_addr[%p], "
                      "on_send[%p], refer[%p], file[%s], line[%ld]) %s.",
                      static_cast<void *>(list), (unsigned long)from, (unsigned long)from_handle, (unsigned long)to,
                      (unsigned long)to_handle, msg__pack_text(msg).c_str(), data_base_addr,
                      reinterpret_cast<void *>(on_send), refer, or_empty(file), (long)line, why);
    };
    if (!list || !b.valid() || !msg__header_sendable(head(msg))) {
        log("invalid param");
        return -1;
    }
    // A cursor at the data area is a finished (or converted) message: its
    // size stands; recomputing it would cut the message to its header.
    const uint32_t size =
        b.cur == b.data() ? b.size : uint32_t((b.cur - uintptr_t(b.m) + 4) & ~uintptr_t(3));
    // Shrunk first, so that a refusal leaves the message as it was.
    if (mmq_realloc(list, msg, size) != 0) {
        log("failed when mmq_realloc()");
        return -2;
    }
    msg_header *h = head(msg);
    h->size = size;
    // This is the address that pointers inside the data are relative to; a reader hands it to
    // pack_decode to relocate them. Pass data_base_addr when the data was built for another
    // address.
    msg__header_set_data_addr(h, data_base_addr ? reinterpret_cast<uintptr_t>(data_base_addr) : b.data());
    h->from = from;
    h->to = to;
    h->from_handle = from_handle;
    h->to_handle = to_handle;
    b.m[size - 1] = 0;
    // Runs once the header is complete and before the message is queued, so the callback sees its
    // final form. It has therefore also run when mmq_save then fails.
    if (on_send) on_send(refer, msg, file, line);
    if (mmq_save(list, to, msg, 0) != 0) {
        // The address field may now hold data_base_addr, which msg__build would refuse as a cursor
        // if it lies outside the message, so it is pointed back at the data area for another
        // attempt.
        log("failed when mmq_save()");
        // Still the sender's: finished, so that sending again keeps its size.
        msg__cursor_set(msg, b.data());
        return -3;
    }
    return 0;
} MSG__CATCH(-3)

POSTBUS_API int32_t msg_destroy_pack(mmq_list *list, void *msg) { return mmq_free(list, msg); }

} // extern "C"
