// The request and reply application's handlers: the client object asks,
// the server object answers to the client's handle, and every handler
// checks the object and the message it was given.
#include "trans_rr_side.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace rr {
namespace {

// Handlers receive just the object, so they reach their side through this pointer. It must be set
// before the first dispatch and stay set until the table is destroyed, since the on_destroy
// handlers use it too.
side *me = nullptr; // one side per process

// Failures are collected as text and the handler goes on. A missing object or class is tolerated
// and shown as handle 0 or "?".
void fail(const trans_obj *o, const std::string &what) {
    const auto *cls = o && o->clscb && o->clscb->cls ? o->clscb->cls->name.data : "?";
    me->failures += std::string(me->server ? "server" : "client") + " " + cls + " handle " +
                    std::to_string(o ? o->handle : 0) + ": " + what + "\n";
}
// A failed condition is recorded with its own source text but does not leave the handler. Where
// going on would be harmful, such as an index out of range, the handler needs a separate test and
// return.
#define RR_CHECK(o, cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) fail(o, #cond);                                                               \
    } while (0)

const msg_header *hd(const trans_obj *o) { return static_cast<const msg_header *>(o->msg); }
// The record follows the header, whose length is in the masked bits of form. The result points
// into the held message, so it must not be used once that message is released.
const rr_rec *rec_of(const trans_obj *o) {
    return reinterpret_cast<const rr_rec *>(static_cast<const char *>(o->msg) + (hd(o)->form & MSG_FORM_SIZE_MASK));
}
std::string text_of(uint32_t n) { return "txn-" + std::to_string(n); }
// The stored length leaves out the terminating zero, which is checked separately: for n = 12 the
// text is "txn-12", counts is 6 and p[6] must be 0.
bool text_is(const rr_rec *r, uint32_t n) {
    const std::string want = text_of(n);
    const char *p = static_cast<const char *>(pack_slot_ptr(&r->text));
    return r->text.counts == want.size() && p && std::memcmp(p, want.data(), want.size()) == 0 && p[want.size()] == 0;
}
// A matching name is not enough: the object's control block must also be the very one this side's
// table returns for the class.
bool class_is(const trans_obj *o, const char *name) {
    return o->clscb && o->clscb->cls && std::strcmp(o->clscb->cls->name.data, name) == 0 &&
           trans_get_class_cb(me->tbl, o->clscb->cls) == o->clscb;
}

void send(const char *type, uint32_t from_h, uint32_t to, uint32_t to_h, uint32_t n, uint32_t h, uint32_t echo) {
    mmq_list *l = me->comp.list;
    const pack_def *def = nullptr;
    // The magic is looked up by type name in the shared definitions; a name not found there is
    // sent with magic 0.
    for (uint32_t i = 0; i < rr_defs.def_counts; i++)
        if (std::strcmp(rr_defs.defs[i]->name.data, type) == 0) def = rr_defs.defs[i];
    void *m = msg_create_pack(l, type, uint32_t(std::strlen(type)), def ? def->magic : 0, 64, __FILE__, __LINE__);
    auto *r = m ? static_cast<rr_rec *>(msg_calloc(m, sizeof(rr_rec))) : nullptr;
    const std::string t = text_of(n);
    // The slot borrows the characters of t, so t has to live until msg_save_lenstr has run.
    len_str s{uint32_t(t.size()), const_cast<char *>(t.c_str())};
    if (!r) {
        me->failures += std::string("no room for ") + type + "\n";
        if (m) msg_destroy_pack(l, m);
        return;
    }
    r->n = n;
    r->h = h;
    r->echo = echo;
    // The message is sent only if its text was saved. When either step fails it is still this
    // function's to destroy; after a successful send it is not touched again.
    if (msg_save_lenstr(m, &s, &r->text) != 0 ||
        msg_send_pack(l, me->comp.id, from_h, to, to_h, m, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0) {
        me->failures += std::string("sending ") + type + " failed\n";
        msg_destroy_pack(l, m);
    }
}

// Called by both create handlers to keep the highest live count, which check_end uses to prove
// that the transactions overlapped.
void note_live(const trans_obj *o) {
    if (o->clscb->live > me->max_live) me->max_live = o->clscb->live;
}

} // namespace

