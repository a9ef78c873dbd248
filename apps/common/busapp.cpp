// The setup every component of the recording system shares: the bus, its
// queue, a transaction table over a compiled registry, and a send that
// never lands in the transfer queue nor drops a message silently.
#include "busapp.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "busapp_claim.h"
#include "prog_log.h"

namespace {

void say(char *err, size_t size, const std::string &text) {
    if (err && size) std::snprintf(err, size, "%s", text.c_str());
}

void nap_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Bytes a builder may add past a part: rounding to 4 and a terminator.
constexpr uint32_t k_part_slack = 8;

// Room for the variable parts of rec beyond the caller's estimate: every
// slot rounds up and may end with a zero.
uint32_t slack_of(const pack_def *def) { return k_part_slack * (def->field_counts + 1) + 64; }

} // namespace

extern "C" {

int busapp_camera_name_ok(const char *name) {
    if (!name) return 0;
    const size_t n = std::strlen(name);
    if (n == 0 || n > BUSAPP_CAMERA_NAME_MAX) return 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
            return 0;
    }
    return 1;
}

uint32_t busapp_camera_queue(const char *name) {
    // FNV-1a: stable across builds and machines, as a queue id must be.
    uint32_t h = 2166136261u;
    for (const char *p = name ? name : ""; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return BUSAPP_ID_CAMERA_BASE | (h & (BUSAPP_ID_CAMERA_BASE - 1u));
}

int busapp_bus_exists(const char *key) {
    if (!key || !*key) return 0;
    mmq_list *l = mmq_list_attach(key, nullptr);
    if (!l) return 0;
    mmq_list_destroy(l);
    return 1;
}

int32_t busapp_open(busapp_comp *c, const char *key, uint32_t id, const char *name, const kindreg_table *reg,
                    uint32_t flags, char *err, size_t err_size) {
    if (!c || !key || !*key || !reg) {
        say(err, err_size, "bad arguments");
        return -1;
    }
    std::memset(c, 0, sizeof *c);
    if (std::strlen(key) > MMQ_KEY_MAX) {
        say(err, err_size, "the bus key is longer than " + std::to_string(MMQ_KEY_MAX) + " characters");
        return -1;
    }
    if (kindreg_table_check_ex(reg, sizeof(kindreg_table), sizeof(kindreg)) != 0) {
        say(err, err_size, "the compiled registry does not match this build");
        return -4;
    }
    bool held = false;
    std::string why;
    const int claim = busapp_claim::take(key, id, held, why);
    if (claim < 0) {
        say(err, err_size, held ? "queue " + std::to_string(id) + " of the bus \"" + key + "\" is served by " + why +
                                      ": one " + name + " per bus"
                                : "queue " + std::to_string(id) + " cannot be claimed: " + why);
        return held ? -5 : -3;
    }
    if (flags & BUSAPP_OPEN_EXISTING) {
        // Attached, never made or rebuilt: a client must not replace a
        // damaged bus (and the recorder's backlog in it) with an empty one.
        int32_t res = 0;
        {
            // The caller tells a refusal from err, in words.
            orvex_log::held_lines attach;
            c->list = mmq_list_attach(key, &res);
            if (!c->list) attach.drop();
        }
        if (!c->list) {
            say(err, err_size, std::string(res == MMQ_ATTACH_NO_LIST ? "no bus of key \""
                                           : res == MMQ_ATTACH_DAMAGED ? "a damaged bus of key \""
                                                                       : "no access to the bus of key \"") +
                                   key + (res == MMQ_ATTACH_NO_LIST ? "\" on this machine" : "\""));
            close(claim);
            return res == MMQ_ATTACH_NO_LIST ? -2 : -3;
        }
    } else {
        c->list = mmq_list_create(key, BUSAPP_MAP_SIZE, BUSAPP_QUEUES);
    }
    if (!c->list) {
        say(err, err_size, std::string("the bus of key \"") + key + "\" cannot be opened");
        close(claim);
        return -3;
    }
    c->tbl = trans_create_table();
    mmq_queue *q = mmq_open(c->list, id);
    if (!c->tbl || !q || trans_bind_classes(c->tbl, reg) != 0) {
        say(err, err_size, !q ? "no free queue on the bus for id " + std::to_string(id)
                              : std::string("the transaction table cannot be made"));
        if (c->tbl) trans_destroy_table(c->tbl);
        mmq_list_destroy(c->list);
        std::memset(c, 0, sizeof *c);
        close(claim);
        return -3;
    }
    c->claim = claim;
    std::memcpy(c->comp.tag, "bapp", 4);
    c->comp.name = name;
    c->comp.id = id;
    c->comp.list = c->list;
    c->comp.queue = q;
    c->comp.tbl = c->tbl;
    c->id = id;
    if (flags & BUSAPP_OPEN_TIMERS) {
        c->comp.timer_ctx = timer_ex_ctx_create(name, nullptr);
        if (!c->comp.timer_ctx) {
            say(err, err_size, "the timer service cannot be started");
            busapp_close(c, 0);
            return -3;
        }
    }
    return 0;
}

void busapp_close(busapp_comp *c, int close_queue) {
    if (!c || !c->list) return;
    // Timers first: none may fire into a table or list that is gone.
    if (c->comp.timer_ctx) timer_ex_ctx_destroy(c->comp.timer_ctx);
    c->comp.timer_ctx = nullptr;
    if (c->tbl) trans_destroy_table(c->tbl);
    if (c->comp.trace) trace_cb_destroy(c->comp.trace); // after the table: its objects' logs end first
    if (close_queue) mmq_close(c->list, c->id);
    mmq_list_destroy(c->list);
    if (c->claim >= 0) close(c->claim); // last: the next server finds the queue left
    std::memset(c, 0, sizeof *c);
}

int32_t busapp_step(busapp_comp *c, uint32_t timeout) {
    if (!c || !c->tbl) return -1;
    int32_t r = trans_dispatch(&c->comp, c->tbl, timeout);
    trans_on_tick(c->tbl, mtime_tick());
    return r;
}

void *busapp_data(trans_obj *obj) {
    if (!obj || !obj->msg) return nullptr;
    auto *h = static_cast<msg_header *>(obj->msg);
    return static_cast<char *>(obj->msg) + (h->form & MSG_FORM_SIZE_MASK);
}

} // extern "C"

