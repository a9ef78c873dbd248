// Conversions between a message of JSON text (ver 1) and one of a binary
// record (ver 0). The given message may come from another process: its
// header is checked against its block before anything is read.
#include <cstring>
#include <memory>

#include "msg_entry.h"
#include "msg_header.h"
#include "msg_pack.h"
#include "msg_queue_map.h"

namespace {

struct json_deleter {
    void operator()(json_obj *o) const { json_destroy(o); }
};

// The bytes of msg's block after its descriptor, 0 when msg is not a
// message of list. Read under the list lock: the allocator's words are shared.
uint32_t block_room(mmq_list *list, const void *msg) {
    if (mmq__lock_wait(list) != 0) return 0;
    uint32_t handle = 0;
    const mmq__md *md = mmq__md_of_msg(list, msg, &handle);
    const uint32_t block = md ? mmq__block_size(list, md) : 0;
    mmq__lock_release(list);
    return block > mmq__md_size ? block - mmq__md_size : 0;
}

// A header that fits its block: header size 48..124, size above it and
// within the block.
bool header_fits(mmq_list *list, const void *msg) {
    const uint32_t room = block_room(list, msg);
    if (room < MSG_HEADER_MIN) return false;
    const auto *h = static_cast<const msg_header *>(msg);
    const uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    return hs >= MSG_HEADER_MIN && h->size > hs && h->size <= room;
}

// The words a converted message carries over, its size from the bytes
// written, the cursor at its data area (finished), the last byte 0; then
// the block shrunk. False when the shrink fails.
bool finish_converted(mmq_list *list, void *out, const void *in, uint32_t written, uint32_t ver) {
    auto *h = static_cast<msg_header *>(out);
    const auto *from = static_cast<const msg_header *>(in);
    const uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    h->form = uint8_t((h->form & ~MSG_FORM_VER_MASK) | ver);
    h->size = (written + hs + 4) & ~3u;
    msg__cursor_set(out, reinterpret_cast<uintptr_t>(out) + hs);
    h->word12 = from->word12;
    h->from = from->from;
    h->to = from->to;
    h->from_handle = from->from_handle;
    h->to_handle = from->to_handle;
    static_cast<unsigned char *>(out)[h->size - 1] = 0;
    return mmq_realloc(list, out, h->size) == 0;
}

// Room of a new message's data area that a writer may fill (its last byte kept).
uint32_t fill_room(void *out) {
    msg__build b(out);
    return uint32_t(b.end() - b.data());
}

// A new message of def with room bytes, its data area filled by
// write(out, room) (the bytes written, or <= 0 for a failure), then
// finished with ver and shrunk; null (and nothing left) on failure.
template <class Line, class Write>
void *convert(mmq_list *list, const pack_def *def, const void *in, uint64_t room, uint32_t ver, Line &&line,
              Write &&write) {
    void *out = msg__create(list, def->name.data, def->name.len, def->magic, room, MSG__PACK_FILE, __LINE__);
    if (!out) return nullptr;
    const uint32_t ohs = static_cast<msg_header *>(out)->form & MSG_FORM_SIZE_MASK;
    const int32_t n = write(static_cast<unsigned char *>(out) + ohs, fill_room(out));
    const char *why = n <= 0 ? "fail when json_obj"
                      : !finish_converted(list, out, in, uint32_t(n), ver) ? "fail when mmq_realloc"
                                                                             : nullptr;
    if (!why) return out;
    line(why);
    mmq_free(list, out);
    return nullptr;
}

} // namespace

extern "C" {

POSTBUS_API void *msg_create_bin_pack_by_json_pack(mmq_list *list, const pack_def *def, void *msg) try {
    auto line = [&](const char *why) {
        MSG__PACK_ERR("msg_create_bin_pack_by_json_msg( mqlst:%p, %s, %s) %s", static_cast<void *>(list),
                      msg__def_text(def).c_str(), msg__pack_text(msg).c_str(), why);
    };
    if (!list || !def || !def->name.data || !msg || !header_fits(list, msg)) {
        line("invalid param");
        return nullptr;
    }
    const auto *in = static_cast<const msg_header *>(msg);
    const uint32_t hs = in->form & MSG_FORM_SIZE_MASK;
    // Bounded by the message: json_decode stops at its end (or the zero padding).
    std::unique_ptr<json_obj, json_deleter> obj(
        json_decode(in->size - hs, static_cast<const char *>(msg) + hs));
    if (!obj) {
        line("fail when json_decode");
        return nullptr;
    }
    // Sized by a counting pass: a record's bytes have no fixed ratio to its text.
    const int32_t need = pack_import_from_json(def, obj.get(), nullptr, 0);
    if (need <= 0) {
        line("fail when json_obj");
        return nullptr;
    }
    return convert(list, def, msg, uint64_t(need), 0, line, [&](unsigned char *out, uint32_t room) {
        return pack_import_from_json(def, obj.get(), out, room);
    });
} MSG__CATCH(nullptr)

POSTBUS_API void *msg_create_json_pack_by_bin_pack(mmq_list *list, const pack_def *def, void *msg) try {
    auto line = [&](const char *why) {
        MSG__PACK_ERR("msg_create_json_pack_by_bin_pack( mqlst:%p, %s, %s) %s", static_cast<void *>(list),
                      msg__def_text(def).c_str(), msg__pack_text(msg).c_str(), why);
    };
    if (!list || !def || !def->name.data || !msg || !header_fits(list, msg)) {
        line("invalid param");
        return nullptr;
    }
    auto *in = static_cast<msg_header *>(msg);
    const uint32_t hs = in->form & MSG_FORM_SIZE_MASK;
    unsigned char *data = static_cast<unsigned char *>(msg) + hs;
    // Checked and relocated as dispatch does before anything reads a pointer.
    const uint64_t base = msg__header_data_addr(in);
    if ((in->form & MSG_FORM_VER_MASK) != 0 || in->magic != def->magic ||
        pack_decode(def, data, in->size - hs, (in->form & MSG_FORM_BIG_ENDIAN) ? 1 : 0,
                    (in->flags & MSG_FLAG_BIT64) ? 1 : 0, uint32_t(base), uint32_t(base >> 32)) != 0) {
        line("invalid param");
        return nullptr;
    }
    msg__header_set_data_addr(in, reinterpret_cast<uintptr_t>(data));
    // Sized by a counting pass (escaped text takes up to 6 bytes a byte);
    // the text's zero byte needs one more.
    const int32_t need = pack_export_as_json(def, 0, data, nullptr, 0);
    if (need <= 0) {
        line("fail when json_obj");
        return nullptr;
    }
    return convert(list, def, msg, uint64_t(need) + 1, 1, line, [&](unsigned char *out, uint32_t room) {
        return pack_export_as_json(def, 0, data, reinterpret_cast<char *>(out), room);
    });
} MSG__CATCH(nullptr)

} // extern "C"