const char *registry_word(registry r) { return r == registry::runtime ? "runtime" : "exported"; }
// The inverse of registry_word. For an unknown word it returns false and leaves *r unchanged.
bool registry_of(const char *word, registry *r) {
    if (std::strcmp(word, "runtime") == 0) *r = registry::runtime;
    else if (std::strcmp(word, "exported") == 0) *r = registry::exported;
    else return false;
    return true;
}

namespace {
// Builds by calls the classes that rr_desc describes for the export, plus a default class. If the
// types cannot be registered the table is returned as it stands, possibly null, and the caller
// still owns it.
kindreg_table *runtime_registry() {
    kindreg_table *t = kindreg_table_create();
    if (!t || kindreg_reg_types(t, rr_defs.def_counts, rr_defs.defs) != 0) return t;
    // The last argument is the room for user data behind the common object, so it is the size of
    // the derived struct minus that of trans_obj.
    kindreg *c = kindreg_reg(t, 6, "client", &pack_type_rr_start, client_on_rr_start, client_on_destroy,
                             sizeof(client_trans) - sizeof(trans_obj));
    kindreg *s = kindreg_reg(t, 6, "server", &pack_type_rr_open, server_on_rr_open, server_on_destroy,
                             sizeof(server_trans) - sizeof(trans_obj));
    kindreg_reg(t, 10, "rr_default", nullptr, rr_default_on_msg, nullptr,
                sizeof(rr_default_trans) - sizeof(trans_obj));
    if (c) {
        kindreg_reg_event(c, &pack_type_rr_reply, client_on_rr_reply);
        kindreg_reg_event(c, &pack_type_rr_done, client_on_rr_done);
    }
    if (s) kindreg_reg_event(s, &pack_type_rr_close, server_on_rr_close);
    return t;
}
} // namespace

side::side(bool is_server, mmq_list *list, uint32_t n, registry r) : server(is_server), txns(n) {
    me = this;
    objs.assign(n, nullptr);
    handles.assign(n, 0);
    if (r == registry::runtime) {
        own_reg = runtime_registry();
        reg = own_reg;
    } else {
        // The exported table is borrowed: it is not put into own_reg, the pointer through which
        // the destructor frees a registry.
        reg = rr_exported_table();
    }
    tbl = trans_create_table();
    if (!reg || !tbl || trans_bind_classes(tbl, reg) != 0) failures += "no table\n";
    // A runtime registry has dynamic set to 1 and an exported one 0, so a run cannot pass by
    // testing the wrong kind.
    if (reg && reg->dynamic != (r == registry::runtime ? 1u : 0u)) failures += "not the registry asked for\n";
    std::memcpy(comp.tag, server ? "srvr" : "clnt", 4);
    comp.name = server ? "server" : "client";
    comp.id = server ? k_server_id : k_client_id;
    comp.list = list;
    comp.queue = mmq_open(list, comp.id);
    comp.tbl = tbl;
    if (!comp.queue) failures += "no queue\n";
}

// Destroying the table can still run on_destroy handlers, which need the registry's classes and
// me, so both outlast it.
side::~side() {
    trans_destroy_table(tbl);
    if (comp.queue) mmq_close(comp.list, comp.id);
    if (own_reg) kindreg_table_destroy(own_reg);
    me = nullptr;
}

// Sends one rr_start per transaction to this component's own queue with handle 0, so that each
// opens a new client object. An error recorded earlier, even in the constructor, also makes the
// result false.
bool side::start() {
    for (uint32_t i = 0; i < txns; i++) send("rr_start", 0, comp.id, 0, i, 0, 0);
    return failures.empty();
}

void side::serve(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The loop waits for destroyed, not finished, so a transaction counts as ended once its
    // on_destroy has run.
    while (destroyed < txns && std::chrono::steady_clock::now() < until) {
        const int32_t r = trans_dispatch(&comp, tbl, 200);
        if (r != 0) failures += "trans_dispatch gave " + std::to_string(r) + "\n";
    }
    if (destroyed < txns) failures += std::to_string(destroyed) + " of " + std::to_string(txns) + " ended in time\n";
}

