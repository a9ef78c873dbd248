// Device window cache: a buffered window over a byte range of the device.
// Invariant: cursor <= data_len <= cache_len.
#include <algorithm>

#include "smss_internal.h"

namespace {

smss__log_file &lf = smss__log_stor;

// Both macros need variables named s and c in scope, and CACHE_ARGS must come first among the
// arguments to fill the prefix's conversions in order.
#define CACHE_PFX(fn) fn "(dev[%p], " SMSS__PCACHE_FMT ") "
#define CACHE_ARGS() static_cast<const void *>(s), SMSS__PCACHE_ARGS(c)

void mark_dirty(smss__pcache *c, uint32_t from, uint32_t to) {
    if (!c->waiting_flush) {
        c->dirty_area.head = from;
        c->dirty_area.tai = to;
    } else {
        c->dirty_area.head = std::min(c->dirty_area.head, from);
        c->dirty_area.tai = std::max(c->dirty_area.tai, to);
    }
    c->waiting_flush = 1;
}

// The pending flag drops only on success; after a failure the range stays recorded and a later
// call can retry it.
int32_t write_back(smss__stor_dev *s, smss__pcache *c) {
    const uint32_t head = c->dirty_area.head, len = c->dirty_area.tai - head;
    int32_t ret = smss__dev_write(s, c->base_pos_in_stor + head, len, c->addr + head);
    if (ret == 0)
        c->waiting_flush = 0;
    else
        SMSS__ERR(lf, CACHE_PFX("smss__cache_flush") "write back fail[%d], pos[%" PRIu64 "], len[%" PRIu32 "]",
                  CACHE_ARGS(), ret, c->base_pos_in_stor + head, len);
    return ret;
}

} // namespace

smss__pcache *smss__cache_create(smss__stor_dev *s, uint32_t type, uint64_t len, uint64_t pos) {
    const uint64_t end = s->stor_info.total_stor_size;
    // Must come before the position clamp below: with len <= end, end - len cannot wrap.
    if (len > end) len = end;
    if (len == 0 || len > UINT32_MAX) return nullptr;
    auto *c = static_cast<smss__pcache *>(smss__malloc(s, sizeof(smss__pcache)));
    if (!c) return nullptr;
    std::memset(c, 0, sizeof *c);
    c->addr = static_cast<uint8_t *>(smss__malloc(s, uint32_t(len)));
    if (!c->addr) {
        smss__free(s, c);
        return nullptr;
    }
    // Slides the window back so that it fits: total 1000, len 256 and pos 900 give base 744. The
    // cursor stays 0 and so stands at 744.
    if (pos > end - len) pos = end - len;
    c->cache_type = type;
    c->cache_len = uint32_t(len);
    c->base_pos_in_stor = pos;
    // A window that cannot be filled is no window.
    uint32_t n = smss__dev_read(s, pos, c->cache_len, c->addr);
    if (n != c->cache_len) {
        SMSS__ERR(lf, CACHE_PFX("smss__cache_create") "read [%" PRIu32 "] of [%" PRIu32 "] at pos[%" PRIu64 "]",
                  CACHE_ARGS(), n, c->cache_len, pos);
        smss__free(s, c->addr);
        smss__free(s, c);
        return nullptr;
    }
    c->data_len = c->cache_len;
    return c;
}

int32_t smss__cache_flush(smss__stor_dev *s, smss__pcache *c) {
    if (c->cache_type != SMSS__CACHE_RW) return smss_err_illegal_oper;
    if (!c->waiting_flush) return 0;
    return write_back(s, c);
}

// The cache is freed whatever the result, so a failed write-back loses the pending bytes and only
// the return value tells. The caller must not touch c afterwards.
int32_t smss__cache_destroy(smss__stor_dev *s, smss__pcache *c) {
    if (!c) return 0;
    int32_t ret = c->cache_type != SMSS__CACHE_RW ? int32_t(smss_err_illegal_oper)
                  : c->waiting_flush             ? write_back(s, c)
                                                 : 0;
    smss__free(s, c->addr);
    smss__free(s, c);
    return ret;
}

