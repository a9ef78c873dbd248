/*
 * Measures a request and its reply carried through a dispatch loop, with handlers in both
 * processes. The hub posts a start to its own queue; the handler for it opens the echo object in
 * the spoke, whose first reply tells the hub which handle to address. From then on run sends a
 * request and dispatches until the reply's handler sets got, and a final end message sets done in
 * the spoke. Handlers receive just the object, so they reach their process's state through me,
 * which allows one trans_side per process at a time.
 */
#include "bus_trans.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "bus_wire.h"
#include "postbus.h"

namespace bus_bench {
namespace {

constexpr uint32_t k_hub_id = 1, k_spoke_id = 100;
constexpr uint32_t k_map_size = 16u << 20;
constexpr int k_wait_ms = 1000;
constexpr auto k_silence = std::chrono::seconds(20);

// What every message carries: the bus_wire message as bytes.
struct body_rec {
    uint32_t seq;
    pack_slot body;
};
#define BB_REC(sym, name, magic)                                                                   \
    PACK_RECORD_STATIC_AS(sym, name, magic, sizeof(body_rec), PACK_FIELD(seq, uint32, 0, ""),       \
                          PACK_FIELD(body, bytes, 4, ""))
BB_REC(def_start, "bench_start", 0x33330001u);
BB_REC(def_open, "bench_open", 0x33330002u);
BB_REC(def_req, "bench_req", 0x33330003u);
BB_REC(def_rsp, "bench_rsp", 0x33330004u);
BB_REC(def_end, "bench_end", 0x33330005u);
const pack_def *const k_defs[] = {&def_start, &def_open, &def_req, &def_rsp, &def_end};

} // namespace

// One process's component, its table and what its handlers saw.
struct trans_side {
    mmq_list *list = nullptr;
    kindreg_table *reg = nullptr;
    trans_table *tbl = nullptr;
    trans_component comp{};
    uint32_t size = 0;
    uint32_t peer_handle = 0; // hub: the spoke object's handle
    uint32_t own_handle = 0;  // hub: its object's handle
    uint64_t expect = 0;
    bool got = false, done = false;
    std::string error;
    trans_side(const std::string &tag, bool hub);
    ~trans_side();
    void dispatch_until(const bool &flag);
};

namespace {

trans_side *me = nullptr;

// The record lies right behind the header, whose length is in the masked bits of form.
const body_rec *rec_of(const trans_obj *o) {
    const auto *h = static_cast<const msg_header *>(o->msg);
    return reinterpret_cast<const body_rec *>(static_cast<const char *>(o->msg) + (h->form & MSG_FORM_SIZE_MASK));
}

// A message of type def with a body of size bytes built in place.
void send(const pack_def *def, uint32_t from_h, uint32_t to, uint32_t to_h, kind k, uint64_t seq, uint32_t size) {
    void *m = msg_create_pack(me->list, def->name.data, def->name.len, def->magic, sizeof(body_rec) + size + 16,
                              __FILE__, __LINE__);
    if (!m) throw std::runtime_error("msg_create_pack failed");
    auto *r = static_cast<body_rec *>(msg_alloc(m, sizeof(body_rec)));
    void *b = r ? msg_alloc(m, size) : nullptr;
    if (!b) {
        msg_destroy_pack(me->list, m);
        throw std::runtime_error("no room in the message");
    }
    r->seq = uint32_t(seq);
    build(b, size, k, 0, seq);
    pack_slot_set(&r->body, size, b);
    if (msg_send_pack(me->list, me->comp.id, from_h, to, to_h, m, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0) {
        msg_destroy_pack(me->list, m);
        throw std::runtime_error("msg_send_pack failed");
    }
}

// The body of the delivered message, checked; the message released.
head take(trans_obj *o, kind want) {
    const body_rec *r = rec_of(o);
    const head h = check(pack_slot_ptr(&r->body), pack_slot_counts(&r->body), want);
    if (h.seq != r->seq) throw std::runtime_error("record and body disagree");
    if (trans_release_msg(o, o->msg) != 0 || o->held != 0) throw std::runtime_error("release failed");
    return h;
}

// Keeps exceptions from crossing trans_dispatch: they become -1, and the first text is saved for
// dispatch_until to report. Later errors do not replace it.
template <class F> int guarded(F f) {
    try {
        f();
        return 0;
    } catch (const std::exception &e) {
        if (me->error.empty()) me->error = e.what();
        return -1;
    }
}

int on_destroy(trans_obj *) { return 0; }

// Hub: its object opens the transaction at the spoke.
int asker_on_start(trans_obj *o) {
    return guarded([&] {
        // run names this handle as the sender of its requests, and asker_on_rsp accepts replies to
        // no other.
        me->own_handle = o->handle;
        send(&def_open, o->handle, k_spoke_id, 0, k_hello, 0, k_ack_size);
        trans_release_msg(o, o->msg);
    });
}
int asker_on_rsp(trans_obj *o) {
    return guarded([&] {
        const msg_header *h = static_cast<const msg_header *>(o->msg);
        if (h->to_handle != o->handle) throw std::runtime_error("a reply to another handle");
        // A peer_handle of 0 marks the first reply, the go, from which the spoke object's handle
        // is learned. Later replies must come from that same object.
        if (!me->peer_handle) {
            me->peer_handle = h->from_handle;
            take(o, k_go);
        } else {
            if (h->from_handle != me->peer_handle) throw std::runtime_error("a reply from another object");
            if (take(o, k_pong).seq != me->expect) throw std::runtime_error("pong out of order");
        }
        me->got = true;
    });
}

// Spoke: its object answers every request to the asking object.
int echo_on_open(trans_obj *o) {
    return guarded([&] {
        take(o, k_hello);
        send(&def_rsp, o->handle, o->peer_id, o->peer_handle, k_go, 0, k_ack_size);
    });
}
int echo_on_req(trans_obj *o) {
    return guarded([&] {
        const head h = take(o, k_ping);
        // The reply's body has me->size bytes, as the request's does; trans_spoke_run sets the
        // size before it starts dispatching.
        send(&def_rsp, o->handle, o->peer_id, o->peer_handle, k_pong, h.seq, me->size);
    });
}
int echo_on_end(trans_obj *o) {
    return guarded([&] {
        take(o, k_end);
        me->done = true;
        trans_destroy_obj(o, 0);
    });
}

// Both processes register both classes, though the hub works with asker and the spoke with echo.
// The definition passed to kindreg_reg goes with the starting handler, the others are events added
// to the class. Null on failure, which the trans_side constructor turns into an exception.
kindreg_table *registry() {
    kindreg_table *t = kindreg_table_create();
    if (!t) return nullptr;
    kindreg_reg_types(t, 5, k_defs);
    kindreg *a = kindreg_reg(t, 5, "asker", &def_start, asker_on_start, on_destroy, 0);
    kindreg *e = kindreg_reg(t, 4, "echo", &def_open, echo_on_open, on_destroy, 0);
    if (!a || !e || kindreg_reg_event(a, &def_rsp, asker_on_rsp) != 0 || kindreg_reg_event(e, &def_req, echo_on_req) != 0 ||
        kindreg_reg_event(e, &def_end, echo_on_end) != 0) {
        kindreg_table_destroy(t);
        return nullptr;
    }
    return t;
}

} // namespace

trans_side::trans_side(const std::string &tag, bool hub) {
    // Set before a handler can run, since send and the handlers work through it.
    me = this;
    list = mmq_list_create((tag + "_trans").c_str(), k_map_size, 16);
    if (!list) throw std::runtime_error("mmq_list_create failed");
    std::memcpy(comp.tag, hub ? "hub " : "spok", 4);
    comp.name = hub ? "hub" : "spoke";
    comp.id = hub ? k_hub_id : k_spoke_id;
    comp.list = list;
    // The hub opens the spoke's queue too, so that nothing lands in the transfer queue.
    if (hub && !mmq_open(list, k_spoke_id)) throw std::runtime_error("mmq_open failed");
    comp.queue = mmq_open(list, comp.id);
    reg = registry();
    tbl = trans_create_table();
    if (!comp.queue || !reg || !tbl || trans_bind_classes(tbl, reg) != 0) throw std::runtime_error("no table");
    comp.tbl = tbl;
}

trans_side::~trans_side() {
    // The table was bound to the classes in reg, so it goes first and reg after it.
    trans_destroy_table(tbl);
    mmq_list_destroy(list);
    kindreg_table_destroy(reg);
    me = nullptr;
}

// flag is a member that a handler sets during trans_dispatch, so it is passed by reference and
// read anew on each pass. A saved handler message is preferred to the bare return code.
void trans_side::dispatch_until(const bool &flag) {
    const auto until = std::chrono::steady_clock::now() + k_silence;
    while (!flag) {
        const int32_t r = trans_dispatch(&comp, tbl, k_wait_ms);
        if (r < 0) throw std::runtime_error(error.empty() ? "trans_dispatch gave " + std::to_string(r) : error);
        if (!flag && std::chrono::steady_clock::now() >= until) throw std::runtime_error("nothing handled for 20 s");
    }
}

trans_hub::trans_hub(const std::string &tag) : s_(std::make_unique<trans_side>(tag, true)) {}
trans_hub::~trans_hub() = default;

void trans_hub::run(uint32_t size, uint32_t warmup, uint32_t rounds, std::vector<double> &one_way_ns) {
    trans_side &s = *s_;
    s.size = size;
    send(&def_start, 0, k_hub_id, 0, k_hello, 0, k_ack_size);
    s.dispatch_until(s.got); // start, then the spoke's first reply
    one_way_ns.clear();
    one_way_ns.reserve(rounds);
    for (uint64_t i = 0; i < uint64_t(warmup) + rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // got is still true from the previous reply; without this reset dispatch_until would
        // return at once and time nothing. expect must also be in place before the request goes
        // out.
        s.got = false;
        s.expect = i;
        send(&def_req, s.own_handle, k_spoke_id, s.peer_handle, k_ping, i, size);
        s.dispatch_until(s.got);
        const auto t1 = std::chrono::steady_clock::now();
        // Warm-up rounds are run but not kept: with 5000 and 100000, the samples come from i =
        // 5000 to 104999.
        if (i >= warmup) one_way_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / 2);
    }
    // Nothing answers the end message; the caller learns that the spoke is done when its process
    // exits.
    send(&def_end, s.own_handle, k_spoke_id, s.peer_handle, k_end, 0, k_ack_size);
}

void trans_spoke_run(const std::string &tag, uint32_t size) {
    trans_side s(tag, false);
    s.size = size;
    s.dispatch_until(s.done);
}

} // namespace bus_bench
