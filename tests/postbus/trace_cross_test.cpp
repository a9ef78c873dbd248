// A collector component in another process (mapping at other addresses)
// decodes a trap and a transaction log with the library's shipped defs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer_harness.h"
#include "trace_kit.h"
#include "trans_kit.h"

namespace {

constexpr uint32_t k_coll = 6;
constexpr uint32_t k_comp = 5;
constexpr int k_wait_ms = 30000;

// On failure, returns the step number from the enclosing function, so it becomes the collector's
// result and the text on standard error names the condition.
#define CHECK(step, cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "collector step %d: %s\n", step, #cond);                          \
            return step;                                                                           \
        }                                                                                          \
    } while (0)

// KEY: collects one info trap, the two traps of a transaction and its log.
int trace_collector(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x80000, 8);
    if (!l) return 1;
    int rc = 0;
    {
        // The inner scope ends the collector, closing its queue, before the list it works on is
        // destroyed.
        trk::collector col(l, k_coll);
        // Ready: the traced side waits for this before it sends.
        void *ready = msg_create_pack(l, "ready", 5, 1, 4, __FILE__, __LINE__);
        // The collector's constructor has already opened its queue, so whatever the other side
        // sends after seeing this message has a queue to arrive in.
        if (!ready || msg_send_pack(l, k_coll, 0, k_comp, 0, ready, nullptr, nullptr, nullptr, __FILE__, __LINE__))
            rc = 2;
        // The checks sit in a lambda so that a failing CHECK leaves only the lambda; the collector
        // and the list are still torn down below.
        if (rc == 0) rc = [&]() -> int {
            // Four items are due in sending order: the info trap, the traps of t_open and t_data,
            // then the transaction's log.
            col.drain(4, k_wait_ms);
            CHECK(3, col.faults.empty());
            CHECK(4, col.items.size() == 4);
            const trk::got &info = col.items[0];
            // The sender passes the file as "x/y\c.c"; only the part after the last separator of
            // either kind may arrive.
            CHECK(5, info.type == "Info" && info.content == "from the other side" && info.file == "c.c");
            CHECK(6, info.comp_name == "tk" && info.line == 12 && info.l_cid == 5 && info.l_handle == 0);
            CHECK(7, info.r_cid == 9 && info.key[2] == 9 && info.to == k_coll);
            const trk::got &open = col.items[1], &data = col.items[2], &log = col.items[3];
            CHECK(8, open.type == "Msg" && open.msg_type() == "t_open" && data.msg_type() == "t_data");
            // t_open was sent to handle 0, yet its trap must carry the handle of the transaction
            // it created, the same one t_data was addressed to.
            CHECK(9, open.l_handle == data.l_handle && open.l_handle != 0);
            CHECK(10, log.is_log && log.trans_name == "sess" && log.comp_name == "tk" && log.comp_id == 5);
            // The reply pair 9 and 77 is the sender of t_open, while the single request entry 21
            // and 4 is the sender of t_data.
            CHECK(11, log.trans_handle == open.l_handle && log.reply_comp_id == 9 && log.reply_trans_handle == 77);
            CHECK(12, log.reqs == (std::vector<trk::request>{{21, 4}}));
            // Two traps here against three in the sender's cb->traps: the info trap was made with
            // local handle 0 and does not count for this transaction.
            CHECK(13, log.end_reason == "ok" && log.traps == 2 && log.recv == 2 && log.sent == 0);
            CHECK(14, log.start_time <= log.end_time && log.end_time != 0);
            return 0;
        }();
    }
    // A failed list destroy yields 20 whatever rc held, a value no CHECK step uses.
    return mmq_list_destroy(l) == 0 ? rc : 20;
}
ORVEX_PEER_ROLE("trace_collector", 1, trace_collector);

// Sends one message to the traced component. The ASSERTs return only from this helper, so after a
// failure the test goes on and is stopped by its own check of the dispatch that follows.
void send(mmq_list *l, const char *type, uint32_t to_handle, uint32_t from, uint32_t from_handle) {
    void *m = msg_create_pack(l, type, uint32_t(strlen(type)), tk::magic_of(type), 16, __FILE__, __LINE__);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(msg_calloc(m, sizeof(tk::rec)), nullptr);
    ASSERT_EQ(msg_send_pack(l, from, from_handle, k_comp, to_handle, m, nullptr, nullptr, nullptr, __FILE__, __LINE__),
              0);
}

TEST(TraceCross, CollectorInAnotherProcessDecodesTrapAndLog) {
    // The same key goes to the local app and to the peer, which is how both processes reach one
    // list.
    const std::string key = orvex_test::unique_name("trace");
    {
        tk::app a(k_comp, key.c_str());
        ASSERT_NE(a.list, nullptr);
        trace_cb *cb = trace_cb_create("tk", a.list, k_coll, k_coll, TRACE_FLAG_MSG, 0);
        ASSERT_NE(cb, nullptr);
        a.comp.trace = cb;
        orvex_test::peer_process peer("trace_collector", {key});
        ASSERT_TRUE(peer.started());
        uint32_t size = 0;
        void *ready = mmq_pick(a.list, a.comp.queue, k_wait_ms, &size, nullptr, nullptr);
        ASSERT_NE(ready, nullptr) << "the collector did not come up";
        msg_destroy_pack(a.list, ready);

        ASSERT_EQ(trace(cb, TRACE_TYPE_INFO, trace_sprintf("from the %s side", "other"), "x/y\\c.c", 12, k_comp, 0, 9,
                        77, nullptr),
                  0);
        send(a.list, "t_open", 0, 9, 77);
        ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
        // The object made by t_open supplies the handle that routes t_data to the same
        // transaction.
        trans_obj *o = tk::calls.back().obj;
        send(a.list, "t_data", o->handle, 21, 4);
        ASSERT_EQ(a.dispatch(), tk::SESS_DATA);
        // Ending the transaction with reason 0 completes the log, which the collector expects with
        // end reason "ok"; it has to come before the wait for the peer, which needs all four
        // items.
        ASSERT_EQ(trans_destroy_obj(o, 0), 0);
        EXPECT_EQ(cb->traps, 3u);

        EXPECT_EQ(peer.wait(k_wait_ms), 0) << "the collector's failures are on standard error";
        // The table goes first, while the trace block that a.comp.trace points to still exists;
        // a.tbl is cleared so that it does not keep pointing at a destroyed table.
        trans_destroy_table(a.tbl);
        a.tbl = nullptr;
        trace_cb_destroy(cb);
        mmq_info info{};
        ASSERT_EQ(mmq_query(a.list, &info), 0);
        EXPECT_EQ(info.float_msg_counts, 0u);
    }
    // Checked outside the block, after the app and the peer object have been destroyed.
    orvex_test::expect_no_names_left();
}

} // namespace
