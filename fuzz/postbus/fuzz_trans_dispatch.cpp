// trans_dispatch over messages of hostile bytes in a private list, the
// handlers driven by the input too: they release held messages (theirs or
// pointers they were never given), destroy themselves or other objects,
// move deadlines, keep objects at time-out. Never a crash or an access
// outside a block; once the table is destroyed no message is left and
// the buffer checks clean.
//
// Input: a config byte (bit 0: the component serves the transfer queue,
// bit 1: an on_transfer callback, bit 2: it takes messages over, bit 3:
// the buffer check on), then operations:
//   0-2: a message: sel u8, name u8, length u16 (at most 1024), its
//        bytes; sel bit 0 shapes the header (size, header size, type
//        name number name; bit 1 its magic, bit 2 leaves the data base
//        hostile, bit 3 clears the data so that the record decodes),
//        bits 4-5 pick the to handle (0, a live object's, the hostile
//        one, a live one + 1), bit 6 keeps the hostile to field;
//   3:   a tick, u32.
// Handlers read their next action from the input as it goes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "msg_header.h"
#include "postbus.h"
#include "trans_kit.h"

namespace {

struct quiet {
    quiet() {
        if (!getenv("FUZZ_LOG")) printf_ex_set_sink([](void *, const char *, size_t) {}, nullptr);
    }
} g_quiet;

const uint8_t *g_at, *g_end;
uint8_t next8() { return g_at < g_end ? *g_at++ : 0; }
uint16_t next16() { return uint16_t(next8() | next8() << 8); }
uint32_t next32() { return uint32_t(next16() | uint32_t(next16()) << 16); }

std::vector<trans_obj *> live; // objects whose on_create ran and on_destroy did not release
void forget(trans_obj *o) {
    for (size_t i = 0; i < live.size(); i++)
        if (live[i] == o) {
            live.erase(live.begin() + long(i));
            return;
        }
}
trans_obj *pick_live(uint8_t k) { return live.empty() ? nullptr : live[k % live.size()]; }

int act(int which, trans_obj *o) {
    const uint8_t a = next8();
    if (which >= 0) {
        bool known = false;
        for (trans_obj *x : live) known = known || x == o;
        if (!known) live.push_back(o);
    }
    switch (a % 8) {
    case 1:
        trans_release_msg(o, o->msg);
        break;
    case 2: { // a held message by position, from either area
        const uint32_t in_holding = o->held - o->additional_count;
        const uint32_t i = next8();
        if (i < in_holding) trans_release_msg(o, o->holding[i]);
        else if (i - in_holding < o->additional_count) trans_release_msg(o, o->additional[i - in_holding]);
        break;
    }
    case 3: // a pointer it never held
        trans_release_msg(o, reinterpret_cast<void *>(uintptr_t(next32()) | 1));
        break;
    case 4:
        if (which >= 0) trans_destroy_obj(o, int32_t(next8()));
        else trans_destroy_obj(o, 1); // refused: already being destroyed
        break;
    case 5:
        if (trans_obj *x = pick_live(next8())) trans_destroy_obj(x, 2);
        break;
    case 6:
        trans_ctl_obj(o, 1, next32());
        break;
    case 7:
        return which < 0 ? TRANS_KEEP : -1;
    }
    return 0;
}

int destroy_hook(int which, trans_obj *o) {
    const int r = act(which, o);
    if (which < 0 && !(r == TRANS_KEEP && o->reason == -2)) forget(o);
    return r;
}

bool takes = false;
mmq_list *g_list = nullptr;
int on_transfer(trans_component *, void **msg) {
    if (!takes) return int(next8() & 1);
    msg_destroy_pack(g_list, *msg);
    *msg = nullptr;
    return 0;
}

const char *const k_names[] = {"t_open", "t_data", "t_close", "t_duo", "t_orphan", "unknown_type", "t"};

void *hostile(tk::app &a, uint8_t sel, uint8_t name_no, const uint8_t *bytes, uint32_t len) {
    void *m = mmq_alloc(a.list, len, "fuzz", 0);
    if (!m) return nullptr;
    memcpy(m, bytes, len);
    auto *h = static_cast<msg_header *>(m);
    if (len < MSG_HEADER_MIN) return m;
    if (sel & 1) {
        const char *name = k_names[name_no % (sizeof k_names / sizeof k_names[0])];
        const uint32_t nl = uint32_t(strlen(name));
        const uint32_t hs = msg__header_size_for(nl);
        if (hs <= len) {
            h->form = uint8_t(hs | (h->form & ~(MSG_FORM_SIZE_MASK | MSG_FORM_VER_MASK | MSG_FORM_BIG_ENDIAN)));
            h->size = len;
            memset(h->type, 0, hs - offsetof(msg_header, type));
            memcpy(h->type, name, nl);
            if (sel & 2) h->magic = tk::magic_of(name);
            if (!(sel & 4)) msg__header_set_data_addr(h, reinterpret_cast<uintptr_t>(m) + hs);
            if (sel & 8) memset(static_cast<char *>(m) + hs, 0, len - hs); // a record that decodes
        }
    }
    const trans_obj *o = pick_live(bytes[0]);
    switch ((sel >> 4) & 3) {
    case 0: h->to_handle = 0; break;
    case 1: if (o) h->to_handle = o->handle; break;
    case 2: break;
    case 3: if (o) h->to_handle = o->handle + 1; break;
    }
    if (!(sel & 0x40)) h->to = a.comp.id;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    g_at = data;
    g_end = data + size;
    const uint8_t config = next8();
    live.clear();
    bool clean = true;
    {
        tk::app a(config & 1 ? 0 : 5);
        g_list = a.list;
        takes = config & 4;
        tk::action = destroy_hook;
        if (config & 2) trans_set_on_transfer(a.tbl, on_transfer);
        if (config & 8) trans_ctl_table(a.tbl, "mmq.demage.check.full", "on");
        while (g_at < g_end) {
            const uint8_t op = next8();
            if (op % 4 == 3) {
                trans_on_tick(a.tbl, next32());
                continue;
            }
            const uint8_t sel = next8(), name_no = next8();
            uint32_t len = next16() % 1025;
            if (len > uint32_t(g_end - g_at)) len = uint32_t(g_end - g_at);
            if (len == 0) continue;
            const uint8_t *bytes = g_at;
            g_at += len;
            void *m = hostile(a, sel, name_no, bytes, len);
            if (!m) abort(); // the list is far larger than any input's messages
            if (mmq_save(a.list, a.comp.id, m, MMQ_SAVE_NO_TRANSFER) != 0) abort();
            trans_dispatch(&a.comp, a.tbl, 0);
        }
        trans_destroy_table(a.tbl);
        a.tbl = nullptr;
        tk::action = nullptr;
        mmq_info info{};
        clean = mmq_query(a.list, &info) == 0 && info.float_msg_counts == 0 && info.alloc == info.free &&
                mmq_check(a.list, "fuzz", 0) == 0;
    }
    if (!clean) abort();
    return 0;
}
