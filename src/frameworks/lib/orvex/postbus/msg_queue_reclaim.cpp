// Taking back floating messages whose holder died. A process killed with
// messages allocated or picked (not yet saved or freed) leaves them in the
// float list, where nobody else may touch them: only their holder has
// their addresses. Each handle of a shared list keeps a slot mark on the
// region's file (a lock of one byte that the kernel drops with the
// process), and tags the messages it holds with that slot. A message
// whose slot no live process marks, or that the audit found in the hands
// of a holder that died inside the lock, is freed; a message a live
// process holds never is.
#include <cinttypes>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "msg_entry.h"
#include "msg_queue_log.h"
#include "msg_queue_map.h"

namespace {

const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue_reclaim";

class holders {
public:
    explicit holders(const mmq_list *l) : l_(l) {}
    bool gone(uint32_t tag) {
        if (tag == mmq__holder_dead) return true;
        if (tag == 0 || tag > mmq__holder_slots || tag == l_->holder) return false;
        auto it = seen_.find(tag);
        if (it == seen_.end()) {
            // A failed probe counts as alive: a message is kept, never lost.
            it = seen_.emplace(tag, shm_slot_held(l_->map, tag - 1) == 0).first;
        }
        return it->second;
    }

private:
    const mmq_list *l_;
    std::unordered_map<uint32_t, bool> seen_; // tag -> holder gone
};

} // namespace

void mmq__claim_holder(mmq_list *l) {
    if (!l->shared || l->holder) return;
    for (uint32_t slot = 0; slot < mmq__holder_slots; ++slot) {
        const int32_t r = shm_hold_slot(l->map, slot);
        if (r == 0) {
            l->holder = slot + 1;
            return;
        }
        if (r < 0) break;
    }
    MMQ__WARN(k_path,
              "mmq__claim_holder(mqlst[%p{%s}]) no holder slot: the messages of this handle are never taken back "
              "if its process dies.",
              static_cast<void *>(l), l->key.c_str());
}

uint32_t mmq__reclaim(mmq_list *l) {
    if (!l->shared) return 0;
    mmq__map_head *h = mmq__head(l);
    std::vector<uint32_t> dead;
    try {
        holders who(l);
        const uint32_t first = h->float_first, limit = mmq__walk_limit(l);
        uint32_t at = first;
        for (uint32_t n = 0; at != 0 && n < limit; ++n) {
            const mmq__md *md = mmq__md_at(l, at);
            if (!md || memcmp(md->magic, "mqdf", 4) != 0) break; // the audit's to mend
            if (who.gone(md->save_tick)) dead.push_back(at);
            at = md->next;
            if (at == first) break;
        }
    } catch (const std::bad_alloc &) {
        MMQ__ERR(k_path, "mmq__reclaim(mqlst[%p{%s}]) failed when malloc(): nothing taken back.",
                 static_cast<void *>(l), l->key.c_str());
        return 0;
    }
    uint32_t freed = 0;
    uint64_t bytes = 0;
    for (const uint32_t handle : dead) {
        mmq__md *md = mmq__md_at(l, handle);
        if (!md) break;
        mmq__step_begin(l, mmq__op_free, handle, 0);
        if (mmq__del_md_from_list(l, &h->float_first, &h->float_counts, md, handle) != 0) {
            mmq__step_end(l);
            break;
        }
        bytes += md->dsize;
        md->file[0] = 0;
        md->line = 0;
        memset(md->magic, 0, 4);
        MMQ__STEP("reclaim.unlinked");
        mbuf_free(l->buf, handle);
        mmq__step_end(l);
        ++freed;
    }
    if (freed)
        MMQ__WARN(k_path,
                  "mmq__reclaim(mqlst[%p{%s}]) took back %ld floating messages (%" PRIu64
                  " bytes) whose holders died.",
                  static_cast<void *>(l), l->key.c_str(), long(freed), bytes);
    return freed;
}

extern "C" POSTBUS_API int32_t mmq_reclaim(mmq_list *list) try {
    if (!list || memcmp(list->magic, "mqlh", 4) != 0 || !list->map || !list->buf) {
        MMQ__ERR(k_path, "mmq_reclaim(mqlst[%p]) invalid param.", static_cast<void *>(list));
        return -1;
    }
    if (mmq__lock_wait(list) != 0) {
        MMQ__ERR(k_path, "mmq_reclaim(mqlst[%p]) failed when mmq__lock_wait().", static_cast<void *>(list));
        return -2;
    }
    const uint32_t freed = mmq__reclaim(list);
    mmq__lock_release(list);
    return freed > 0x7fffffffu ? 0x7fffffff : int32_t(freed);
} MSG__CATCH(-1)