// Moves the window so that it covers device position t, which must not exceed the device size. On
// success the cursor stands at t.
int32_t smss__cache_reload(smss__stor_dev *s, smss__pcache *c, uint64_t t) {
    const uint64_t B = c->base_pos_in_stor, L = c->cache_len, end = s->stor_info.total_stor_size;
    uint64_t base;
    // With B 1000, L 256 and t 900 the base becomes 744 and t lands at offset 156, so further
    // steps down stay inside the buffer.
    if (t < B && B - t < L)
        base = B > L ? B - L : 0; // scanning downward: keep the target near the top
    else
        base = t;
    if (base > end - L) base = end - L;
    // Reached, for example, when t is the device end and the last window is loaded: base 744, t
    // 1000, cursor 256.
    if (base == B && c->data_len == c->cache_len) { // already holds it all
        c->cursor = uint32_t(t - B);
        return 0;
    }
    // Pending bytes must reach the device before the buffer is reused.
    if (c->cache_type == SMSS__CACHE_RW && c->waiting_flush) {
        // A failure returns before anything moves, so window, cursor and pending range are still
        // intact.
        int32_t ret = write_back(s, c);
        if (ret != 0) return ret;
    }
    // Emptied before the read, so a failed read leaves an empty window and not old bytes under a
    // new position.
    c->base_pos_in_stor = base;
    c->cursor = 0;
    c->data_len = 0;
    uint32_t n = smss__dev_read(s, base, c->cache_len, c->addr);
    if (n == 0 || n > c->cache_len) {
        SMSS__ERR(lf, CACHE_PFX("smss__cache_reload") "read fail, pos[%" PRIu64 "], read[%" PRIu32 "]", CACHE_ARGS(),
                  base, n);
        return smss_err_read_fail;
    }
    c->data_len = n;
    // A target exactly at n passes: the cursor then equals data_len and there is nothing to read
    // yet.
    if (t - base > n) { // a short read that stops below the target
        c->cursor = n;
        return smss_err_read_fail;
    }
    c->cursor = uint32_t(t - base);
    return 0;
}

// The offset is unsigned, but a relative step back works through 64-bit wraparound: position 100
// plus uint64_t(-16) is 84.
int32_t smss__cache_seek(smss__stor_dev *s, smss__pcache *c, uint64_t offset, int32_t whence) {
    uint64_t t;
    if (whence == 0)
        t = offset;
    else if (whence == 1)
        t = c->base_pos_in_stor + c->cursor + offset;
    else
        return 0;
    if (t > s->stor_info.total_stor_size) return smss_err_exceed_end;
    const uint64_t B = c->base_pos_in_stor;
    // A target at the end of the held data takes the reload path.
    if (t >= B && t - B < c->data_len) {
        c->cursor = uint32_t(t - B);
        return 0;
    }
    return smss__cache_reload(s, c, t);
}

uint32_t smss__cache_read(smss__stor_dev *s, smss__pcache *c, uint32_t len, void *dst) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t done = 0;
    for (;;) {
        const uint32_t avail = c->data_len - c->cursor, n = std::min(avail, len - done);
        std::memcpy(out + done, c->addr + c->cursor, n);
        c->cursor += n;
        done += n;
        if (done == len) return done;
        // Counts from data_len, not cache_len: after a short fill of 100 bytes at base 0 the next
        // fetch starts at 100.
        const uint64_t next = c->base_pos_in_stor + c->data_len;
        if (next >= s->stor_info.total_stor_size) return done;
        // A reload can succeed with no byte at the cursor; without the second test the loop could
        // spin.
        if (smss__cache_reload(s, c, next) != 0 || c->cursor == c->data_len) return done;
    }
}

int32_t smss__cache_write(smss__stor_dev *s, smss__pcache *c, uint32_t len, const void *src) {
    if (c->cache_type != SMSS__CACHE_RW) return smss_err_illegal_oper;
    if (c->waiting_flush) (void)write_back(s, c); // kept dirty when it fails
    auto *in = static_cast<const uint8_t *>(src);
    uint32_t done = 0;
    for (;;) {
        // Room is measured to cache_len, so a write may run past the loaded bytes; data_len then
        // grows with the cursor.
        const uint32_t room = c->cache_len - c->cursor, n = std::min(room, len - done);
        std::memcpy(c->addr + c->cursor, in + done, n);
        // With the cursor at the window end n is 0, and marking would record an empty range as
        // pending.
        if (n) mark_dirty(c, c->cursor, c->cursor + n);
        c->cursor += n;
        if (c->cursor > c->data_len) c->data_len = c->cursor;
        done += n;
        if (done == len) return 0;
        const uint64_t next = c->base_pos_in_stor + c->cache_len;
        if (next >= s->stor_info.total_stor_size) return smss_err_exceed_end;
        // The reload writes the filled window back first. The last window stays pending until a
        // flush, destroy, reload or further write.
        int32_t ret = smss__cache_reload(s, c, next);
        if (ret != 0) return ret;
    }
}
