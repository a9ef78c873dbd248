// What the registry tests share: the test application's registry built at
// run time, a listing of a table (everything a registration can change),
// and an allocator that fails on request.
#pragma once

#include <cstdlib>
#include <string>

#include <vector>

#include "kindreg_internal.h"
#include "log_capture.h"
#include "reg_app.h"

namespace kr_test {

// The registry the build exports, registered at run time with the same
// handlers, in the same order.
inline kindreg_table *build_rec_runtime() {
    kindreg_table *t = kindreg_table_create();
    if (!t) return nullptr;
    const pack_def *types[] = {&pack_type_cam_open, &pack_type_cam_frame, &pack_type_cam_close, &pack_type_store_req,
                               &pack_type_store_ack, &pack_type_ping,      &pack_type_status};
    bool ok = kindreg_reg_types(t, 7, types) == 0;
    ok = ok && kindreg_reg(t, 11, "rec_default", nullptr, &rec_default_on_msg, nullptr,
                           sizeof(rec_default_trans) - sizeof(trans_obj));
    kindreg *cam = kindreg_reg(t, 6, "camera", &pack_type_cam_open, &camera_on_cam_open, &camera_on_destroy,
                               sizeof(camera_trans) - sizeof(trans_obj));
    ok = ok && cam && kindreg_reg_event(cam, &pack_type_cam_frame, &camera_on_cam_frame) == 0 &&
         kindreg_reg_event(cam, &pack_type_cam_close, &camera_on_cam_close) == 0;
    kindreg *st = kindreg_reg(t, 7, "storage", &pack_type_store_req, &storage_on_store_req, &storage_on_destroy,
                              sizeof(storage_trans) - sizeof(trans_obj));
    ok = ok && st && kindreg_reg_event(st, &pack_type_store_ack, &storage_on_store_ack) == 0 &&
         kindreg_reg_event(st, &pack_type_ping, &storage_on_ping) == 0;
    ok = ok && kindreg_reg(t, 5, "probe", &pack_type_ping, &probe_on_ping, nullptr,
                           sizeof(probe_trans) - sizeof(trans_obj));
    if (!ok) {
        kindreg_table_destroy(t);
        return nullptr;
    }
    return t;
}

inline std::string str(const len_str &s) { return s.data ? std::string(s.data, s.len) : std::string("<null>"); }
inline std::string ptr(const void *p) { return p ? std::to_string(reinterpret_cast<uintptr_t>(p)) : "0"; }

// Every field a registration writes, walking the lists both ways and
// finding each element through its hash.
inline std::string listing(const kindreg_table *t) {
    std::string out = "table dyn=" + std::to_string(t->dynamic) + " default=" + ptr(t->classes.default_class) +
                      " classes=" + std::to_string(t->classes.count) + " types=" + std::to_string(t->type_defs.count) +
                      " hashed_types=" + std::to_string(t->type_defs_hash->head->count) +
                      " hashed_events=" + std::to_string(t->events_hash->head->count) + "\n";
    const kindreg *c = t->classes.list;
    for (uint32_t i = 0; i < t->classes.count; ++i, c = c->link.next) {
        out += " class " + str(c->name) + " @" + ptr(c) + " idx=" + std::to_string(c->link.index) +
               " prev=" + ptr(c->link.prev) + " create=" + ptr(c->create_def) + " size=" +
               std::to_string(c->user_data_size) + " on=" + ptr(reinterpret_cast<void *>(c->on_create)) + "/" +
               ptr(reinterpret_cast<void *>(c->on_destroy)) + "/" + ptr(reinterpret_cast<void *>(c->on_default)) +
               " events=" + std::to_string(c->events.count) + "\n";
        const kindreg_event *e = c->events.list;
        for (uint32_t k = 0; k < c->events.count; ++k, e = e->link.next)
            out += "  event " + str(e->name) + " cls=" + ptr(e->link.cls) + " prev=" + ptr(e->link.prev) +
                   " def=" + ptr(e->def) + " handler=" + ptr(e->handler) +
                   " hashed=" + ptr(mhash_get(t->events_hash, e)) + "\n";
    }
    if (t->classes.list) out += " class ring back=" + ptr(t->classes.list->link.prev) + "\n";
    const kindreg_type_def *d = t->type_defs.list;
    for (uint32_t i = 0; i < t->type_defs.count; ++i, d = d->next)
        out += " type " + str(d->name) + " prev=" + ptr(d->prev) + " def=" + ptr(d->def) +
               " hashed=" + ptr(kindreg_get_type_def(t, d->name.len, d->name.data)) + "\n";
    return out;
}

// Some captured line holds every part.
inline bool has_line(orvex_test::log_capture &log, const std::vector<std::string> &parts) {
    for (const std::string &l : log.lines()) {
        bool all = true;
        for (const std::string &p : parts) all = all && l.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// Fails the n-th allocation from now (1 = the next), then every later one
// succeeds again.
struct failing_alloc {
    explicit failing_alloc(int n) {
        left() = n;
        kindreg__set_alloc(&failing_alloc::alloc);
    }
    ~failing_alloc() { kindreg__set_alloc(nullptr); }
    failing_alloc(const failing_alloc &) = delete;
    failing_alloc &operator=(const failing_alloc &) = delete;
    static int &left() {
        static int n = 0;
        return n;
    }
    static void *alloc(size_t size) { return --left() == 0 ? nullptr : std::malloc(size); }
};

} // namespace kr_test
