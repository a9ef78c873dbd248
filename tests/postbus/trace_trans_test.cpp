// Traced transactions through the dispatcher: traps of their messages, the
// log sent when they end (reasons, time-out, requests), the component's
// countdown and the record of a message that could not be delivered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log_capture.h"
#include "msg_trace.h"
#include "trace_kit.h"
#include "trans_kit.h"

namespace {

// Messages are sent to component 5, whose dispatcher runs them through transaction objects, while
// component 6 collects what tracing emits. While an object lives, its messages produce traps and
// are counted in a log attached to it. When the object ends, that log is sent with the reason. The
// tests drive this by sending, dispatching and destroying, then drain the collector and compare
// traps and logs.
constexpr uint32_t k_coll = 6;
constexpr uint32_t k_comp = 5;

// Sends a message of type to (k_comp, to_handle) from (from, from_handle)
// through the bus's own builders.
void send(mmq_list *l, const char *type, uint32_t to_handle, uint32_t from = 9, uint32_t from_handle = 77,
          uint8_t trace_bits = 0) {
    void *m = msg_create_pack(l, type, uint32_t(strlen(type)), tk::magic_of(type), 16, __FILE__, __LINE__);
    // A failed ASSERT leaves this helper but not the calling test, which then notices through its
    // own check of the dispatch result.
    ASSERT_NE(m, nullptr);
    ASSERT_NE(msg_calloc(m, sizeof(tk::rec)), nullptr);
    // The bits must be in the header before the send, because the dispatcher reads them from the
    // message it picks up.
    static_cast<msg_header *>(m)->flags |= trace_bits;
    ASSERT_EQ(msg_send_pack(l, from, from_handle, k_comp, to_handle, m, nullptr, nullptr, nullptr, __FILE__,
                            __LINE__),
              0);
}

// The component points at the control block, so every object that dispatch creates is subject to
// its flags. The tests change flags, countdown or comp.trace directly to reach the other cases.
struct TraceTrans : testing::Test {
    tk::app a{k_comp};
    trk::collector col{a.list, k_coll};
    trace_cb *cb = trace_cb_create("tk", a.list, k_coll, k_coll, TRACE_FLAG_MSG, 0);
    TraceTrans() { a.comp.trace = cb; }
    ~TraceTrans() override {
        trans_destroy_table(a.tbl); // logs of objects still alive go out while the block lives
        // The application is torn down after this body and must not find the destroyed table. A
        // test may already have destroyed the table and cleared the pointer, in which case the
        // call above gets null.
        a.tbl = nullptr;
        trace_cb_destroy(cb);
    }
    // Handle 0 asks for a new object. The handler's code comes back from dispatch, and the object
    // is taken from the newest entry in the recorded calls, so this must follow the dispatch at
    // once.
    trans_obj *open(uint32_t from = 9, uint32_t from_handle = 77) {
        send(a.list, "t_open", 0, from, from_handle);
        EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
        return tk::calls.back().obj;
    }
    // The result belongs to the object, so it must not be used after the object is destroyed. It
    // is null for an object that is not traced.
    trace__log *log_of(trans_obj *o) { return static_cast<trace__log *>(o->trace); }
    trk::got only_log() {
        col.drain();
        EXPECT_EQ(col.faults, "");
        auto logs = col.logs();
        EXPECT_EQ(logs.size(), 1u);
        // With no log there is nothing to index, so an empty record is returned and the caller's
        // comparisons fail without a crash.
        return logs.empty() ? trk::got{} : logs[0];
    }
};

TEST_F(TraceTrans, EveryMessageIsTrappedAndTheLogEndsOk) {
    const uint32_t open_before = static_cast<uint32_t>(mtime_us());
    trans_obj *o = open();
    const uint32_t open_after = static_cast<uint32_t>(mtime_us());
    ASSERT_NE(o->trace, nullptr);
    const uint32_t handle = o->handle;
    send(a.list, "t_data", handle, 21, 4); // a request from another component
    EXPECT_EQ(a.dispatch(), tk::SESS_DATA);
    send(a.list, "t_data", handle); // from the peer
    EXPECT_EQ(a.dispatch(), tk::SESS_DATA);
    // A message the object sends counts as sent.
    void *reply = msg_create_pack(a.list, "t_close", 7, tk::magic_of("t_close"), 16, __FILE__, __LINE__);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(trans_trace_msg(o, reply, "app.c", 9), 0);
    msg_destroy_pack(a.list, reply);
    const uint32_t end_before = static_cast<uint32_t>(mtime_us());
    EXPECT_EQ(trans_destroy_obj(o, 0), 0);
    const uint32_t end_after = static_cast<uint32_t>(mtime_us());

    col.drain();
    ASSERT_EQ(col.faults, "");
    auto traps = col.traps();
    ASSERT_EQ(traps.size(), 4u);
    const char *types[] = {"t_open", "t_data", "t_data", "t_close"};
    for (size_t i = 0; i < traps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(traps[i].type, "Msg");
        EXPECT_EQ(traps[i].msg_type(), types[i]);
        EXPECT_EQ(traps[i].l_cid, int32_t(k_comp));
        EXPECT_EQ(traps[i].l_handle, int32_t(handle));
        EXPECT_EQ(traps[i].r_cid, 9);
        EXPECT_EQ(traps[i].r_handle, 77);
    }
    auto logs = col.logs();
    ASSERT_EQ(logs.size(), 1u);
    const trk::got &l = logs[0];
    EXPECT_EQ(l.comp_name, "tk");
    EXPECT_EQ(l.comp_id, int32_t(k_comp));
    EXPECT_EQ(l.trans_name, "sess");
    EXPECT_EQ(l.trans_handle, int32_t(handle));
    EXPECT_EQ(l.reply_comp_id, 9);
    EXPECT_EQ(l.reply_trans_handle, 77);
    EXPECT_EQ(l.reqs, (std::vector<trk::request>{{21, 4}}));
    EXPECT_EQ(l.end_reason, "ok");
    EXPECT_EQ(l.traps, 4u);
    EXPECT_EQ(l.recv, 3u);
    EXPECT_EQ(l.sent, 1u);
    EXPECT_LE(l.start_time, l.end_time);
    // The microsecond words: taken when the log started and when it ended.
    EXPECT_LE(l.start_time_us - open_before, open_after - open_before) << l.start_time_us;
    EXPECT_LE(l.end_time_us - end_before, end_after - end_before) << l.end_time_us;
    for (const trk::got &t : traps) EXPECT_LE(t.time_us - open_before, end_after - open_before) << t.time_us;
    EXPECT_EQ(l.from, k_comp);
    EXPECT_EQ(l.from_handle, handle);
    EXPECT_EQ(l.key[0], k_comp);
    EXPECT_EQ(l.key[1], handle);
    EXPECT_EQ(l.key[2], 9u);
}

TEST_F(TraceTrans, EndReasonsOfTheLog) {
    struct row {
        int32_t reason;
        // 0, -2, -1 and 1 have names of their own, with -1 and 1 sharing one. Any other reason is
        // written as its decimal number, sign included.
        const char *text;
    } rows[] = {{0, "ok"}, {-2, "timeout"}, {-1, "sys_destroy"}, {1, "sys_destroy"}, {7, "7"}, {-9, "-9"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.reason);
        // Records stay in the collector between rows, and only_log() expects exactly one log.
        col.items.clear();
        trans_obj *o = open();
        EXPECT_EQ(trans_destroy_obj(o, r.reason), 0);
        EXPECT_EQ(only_log().end_reason, r.text);
    }
}

TEST_F(TraceTrans, TimeOutSendsTheLogWithTimeout) {
    // Gives the class a time-out of 100, counted in the ticks passed below. At 99 the object must
    // still live, at 100 it ends.
    ASSERT_EQ(trans_ctl_class(trans_get_class_cb(a.tbl, a.sess), 1, 100), 0);
    trans_obj *o = open();
    ASSERT_EQ(log_of(o)->traps, 1u);
    EXPECT_EQ(trans_on_tick(a.tbl, 99), 0);
    EXPECT_TRUE(col.logs().empty());
    orvex_test::log_capture cap;
    trans_on_tick(a.tbl, 100);
    const trk::got l = only_log();
    EXPECT_EQ(l.end_reason, "timeout");
    // The time-out itself adds no message: the opening one remains the single trap and the single
    // one received.
    EXPECT_EQ(l.traps, 1u);
    EXPECT_EQ(l.recv, 1u);
}

TEST_F(TraceTrans, TableDestroyedWithLiveObjectsSendsTheirLogs) {
    open();
    // A second peer gives the table two live objects, so two separate logs are expected when it
    // goes.
    open(10, 3);
    trans_destroy_table(a.tbl);
    a.tbl = nullptr;
    col.drain();
    auto logs = col.logs();
    ASSERT_EQ(logs.size(), 2u);
    for (const auto &l : logs) EXPECT_EQ(l.end_reason, "sys_destroy");
}

TEST_F(TraceTrans, RequestListGrowsToHundredThenCountsTheRest) {
    trans_obj *o = open();
    const uint32_t handle = o->handle;
    std::vector<trk::request> want;
    // Each round uses a new sender, from (100, 1) up to (200, 101), so every message is a new
    // request. The last one exceeds the limit and is left out of the expected list.
    for (uint32_t i = 0; i < 101; ++i) {
        send(a.list, "t_data", handle, 100 + i, i + 1);
        ASSERT_EQ(a.dispatch(), tk::SESS_DATA);
        if (i < 100) want.push_back({int32_t(100 + i), int32_t(i + 1)});
        trace__log *log = log_of(o);
        // At i = 49 the 50 entries are full but have not grown yet. The next request doubles the
        // capacity to 100.
        if (i == 49) {
            EXPECT_EQ(log->capacity, 50u);
        }
        if (i == 50) { // the 51st
            EXPECT_EQ(log->capacity, 100u);
            EXPECT_EQ(log->count, 51u);
        }
        if (i % 20 == 0) col.drain(); // keep the list's buffer free
    }
    trace__log *log = log_of(o);
    EXPECT_EQ(log->capacity, 100u);
    EXPECT_EQ(log->count, 100u);
    // Request 101 is not stored, just counted here. It still counts as received: the opening
    // message plus 101 requests give 102.
    EXPECT_EQ(log->unlisted, 1u);
    EXPECT_EQ(log->recv, 102u);
    EXPECT_EQ(trans_destroy_obj(o, 0), 0);
    // The collector's decode takes the whole log: at most 100 listed.
    const trk::got l = only_log();
    EXPECT_EQ(l.reqs, want);
    EXPECT_EQ(l.recv, 102u);
    EXPECT_EQ(l.traps, 102u);
    // Draining during the loop loses nothing, because the collector keeps the earlier records
    // until they are cleared.
    EXPECT_EQ(col.traps().size(), 102u);
}

TEST_F(TraceTrans, CountdownTracesTheNextTransactionsThenTheDefaults) {
    // The defaults must differ from the current flags, otherwise falling back to them could not be
    // seen.
    cb->default_flags = 0;
    cb->flags = TRACE_FLAG_MSG;
    cb->countdown = 2;
    trans_obj *o1 = open();
    EXPECT_EQ(cb->countdown, 1u);
    trans_obj *o2 = open();
    // The second transaction uses up the countdown and is still traced. The flags go back to the
    // defaults in the same step, so the third finds tracing off.
    EXPECT_EQ(cb->countdown, 0u);
    EXPECT_EQ(cb->flags, 0u);
    trans_obj *o3 = open();
    EXPECT_NE(o1->trace, nullptr);
    EXPECT_NE(o2->trace, nullptr);
    EXPECT_EQ(o3->trace, nullptr);
    EXPECT_EQ(o3->flags, 0u);
    col.drain();
    EXPECT_EQ(col.traps().size(), 2u);
    // The message's own trace bits (bit 3 with the flags) still trace one.
    send(a.list, "t_open", 0, 9, 77, 0x08 | TRACE_FLAG_MSG);
    ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
    EXPECT_NE(tk::calls.back().obj->trace, nullptr);
    col.drain();
    // The total is cumulative: two traps from the countdown and one from the message that carried
    // its own bits, although the block's flags are 0.
    EXPECT_EQ(col.traps().size(), 3u);
}

TEST_F(TraceTrans, BlacklistedTimerMessagesAreNotTrapped) {
    const pack_def *timer_def[1] = {&pack_type_mtimer_time_out};
    // The type has to be registered with the component, or dispatch could not decode the timer
    // message and no handler would run.
    ASSERT_EQ(kindreg_reg_types(a.reg, 1, timer_def), 0);
    setenv("trace_blacklist", "x,mtimer_time_out", 1);
    trans_obj *o = open();
    const uint32_t handle = o->handle;
    for (int i = 0; i < 2; ++i) {
        void *m = msg_create_pack(a.list, "mtimer_time_out", 15, MTIMER_TIME_OUT_MAGIC, 8, __FILE__, __LINE__);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(msg_calloc(m, sizeof(mtimer_time_out)), nullptr);
        ASSERT_EQ(msg_send_pack(a.list, k_comp, 0, k_comp, handle, m, nullptr, nullptr, nullptr, __FILE__, __LINE__), 0);
        EXPECT_EQ(a.dispatch(), tk::SESS_DEFAULT);
        // Removing the variable between two equal messages shows that the list is read again for
        // each one. The first pass also cleans up for later tests.
        unsetenv("trace_blacklist"); // the second one is trapped
    }
    col.drain();
    auto traps = col.traps();
    // Three messages reached the object, but the first timer message was on the list, so one trap
    // is missing.
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].msg_type(), "t_open");
    EXPECT_EQ(traps[1].msg_type(), "mtimer_time_out");
    EXPECT_EQ(log_of(o)->recv, 3u); // counted all the same
}