void side::check_end() {
    std::vector<const kindreg *> classes;
    const kindreg *k = reg->classes.list;
    for (uint32_t i = 0; k && i < reg->classes.count; i++, k = k->link.next) classes.push_back(k);
    if (reg->classes.default_class) classes.push_back(reg->classes.default_class);
    for (const kindreg *c : classes) {
        const trans_class_cb *cb = trans_get_class_cb(tbl, c);
        const uint32_t want = std::strcmp(c->name.data, server ? "server" : "client") == 0 ? txns : 0;
        // Each object ends holding two messages: reply and done on the client, which released its
        // start, and open and close on the server. With 3 transactions this side's class must show
        // 3 released and 6 held messages, and the other classes 0.
        if (!cb || cb->live != 0 || cb->released != want || cb->released_nonzero != 0 || cb->held_msgs != 2 * want)
            failures += std::string("class ") + c->name.data + ": live " + std::to_string(cb ? cb->live : 0) +
                        ", released " + std::to_string(cb ? cb->released : 0) + ", held " +
                        std::to_string(cb ? cb->held_msgs : 0) + "\n";
    }
    // The server replies only after the last open, so no object can end early and the peak must
    // equal the number of transactions.
    if (max_live != txns) failures += "at most " + std::to_string(max_live) + " objects alive at once\n";
}

} // namespace rr

using namespace rr;

