// The transaction tests' application: a registry of four classes, handlers
// that record their calls and run a per-test action, a private queue list
// and a component serving one queue of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "postbus.h"

namespace tk {

// Message records: t_open/t_data/t_close/t_duo/t_orphan carry {n, s}.
struct rec {
    uint32_t n;
    pack_slot s;
};

extern const pack_def *const defs[5]; // t_open, t_data, t_close, t_duo, t_orphan

// Handler results tell them apart.
enum : int {
    SESS_CREATE = 101, SESS_DATA = 102, SESS_CLOSE = 103, SESS_DEFAULT = 104,
    DUO_CREATE = 301, DEFAULT_ON_MSG = 201, BARE_CREATE = 401
};
struct call {
    int which;
    trans_obj *obj;
};
extern std::vector<call> calls;
// Run by every handler before it answers; may replace the answer.
extern std::function<int(int which, trans_obj *obj)> action;

struct app {
    kindreg_table *reg = nullptr;
    kindreg *sess = nullptr, *duo = nullptr, *bare = nullptr, *dflt = nullptr;
    mmq_list *list = nullptr;
    trans_table *tbl = nullptr;
    trans_component comp{};
    // key: a shared list (null: a private one).
    explicit app(uint32_t comp_id = 5, const char *key = nullptr);
    ~app();
    // A message of type for (to, to_handle) saved into queue; its address.
    void *send(const char *type, uint32_t magic, uint32_t to_handle, uint32_t n = 7, uint32_t queue = ~0u,
               uint32_t to = ~0u);
    int32_t dispatch() { return trans_dispatch(&comp, tbl, 0); }
    uint32_t floating();
};

uint32_t magic_of(const char *type);

} // namespace tk
