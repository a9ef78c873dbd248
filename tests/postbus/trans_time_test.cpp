// Time-outs with wrapping ticks: the order of the time-out list, one
// expiry per tick call, on_destroy keeping its object, explicit deadlines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "trans_kit.h"

namespace {

// Opens a new object by sending t_open with handle 0, then takes it from the last call the
// handlers recorded. An action set at the time must hand back which unchanged, or the SESS_CREATE
// check fails.
trans_obj *open_one(tk::app &a) {
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    return tk::calls.back().obj;
}

// Objects expired by successive ticks, in order (handles).
std::vector<uint32_t> expire_all(tk::app &a, uint32_t tick) {
    // One tick call expires at most one object, so ten calls drain up to ten. The action sees
    // on_destroy as which -1 and answers 0 to let the object go; it is cleared before returning
    // because it holds a reference to the local order.
    std::vector<uint32_t> order;
    tk::action = [&](int which, trans_obj *obj) {
        if (which == -1) order.push_back(obj->handle);
        return 0;
    };
    for (int i = 0; i < 10; i++) trans_on_tick(a.tbl, tick);
    tk::action = nullptr;
    return order;
}

TEST(TransTime, DeadlinesAcrossTheWrap) {
    tk::app a;
    trans_class_cb *cb = trans_get_class_cb(a.tbl, a.sess);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->timeout_ms, 180000u);
    // Control type 1 sets the class time-out, here 32 ticks, so an object opened at 0xFFFFFFD0 is
    // due at 0xFFFFFFF0, still short of the wrap.
    ASSERT_EQ(trans_ctl_class(cb, 1, 0x20), 0);
    trans_on_tick(a.tbl, 0xFFFFFFD0u);
    trans_obj *o = open_one(a);
    EXPECT_EQ(o->deadline, 0xFFFFFFF0u);
    uint32_t h = o->handle;
    orvex_test::log_capture log;
    // One tick before the deadline nothing may expire.
    EXPECT_EQ(trans_on_tick(a.tbl, 0xFFFFFFEFu), 0);
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 1u) << "not yet due";
    // As a plain number 0x10 is below the deadline; only the wrapped difference, 0x10 - 0xFFFFFFF0
    // = 0x20, shows it 32 ticks overdue.
    std::vector<uint32_t> order = expire_all(a, 0x10u);
    EXPECT_EQ(order, std::vector<uint32_t>{h}) << "0xFFFFFFF0 is due at 0x10";
    EXPECT_TRUE(log.has({"warn: trans_on_tick(tbl[", "tick[16]) meet timeout trans[", "timeout_tick:4294967280"}));
    // Counted as nonzero although on_destroy answered 0.
    EXPECT_EQ(cb->released_nonzero, 1u);
    EXPECT_EQ(a.floating(), 0u);
}

TEST(TransTime, ListOrderAndOneExpiryPerCall) {
    tk::app a;
    // The start tick is 0x100 short of the wrap: 0x80 gives 0xFFFFFF80, 0x100 gives exactly 0, and
    // 0x300 gives 0x200. Sorting by plain value would put 0xFFFFFF80 last instead of first.
    trans_on_tick(a.tbl, 0xFFFFFF00u);
    // Deadlines set out of order, some across the wrap; the list sorts them.
    const uint32_t in[] = {0x300, 0x100, 0x80, 0x200, 0x180, 0x100};
    std::vector<trans_obj *> o;
    for (uint32_t d : in) {
        o.push_back(open_one(a));
        ASSERT_EQ(trans_ctl_obj(o.back(), 1, d), 0);
        EXPECT_EQ(o.back()->deadline, 0xFFFFFF00u + d);
    }
    // The ring is consistent both ways.
    trans_obj *p = o[0];
    // The list has no separate head: six steps along next from an object lead back to it, and each
    // neighbour's prev must agree.
    for (size_t i = 0; i < o.size(); i++) {
        EXPECT_EQ(p->next->prev, p);
        p = p->next;
    }
    EXPECT_EQ(p, o[0]);
    std::vector<uint32_t> order;
    tk::action = [&](int which, trans_obj *obj) {
        if (which == -1) order.push_back(obj->handle);
        return 0;
    };
    // Handles are copied while the objects are alive, since the ticks below destroy them.
    std::vector<uint32_t> h;
    for (trans_obj *x : o) h.push_back(x->handle);
    // 0x400 is past even the latest deadline, 0x200, so all six are due and the single expiry
    // comes from the limit per call.
    EXPECT_EQ(trans_on_tick(a.tbl, 0x400), 0);
    EXPECT_EQ(order.size(), 1u) << "one object per call";
    // Five calls take the remaining objects; the other three run on an empty list and must add
    // nothing to order.
    for (int i = 0; i < 8; i++) trans_on_tick(a.tbl, 0x400);
    tk::action = nullptr;
    // 0x80, then both 0x100 (the later one inserted before the equal one), 0x180, 0x200, 0x300.
    EXPECT_EQ(order, (std::vector<uint32_t>{h[2], h[5], h[1], h[4], h[3], h[0]}));
}