namespace {

// obj: the traced transaction the message belongs to, or null.
int32_t send_msg(busapp_comp *c, trans_obj *obj, const pack_def *def, const void *rec, uint32_t extra, uint32_t to,
                 uint32_t to_handle, uint32_t from_handle, uint32_t wait, uint32_t flags) {
    if (!c || !c->list || !def || !rec || extra > UINT32_MAX / 2) return -1;
    const uint32_t size = def->size + extra + slack_of(def);
    const uint32_t start = mtime_tick();
    uint32_t pause = 1;
    void *msg = nullptr;
    for (;;) {
        // A full bus and a queue not open yet are the states this waits
        // out; their lines are no error of the program's.
        orvex_log::held_lines ordinary;
        if (!msg) {
            msg = msg_create_pack(c->list, def->name.data, def->name.len, def->magic, size, __FILE__, __LINE__);
            if (msg) {
                void *dst = msg_alloc(msg, def->size);
                if (!dst || msg_save_pack(msg, def, dst, rec) != 0 || msg_save_finish(msg) != 0) {
                    mmq_free(c->list, msg);
                    return -1;
                }
                auto *h = static_cast<msg_header *>(msg);
                h->from = c->id;
                h->to = to;
                h->from_handle = from_handle;
                h->to_handle = to_handle;
                h->flags |= MSG_FLAG_BIT64;
                if (obj && obj->trace) trans_trace_msg(obj, msg, __FILE__, __LINE__);
            }
        }
        // No transfer queue: a message for a component that is not there
        // yet waits with its sender, not in a queue nobody reads.
        if (msg && mmq_save(c->list, to, msg, MMQ_SAVE_NO_TRANSFER) == 0) return 0;
        ordinary.drop();
        const bool no_queue = msg != nullptr;
        if ((no_queue && !(flags & BUSAPP_SEND_WAIT_QUEUE)) || static_cast<uint32_t>(mtime_tick() - start) >= wait) {
            if (msg) mmq_free(c->list, msg);
            return msg ? -2 : -3;
        }
        if (pause == 1 && !msg) c->full_waits++;
        nap_ms(pause);
        if (pause < 50) pause *= 2;
    }
}

} // namespace

extern "C" {

int32_t busapp_send(busapp_comp *c, const pack_def *def, const void *rec, uint32_t extra, uint32_t to,
                    uint32_t to_handle, uint32_t from_handle, uint32_t wait, uint32_t flags) {
    return send_msg(c, nullptr, def, rec, extra, to, to_handle, from_handle, wait, flags);
}

int32_t busapp_reply(trans_obj *obj, const pack_def *def, const void *rec, uint32_t extra, uint32_t wait) {
    if (!obj || !obj->comp) return -1;
    // The component record is the first member of busapp_comp.
    auto *c = reinterpret_cast<busapp_comp *>(obj->comp);
    return send_msg(c, obj, def, rec, extra, obj->peer_id, obj->peer_handle, obj->handle, wait, 0);
}

int32_t busapp_trace(busapp_comp *c, uint32_t countdown) {
    if (!c || !c->list || c->comp.trace) return -1;
    trace_cb *t = trace_cb_create(c->comp.name, c->list, BUSAPP_ID_COLLECTOR, BUSAPP_ID_COLLECTOR, 0, 0);
    if (!t) return -1;
    t->flags = TRACE_FLAG_MSG;
    t->countdown = countdown;
    c->comp.trace = t;
    return 0;
}

const uint8_t *busapp_bytes(const pack_slot *slot, uint32_t *len) {
    if (len) *len = slot ? pack_slot_counts(slot) : 0;
    return slot ? static_cast<const uint8_t *>(pack_slot_ptr(slot)) : nullptr;
}

void busapp_slot_str(pack_slot *slot, const char *text) {
    pack_slot_set(slot, text ? static_cast<uint32_t>(std::strlen(text)) : 0, text && *text ? text : nullptr);
}

} // extern "C"