TEST_F(TraceTrans, LogWithoutTrapsIsNotSent) {
    cb->default_flags = cb->flags = 1; // traced, but its messages not trapped
    trans_obj *o = open();
    ASSERT_NE(o->trace, nullptr);
    // The object has a log, yet flag 1 alone traps no message. A log whose trap count is 0 is
    // dropped at the end, so the collector gets nothing.
    EXPECT_EQ(log_of(o)->traps, 0u);
    EXPECT_EQ(trans_destroy_obj(o, 0), 0);
    EXPECT_EQ(col.drain(), 0u);
}

TEST_F(TraceTrans, UndeliverableMessageIsTrappedAsError) {
    send(a.list, "t_data", 7, 21, 4); // no object has handle 7
    EXPECT_EQ(a.dispatch(), -3);
    ASSERT_EQ(col.drain(), 1u);
    const trk::got &g = col.items[0];
    EXPECT_EQ(g.type, "Err");
    EXPECT_NE(g.content.find("failed when prepare trans-obj for msg["), std::string::npos) << g.content;
    EXPECT_NE(g.content.find("type[t_data]"), std::string::npos) << g.content;
    EXPECT_EQ(g.l_cid, int32_t(k_comp));
    // No object exists to supply the local handle, so the record takes the one the message was
    // addressed to. The remote pair is the sender.
    EXPECT_EQ(g.l_handle, 7);
    EXPECT_EQ(g.r_cid, 21);
    EXPECT_EQ(g.r_handle, 4);
    // Only flag 4 records failures.
    cb->flags = 1;
    send(a.list, "t_data", 7);
    EXPECT_EQ(a.dispatch(), -3);
    // Still 1, which is the record kept from the first failure. The second one returns the same -3
    // but adds nothing.
    EXPECT_EQ(col.drain(), 1u);
    EXPECT_EQ(a.floating(), 0u);
}