TEST(TransTime, OnDestroyFiveKeepsTheObject) {
    tk::app a;
    trans_class_cb *cb = trans_get_class_cb(a.tbl, a.sess);
    trans_ctl_class(cb, 1, 100);
    trans_obj *x = open_one(a);
    trans_obj *y = open_one(a);
    trans_ctl_obj(y, 1, 150);
    int keeps = 0;
    // Only x is kept, and only the first time: keeps++ is reached for x alone, so its second
    // on_destroy answers 0 and lets it go.
    tk::action = [&](int which, trans_obj *obj) {
        if (which != -1) return which;
        EXPECT_EQ(obj->reason, -2);
        return obj == x && keeps++ == 0 ? TRANS_KEEP : 0;
    };
    // Both are due at 200 (x at 100, y at 150). A kept object does not use up the call's one
    // expiry, so the same call goes on to y.
    EXPECT_EQ(trans_on_tick(a.tbl, 200), 0) << "x kept, then y expires";
    EXPECT_EQ(x->tag, TRANS_TAG);
    EXPECT_EQ(x->reason, 0);
    // Keeping starts a fresh class time-out from the current tick: 200 + 100 = 300. The reason is
    // cleared, while destroy_calls keeps its count.
    EXPECT_EQ(x->deadline, 300u);
    EXPECT_EQ(x->destroy_calls, 1u);
    EXPECT_EQ(cb->live, 1u);
    EXPECT_EQ(trans_on_tick(a.tbl, 299), 0);
    EXPECT_EQ(cb->live, 1u);
    // The deadline itself counts as due: 299 leaves x alive, 300 destroys it.
    EXPECT_EQ(trans_on_tick(a.tbl, 300), 0);
    EXPECT_EQ(cb->live, 0u);
    tk::action = nullptr;
}

TEST(TransTime, OnDestroyAtTimeOutDestroysOthers) {
    tk::app a;
    trans_ctl_class(trans_get_class_cb(a.tbl, a.sess), 1, 10);
    trans_obj *x = open_one(a);
    trans_obj *y = open_one(a);
    trans_ctl_obj(y, 1, 1000);
    orvex_test::log_capture log;
    // Destroying y from inside x's on_destroy enters this action again with y, which takes the
    // final return 0. At tick 20 y is not due (1000), so only that nested call can remove it.
    tk::action = [&](int which, trans_obj *obj) {
        if (which != -1) return which;
        if (obj == x) {
            EXPECT_EQ(trans_release_msg(x, x->msg), 0) << "its own message, while on_destroy runs";
            EXPECT_EQ(x->held, 0u);
            EXPECT_EQ(trans_destroy_obj(x, 1), -1) << "already being destroyed";
            EXPECT_EQ(trans_destroy_obj(y, 1), 0);
            return -7;
        }
        return 0;
    };
    // The -7 from on_destroy becomes the tick's result, yet x is destroyed all the same and live
    // falls to 0.
    EXPECT_EQ(trans_on_tick(a.tbl, 20), -7);
    EXPECT_TRUE(log.has({"err: trans_on_tick(tbl[", "tick[20]) failed when call-back."}));
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 0u);
    EXPECT_EQ(a.floating(), 0u);
    tk::action = nullptr;
}

// A class's lifetime statistics: the window's average over each 256
// released objects, and the running average that folds each window in.
TEST(TransTime, LifetimeAveragesByWindow) {
    tk::app a;
    trans_class_cb *cb = trans_get_class_cb(a.tbl, a.sess);
    ASSERT_NE(cb, nullptr);
    // An object that lives life ticks (its last message that late).
    auto live_for = [&](uint32_t life) {
        trans_on_tick(a.tbl, 1000);
        trans_obj *o = open_one(a);
        trans_on_tick(a.tbl, 1000 + life);
        a.send("t_data", tk::magic_of("t_data"), o->handle);
        EXPECT_EQ(a.dispatch(), tk::SESS_DATA);
        EXPECT_EQ(trans_destroy_obj(o, 0), 0);
    };
    // Lives 0 to 254 add up to 32385 and leave the window one object short of closing.
    for (uint32_t i = 0; i < 255; ++i) live_for(i);
    EXPECT_EQ(cb->window_count, 255u);
    EXPECT_EQ(cb->window_sum, 255u * 254 / 2);
    EXPECT_EQ(cb->window_avg, 0.0) << "no window closed yet";
    EXPECT_EQ(cb->avg_life, 0.0);
    // The 256th object closes the window: 32640 / 256 = 127.5. The sum and count restart, and the
    // first window alone makes the running average.
    live_for(255); // lifetimes 0..255: sum 32640
    EXPECT_EQ(cb->window_count, 0u);
    EXPECT_EQ(cb->window_sum, 0u);
    EXPECT_DOUBLE_EQ(cb->window_avg, 127.5);
    EXPECT_DOUBLE_EQ(cb->avg_life, 127.5);
    // The odd lives 1 to 511 average 65536 / 256 = 256, and the running average becomes (32640 +
    // 65536) / 512 = 191.75.
    for (uint32_t i = 0; i < 256; ++i) live_for(2 * i + 1); // sum 65536
    EXPECT_EQ(cb->released, 512u);
    EXPECT_DOUBLE_EQ(cb->window_avg, 256.0);
    // (256 earlier objects at 127.5 + this window's sum) / 512.
    EXPECT_DOUBLE_EQ(cb->avg_life, (256 * 127.5 + 65536) / 512);
    EXPECT_EQ(cb->live, 0u);
    EXPECT_EQ(a.floating(), 0u);
}

