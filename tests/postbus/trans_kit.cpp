/*
 * Sets up what a transaction test needs: message definitions, a registry of classes, a queue list,
 * a table and a component joined to them. A test calls send to build a message by hand and queue
 * it, then dispatches it; the chosen handler goes through run, which logs the call and lets the
 * test's action decide the result. The log and the action are shared by the whole process and
 * reset by the app constructor, so a test sets its action after creating its app and uses one app
 * at a time.
 */
#include "trans_kit.h"

#include <cstring>

#include "msg_header.h"

namespace tk {

#define TK_REC(name, magic)                                                                        \
    PACK_RECORD_STATIC_AS(def_##name, #name, magic, sizeof(rec), PACK_FIELD(n, uint32, 0, ""),     \
                          PACK_FIELD(s, lenstr, 4, ""))
TK_REC(t_open, 0x11110001u);
TK_REC(t_data, 0x11110002u);
TK_REC(t_close, 0x11110003u);
TK_REC(t_duo, 0x11110004u);
TK_REC(t_orphan, 0x11110005u);

const pack_def *const defs[5] = {&def_t_open, &def_t_data, &def_t_close, &def_t_duo, &def_t_orphan};

// An unknown type name gives 0x5eed, a value that none of the five definitions carries.
uint32_t magic_of(const char *type) {
    for (const pack_def *d : defs)
        if (std::strcmp(d->name.data, type) == 0) return d->magic;
    return 0x5eedu;
}

std::vector<call> calls;
std::function<int(int, trans_obj *)> action;

namespace {
int run(int which, trans_obj *obj) {
    calls.push_back({which, obj});
    return action ? action(which, obj) : which;
}
int sess_create(trans_obj *o) { return run(SESS_CREATE, o); }
int sess_data(trans_obj *o) { return run(SESS_DATA, o); }
int sess_close(trans_obj *o) { return run(SESS_CLOSE, o); }
int sess_default(trans_obj *o) { return run(SESS_DEFAULT, o); }
int duo_create(trans_obj *o) { return run(DUO_CREATE, o); }
int dflt_msg(trans_obj *o) { return run(DEFAULT_ON_MSG, o); }
int bare_create(trans_obj *o) { return run(BARE_CREATE, o); }
// The action sees -1 for a destroy, while the log also keeps the reason: 0 is logged as -1000, 3
// as -1003 and -1 as -999.
int on_destroy(trans_obj *o) {
    calls.push_back({-o->reason - 1000, o}); // -1000 - reason: on_destroy with that reason
    return action ? action(-1, o) : 0;
}
} // namespace

app::app(uint32_t comp_id, const char *key) {
    calls.clear();
    action = nullptr;
    reg = kindreg_table_create();
    kindreg_reg_types(reg, 5, defs);
    sess = kindreg_reg(reg, 4, "sess", &def_t_open, sess_create, on_destroy, 16);
    kindreg_reg_event(sess, &def_t_data, sess_data);
    kindreg_reg_event(sess, &def_t_close, sess_close);
    kindreg_reg_event(sess, nullptr, sess_default);
    duo = kindreg_reg(reg, 3, "duo", &def_t_duo, duo_create, on_destroy, 0);
    kindreg_reg_event(duo, &def_t_data, sess_data);
    bare = kindreg_reg(reg, 4, "bare", &def_t_close, bare_create, on_destroy, 4);
    dflt = kindreg_reg(reg, 14, "tktest_default", nullptr, dflt_msg, on_destroy, 8);
    list = mmq_list_create(key, 0x80000, 8);
    tbl = trans_create_table();
    trans_bind_classes(tbl, reg);
    std::memcpy(comp.tag, "test", 4);
    comp.name = "tk";
    comp.id = comp_id;
    comp.list = list;
    comp.queue = mmq_open(list, comp_id);
    comp.tbl = tbl;
}

// The table goes first, while the list and the classes its objects use still exist. The action
// remains set during that step, so whatever it captures must outlive objects still in the table.
app::~app() {
    trans_destroy_table(tbl);
    mmq_list_destroy(list);
    kindreg_table_destroy(reg);
    action = nullptr;
}

void *app::send(const char *type, uint32_t magic, uint32_t to_handle, uint32_t n, uint32_t queue, uint32_t to) {
    uint32_t len = static_cast<uint32_t>(std::strlen(type));
    // The header's size depends on the length of the type name, so the record's offset differs
    // between types; form carries that size to the reader.
    uint32_t hs = msg__header_size_for(len);
    uint32_t size = hs + sizeof(rec);
    void *m = mmq_alloc(list, size, __FILE__, __LINE__);
    if (!m) return nullptr;
    std::memset(m, 0, size);
    auto *h = static_cast<msg_header *>(m);
    h->form = static_cast<uint8_t>(hs);
    h->size = size;
    h->from = 9;
    h->to = to == ~0u ? comp.id : to;
    h->from_handle = 77;
    h->to_handle = to_handle;
    h->magic = magic;
    std::memcpy(h->type, type, len);
    rec r{};
    r.n = n;
    std::memcpy(static_cast<char *>(m) + hs, &r, sizeof r);
    msg__header_set_data_addr(h, reinterpret_cast<uintptr_t>(m) + hs);
    if (mmq_save(list, queue == ~0u ? comp.id : queue, m, 0) != 0) return nullptr;
    return m;
}

uint32_t app::floating() {
    mmq_info info{};
    mmq_query(list, &info);
    return info.float_msg_counts;
}

} // namespace tk