TEST_F(TraceTrans, EntriesRefuseWhatIsNotTraced) {
    // Starting or tracing without an object is refused with -1, while stopping is harmless and
    // returns 0, so cleanup code may call it in any state.
    EXPECT_EQ(trans_trace_start(nullptr), -1);
    EXPECT_EQ(trans_trace_msg(nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(trans_trace_stop(nullptr), 0);
    // Detaches the block from the component. The fixture still holds its own pointer and destroys
    // the block later.
    a.comp.trace = nullptr;
    trans_obj *o = open(); // no block: not traced at all
    EXPECT_EQ(o->trace, nullptr);
    EXPECT_EQ(trans_trace_msg(o, o->msg, "f.c", 1), -1);
    EXPECT_EQ(trans_trace_stop(o), 0);
    // Started by hand without a block: logged, nothing sent, freed at release.
    EXPECT_EQ(trans_trace_start(o), 0);
    EXPECT_EQ(trans_trace_msg(o, o->msg, "f.c", 1), 0);
    // The message is counted although there is no block to send a trap through, so counting does
    // not depend on trapping.
    EXPECT_EQ(log_of(o)->recv, 1u);
    EXPECT_EQ(trans_destroy_obj(o, 0), 0);
    EXPECT_EQ(col.drain(), 0u);
}

} // namespace

namespace {

// The list handle and the trace block may go before the table: its teardown
// frees no held message through a gone handle and sends no log through a
// gone block or list; what is still alive is used as before.
TEST(TraceTeardown, ListAndTraceBlockMayGoBeforeTheTable) {
    enum gone { block_first, list_first, both_first };
    for (gone g : {block_first, list_first, both_first}) {
        SCOPED_TRACE(g);
        tk::app a{k_comp};
        std::optional<trk::collector> col(std::in_place, a.list, k_coll);
        trace_cb *cb = trace_cb_create("tk", a.list, k_coll, k_coll, TRACE_FLAG_MSG, 0);
        ASSERT_NE(cb, nullptr);
        a.comp.trace = cb;
        send(a.list, "t_open", 0);
        ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
        trans_obj *o = tk::calls.back().obj;
        ASSERT_NE(o->trace, nullptr);
        col->drain(); // the opening message's trap
        ASSERT_EQ(a.floating(), 1u) << "the object holds its message";
        if (g != list_first) trace_cb_destroy(cb);
        if (g != block_first) {
            col.reset();
            EXPECT_EQ(mmq_list_destroy(a.list), 0);
            a.list = nullptr;
        }
        EXPECT_EQ(trans_destroy_table(a.tbl), 0);
        a.tbl = nullptr;
        if (g == block_first) {
            EXPECT_EQ(a.floating(), 0u) << "the held message was freed through the live list";
            col->drain();
            EXPECT_TRUE(col->logs().empty()) << "a log sent through a destroyed block";
        }
        if (g == list_first) trace_cb_destroy(cb);
    }
}

} // namespace