extern "C" {

// Reaching this handler is itself the failure. The object is destroyed so that it does not stay
// alive in the table.
int rr_default_on_msg(trans_obj *o) {
    rr::fail(o, "a message reached the default class");
    trans_destroy_obj(o, 0);
    return 0;
}

// A client object made by its own start message: ask the server.
int client_on_rr_start(trans_obj *o) {
    auto *ct = reinterpret_cast<client_trans *>(o);
    const rr_rec *r = rec_of(o);
    RR_CHECK(o, class_is(o, "client"));
    RR_CHECK(o, o->comp == &me->comp && o->handle != 0 && hd(o)->to_handle == 0);
    // The client sent the start to itself from no object, hence its own id with handle 0 as the
    // peer.
    RR_CHECK(o, o->peer_id == rr::k_client_id && o->peer_handle == 0);
    RR_CHECK(o, o->delivered == 1 && o->held == 1);
    RR_CHECK(o, ct->index == 0 && ct->server_handle == 0 && ct->state == 0);
    RR_CHECK(o, r->n < me->txns && me->handles[r->n] == 0 && rr::text_is(r, r->n));
    // The check above only records a bad number, so this return is what keeps the writes to
    // handles within bounds.
    if (r->n >= me->txns) return -1;
    ct->index = r->n;
    ct->state = 1;
    me->handles[r->n] = o->handle;
    me->opened++;
    rr::note_live(o);
    // r points into the start message, so the request has to be built before that message is
    // released below.
    rr::send("rr_open", o->handle, rr::k_server_id, 0, r->n, o->handle, 0);
    // The local start is no longer needed.
    RR_CHECK(o, trans_release_msg(o, o->msg) == 0 && o->held == 0 && o->msg == nullptr);
    return 0;
}

int client_on_rr_reply(trans_obj *o) {
    auto *ct = reinterpret_cast<client_trans *>(o);
    const rr_rec *r = rec_of(o);
    RR_CHECK(o, class_is(o, "client"));
    RR_CHECK(o, hd(o)->to_handle == o->handle && r->echo == o->handle);
    RR_CHECK(o, hd(o)->from == rr::k_server_id && hd(o)->from_handle == r->h && r->h != 0);
    RR_CHECK(o, ct->state == 1 && r->n == ct->index && rr::text_is(r, r->n));
    // This is the second delivery, but one message is held because the start was released.
    RR_CHECK(o, o->delivered == 2 && o->held == 1);
    ct->server_handle = r->h;
    ct->state = 2;
    // The server's handle, first learnt from this reply, now addresses the close and goes back as
    // its echo, so the server can check that it reached the right object.
    rr::send("rr_close", o->handle, rr::k_server_id, r->h, ct->index, o->handle, r->h);
    return 0;
}

int client_on_rr_done(trans_obj *o) {
    auto *ct = reinterpret_cast<client_trans *>(o);
    const rr_rec *r = rec_of(o);
    RR_CHECK(o, hd(o)->to_handle == o->handle && r->echo == o->handle);
    RR_CHECK(o, hd(o)->from_handle == ct->server_handle && r->h == ct->server_handle);
    RR_CHECK(o, ct->state == 2 && r->n == ct->index && rr::text_is(r, r->n));
    RR_CHECK(o, o->delivered == 3 && o->held == 2);
    me->finished++;
    // Nothing may touch o, ct or r after this call.
    trans_destroy_obj(o, 0);
    return 0;
}

int client_on_destroy(trans_obj *o) {
    auto *ct = reinterpret_cast<client_trans *>(o);
    // The tag is already cleared when on_destroy runs, while the user data can still be read.
    // State 2 shows that the reply had arrived before the end.
    RR_CHECK(o, o->reason == 0 && o->tag == 0 && ct->state == 2);
    me->destroyed++;
    return 0;
}

// A server object made by the client's open. Replies go out once every
// transaction is open, the last opened first, so that only the handles
// can route them.
int server_on_rr_open(trans_obj *o) {
    auto *st = reinterpret_cast<server_trans *>(o);
    const rr_rec *r = rec_of(o);
    RR_CHECK(o, class_is(o, "server"));
    RR_CHECK(o, o->comp == &me->comp && o->handle != 0);
    RR_CHECK(o, o->peer_id == rr::k_client_id && o->peer_handle == r->h && hd(o)->from_handle == r->h && r->h != 0);
    RR_CHECK(o, hd(o)->to_handle == 0 && r->echo == 0);
    RR_CHECK(o, o->delivered == 1 && o->held == 1 && st->index == 0 && st->client_handle == 0 && st->stamp == 0);
    RR_CHECK(o, r->n < me->txns && me->objs[r->n] == nullptr && rr::text_is(r, r->n));
    if (r->n >= me->txns) return -1;
    st->index = r->n;
    st->client_handle = r->h;
    // The stamp differs per transaction, 0x5eed0002 for n = 2, and the close handler compares it
    // to show that the user data stayed intact between the two messages.
    st->stamp = 0x5eed0000u + r->n;
    me->objs[r->n] = o;
    me->handles[r->n] = o->handle;
    rr::note_live(o);
    // Earlier opens just register their object. With 3 transactions the third open gets past this
    // line and sends the replies for 2, 1 and 0.
    if (++me->opened < me->txns) return 0;
    RR_CHECK(o, o->clscb->live == me->txns);
    // The index is unsigned, so the loop counts from txns down to 1 and uses i - 1; a test for i
    // >= 0 would never end.
    for (uint32_t i = me->txns; i > 0; i--) {
        trans_obj *x = me->objs[i - 1];
        // The reply leaves in the name of x, not of the object whose handler is running, so both
        // handles come from x.
        if (x) rr::send("rr_reply", x->handle, x->peer_id, x->peer_handle, i - 1, x->handle, x->peer_handle);
    }
    return 0;
}

int server_on_rr_close(trans_obj *o) {
    auto *st = reinterpret_cast<server_trans *>(o);
    const rr_rec *r = rec_of(o);
    RR_CHECK(o, hd(o)->to_handle == o->handle && r->echo == o->handle);
    RR_CHECK(o, hd(o)->from == o->peer_id && hd(o)->from_handle == o->peer_handle && r->h == o->peer_handle);
    RR_CHECK(o, r->n == st->index && st->client_handle == o->peer_handle && st->stamp == 0x5eed0000u + r->n);
    // The server releases nothing on the way, so the open and the close are both held at the
    // second delivery.
    RR_CHECK(o, o->delivered == 2 && o->held == 2 && me->objs[st->index] == o);
    // The answer takes its handles from o and must go out before the object is destroyed; the
    // entry in objs is cleared first as well, so that it does not dangle.
    rr::send("rr_done", o->handle, o->peer_id, o->peer_handle, st->index, o->handle, o->peer_handle);
    me->objs[st->index] = nullptr;
    me->finished++;
    trans_destroy_obj(o, 0);
    return 0;
}

int server_on_destroy(trans_obj *o) {
    RR_CHECK(o, o->reason == 0 && o->tag == 0);
    me->destroyed++;
    return 0;
}

} // extern "C"
