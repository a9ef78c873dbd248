// A private queue list with queues and messages in every state, its map
// then patched with hostile bytes (layout words, records, descriptors, the
// buffer's own state), then every operation, the audit after a dead
// holder and the dump run over it: never a crash, a hang or an access
// outside the map.
//
// Input: patches [offset u16 (scaled to the map), length u8, bytes], then
// after a 0xff 0xff marker one operation per byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "msg_queue_map.h"
#include "postbus.h"

namespace {

constexpr uint32_t k_map_size = 0x12000;

struct quiet {
    quiet() { printf_ex_set_sink([](void *, const char *, size_t) {}, nullptr); }
} g_quiet;

mmq_list *populated(std::vector<void *> &msgs) {
    mmq_list *l = mmq_list_create(nullptr, k_map_size, 6);
    if (!l) return nullptr;
    mmq_open(l, 3);
    mmq_open(l, 4);
    for (uint32_t i = 0; i < 8; ++i) {
        void *m = mmq_alloc(l, 60 + i * 8, "fuzz", int32_t(i));
        if (!m) break;
        memset(m, int(i), 60 + i * 8);
        static_cast<uint8_t *>(m)[0] = uint8_t(48 + 4 * i);
        msgs.push_back(m);
        if (i % 3 == 1) mmq_save(l, 3, m, 0);
        if (i % 3 == 2) mmq_save(l, 77, m, 0); // the transfer queue
    }
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<void *> msgs;
    mmq_list *l = populated(msgs);
    if (!l) return 0;
    const uint32_t map_size = l->lay.size;
    size_t at = 0;
    while (at + 3 <= size && !(data[at] == 0xff && data[at + 1] == 0xff)) {
        const uint32_t off = uint32_t((uint64_t(data[at] | data[at + 1] << 8) * map_size) >> 16);
        const uint32_t len = data[at + 2];
        at += 3;
        for (uint32_t i = 0; i < len && at < size && off + i < map_size; ++i, ++at) l->map[off + i] = data[at];
    }
    at += 2;
    mmq_queue *queues[] = {mmq_open(l, 0), mmq_open(l, 3), mmq_open(l, 4), nullptr};
    char buf[4096];
    for (; at < size; ++at) {
        const uint8_t op = data[at];
        void *m = msgs.empty() ? nullptr : msgs[(op >> 4) % msgs.size()];
        // An address anywhere in the map, as a hostile caller might hand in.
        void *anywhere = l->map + (uint64_t(op) * 977) % map_size;
        mmq_queue *q = queues[(op >> 3) & 3];
        switch (op & 15) {
        case 0: if (void *n = mmq_alloc(l, op * 13u, "f", op)) msgs.push_back(n); break;
        case 1: mmq_free(l, m); break;
        case 2: mmq_save(l, op >> 4, m, op & 16 ? 1 : 0); break;
        case 3: if (q) { if (void *n = mmq_pick(l, q, 0, nullptr, nullptr, nullptr)) msgs.push_back(n); } break;
        case 4: mmq_realloc(l, m, op * 7u + 1); break;
        case 5: mmq_open(l, op >> 4); break;
        case 6: mmq_close(l, op >> 4); break;
        case 7: { mmq_info i{}; mmq_query(l, &i); } break;
        case 8: mmq_check(l, "fuzz", 1); break;
        case 9: {
            char t[] = "--type", a[] = "all", f[] = "--filter", v[] = "u";
            char *argv[] = {t, a, f, v};
            mmq_dump(l, op & 16 ? 4 : 2, argv, buf, nullptr, 0, 0, sizeof buf);
        } break;
        case 10: mmq_free(l, anywhere); break;
        case 11: mmq_save(l, 3, anywhere, 0); break;
        case 12: mmq_realloc(l, anywhere, 16); break;
        case 13: mmq__audit(l); break; // as after a holder died
        case 14: mmq_pick(l, reinterpret_cast<mmq_queue *>(anywhere), 0, nullptr, nullptr, nullptr); break;
        default: if (q) mmq_pick_cancel(l, q); break;
        }
    }
    // The audit over whatever is left, then the dump of it.
    mmq__audit(l);
    char t[] = "--type", a[] = "all";
    char *argv[] = {t, a};
    mmq_dump(l, 2, argv, buf, nullptr, 0, 0, sizeof buf);
    mmq_list_destroy(l);
    return 0;
}