TEST(TransTime, ControlRefusalsAndLimits) {
    tk::app a;
    orvex_test::log_capture log;
    trans_class_cb *cb = trans_get_class_cb(a.tbl, a.sess);
    // Time-outs are capped at 1800000; a value of 0 is accepted but leaves the setting as it was.
    EXPECT_EQ(trans_ctl_class(cb, 1, 3600000), 0);
    EXPECT_EQ(cb->timeout_ms, 1800000u);
    EXPECT_EQ(trans_ctl_class(cb, 1, 0), 0);
    EXPECT_EQ(cb->timeout_ms, 1800000u);
    // Type 2 sets the trace countdown: the next object opened gets the flag and takes one off, 3
    // to 2.
    EXPECT_EQ(trans_ctl_class(cb, 2, 3), 0);
    EXPECT_EQ(trans_ctl_class(cb, 9, 3), -1);
    EXPECT_TRUE(log.has({"err: trans_ctl_class(clscb[", "{sess}], type[9], value[3]) unknown type."}));
    EXPECT_EQ(trans_ctl_class(nullptr, 1, 3), -1);
    trans_obj *o = open_one(a);
    EXPECT_NE(o->flags & TRANS_OBJ_FLAG_COUNTDOWN, 0u);
    EXPECT_EQ(cb->trace_countdown, 2u);
    // The cap holds for a single object too; the table's tick is still 0, so the deadline equals
    // the cap.
    EXPECT_EQ(trans_ctl_obj(o, 1, 0x7fffffff), 0);
    EXPECT_EQ(o->deadline, 1800000u);
    EXPECT_EQ(trans_ctl_obj(o, 2, 1), -1);
    EXPECT_EQ(trans_ctl_obj(nullptr, 1, 1), -1);
    EXPECT_TRUE(log.has({"err: trans_ctl_obj(obj[", "type[2], value[1]) unknown type."}));
    EXPECT_EQ(trans_ctl_table(a.tbl, "mmq.demage.check.full", "on"), 0);
    EXPECT_EQ(trans_ctl_table(a.tbl, "other", "on"), -2);
    EXPECT_EQ(trans_ctl_table(nullptr, "mmq.demage.check.full", "on"), -1);
    EXPECT_TRUE(log.has({"method[other], params[on]) unknown method."}));
    // With the check on, a clean buffer lets the handler run.
    a.send("t_data", tk::magic_of("t_data"), o->handle);
    EXPECT_EQ(a.dispatch(), tk::SESS_DATA);
    EXPECT_FALSE(log.has({"be dirty"}));
}

} // namespace

namespace {

// A handler that writes over the bytes before its message's block: the
// check after it reports the dirty buffer once and turns itself off.
TEST(TransCheck, HandlerDamagingTheBufferIsReportedOnce) {
    tk::app a;
    ASSERT_EQ(trans_ctl_table(a.tbl, "mmq.demage.check.full", "on"), 0);
    unsigned char saved[8];
    unsigned char *spot = nullptr;
    // The damage is done inside the handler, after the check that precedes it has passed, so only
    // the "after" line may appear.
    tk::action = [&](int which, trans_obj *obj) {
        if (which == tk::SESS_CREATE) {
            // Steps back over the 36-byte queue record to the 8-byte header of the message's
            // block.
            spot = static_cast<unsigned char *>(obj->msg) - 36 - sizeof saved;
            std::memcpy(saved, spot, sizeof saved);
            std::memset(spot, 0xa5, sizeof saved);
        }
        return which;
    };
    orvex_test::log_capture log;
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    ASSERT_NE(spot, nullptr);
    // The header must be whole again before the next send and the later freeing of this message
    // use the buffer.
    std::memcpy(spot, saved, sizeof saved);
    tk::action = nullptr;
    EXPECT_TRUE(log.has({"message queue data be dirty after on-trans[sess], msg-def[", "{t_open:11110001}]."}));
    EXPECT_FALSE(log.has({"be dirty before"}));
    log.clear();
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    EXPECT_FALSE(log.has({"be dirty"})) << "the check turned itself off";
}

} // namespace
