// Failures inside the table: allocations that fail (table, control blocks,
// object, the held-message array), a damaged objects hash, and a message
// buffer found damaged before the handler runs. Each is reported, the
// message is freed once, and nothing is left pointing at it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "msg_transaction.h"
#include "trans_kit.h"

namespace {

// Fails the n-th allocation from the time it is armed (1: the next one).
int fail_in = 0;
size_t failed_size = 0;
bool fail_nth(size_t size) {
    if (fail_in == 0 || --fail_in != 0) return false;
    failed_size = size;
    return true;
}
struct fail_alloc {
    explicit fail_alloc(int nth) {
        fail_in = nth;
        failed_size = 0;
        trans__set_alloc_fail(fail_nth);
    }
    ~fail_alloc() { trans__set_alloc_fail(nullptr); }
};

mmq_info query(mmq_list *l) {
    mmq_info i{};
    mmq_query(l, &i);
    return i;
}

TEST(TransFail, TableAndControlBlockAllocations) {
    tk::app a;
    orvex_test::log_capture log;
    {
        fail_alloc f(1);
        EXPECT_EQ(trans_create_table(), nullptr);
    }
    EXPECT_TRUE(log.has({"err: trans_create_table(void) failed when malloc(", ") trans-table"}));

    trans_table *t = trans_create_table();
    ASSERT_NE(t, nullptr);
    {
        fail_alloc f(1);
        EXPECT_EQ(trans_bind_classes(t, a.reg), -1);
    }
    EXPECT_TRUE(log.has({"err: trans_on_tick(tbl[", "]) fail when calloc"}));
    EXPECT_EQ(trans_get_class_cb(t, a.sess), nullptr);
    trans_component c = a.comp;
    c.tbl = t;
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(trans_dispatch(&c, t, 0), -1) << "unbound: refused, the message stays queued";
    ASSERT_EQ(trans_bind_classes(t, a.reg), 0);
    EXPECT_EQ(trans_dispatch(&c, t, 0), tk::SESS_CREATE);
    EXPECT_EQ(trans_destroy_table(t), 0);

    // A failed re-binding keeps the blocks the table has.
    trans_class_cb *before = trans_get_class_cb(a.tbl, a.sess);
    {
        fail_alloc f(1);
        EXPECT_EQ(trans_bind_classes(a.tbl, a.reg), -1);
    }
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess), before);
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
}

TEST(TransFail, ObjectAllocationFailsAndTheMessageIsFreed) {
    tk::app a;
    orvex_test::log_capture log;
    a.send("t_open", tk::magic_of("t_open"), 0);
    {
        fail_alloc f(1);
        EXPECT_EQ(a.dispatch(), -3);
    }
    EXPECT_TRUE(log.has({"err: trans__create_obj(clscb[", "{sess}]) failed when calloc(" + std::to_string(failed_size) + ")."}));
    EXPECT_TRUE(log.has({"create trans-obj[sess] failed for msg[", "type[t_open]"}));
    EXPECT_TRUE(tk::calls.empty());
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 0u);
    EXPECT_EQ(a.floating(), 0u);
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 1u);
}

// The default class has no events: every message it holds is in the
// additional array, which grows at 0 and at 16 held. An object made for
// the message goes with it (its on_create never ran); one that held
// messages before keeps them all.
TEST(TransFail, GrowingTheAdditionalArrayFailsAndNothingPointsToTheMessage) {
    for (uint32_t held_before : {0u, 16u}) {
        SCOPED_TRACE(held_before);
        tk::app a;
        orvex_test::log_capture log;
        std::vector<void *> kept;
        trans_obj *o = nullptr;
        if (held_before > 0) {
            kept.push_back(a.send("t_orphan", tk::magic_of("t_orphan"), 0));
            ASSERT_EQ(a.dispatch(), tk::DEFAULT_ON_MSG);
            o = tk::calls.back().obj;
            while (kept.size() < held_before) {
                kept.push_back(a.send("t_data", tk::magic_of("t_data"), o->handle));
                ASSERT_EQ(a.dispatch(), tk::DEFAULT_ON_MSG);
            }
        }
        const size_t calls = tk::calls.size();
        void *lost = a.send(held_before ? "t_data" : "t_orphan", tk::magic_of(held_before ? "t_data" : "t_orphan"),
                            o ? o->handle : 0);
        {
            // A new object is allocated first, then the array.
            fail_alloc f(held_before ? 1 : 2);
            EXPECT_EQ(a.dispatch(), -5);
            EXPECT_EQ(failed_size, sizeof(void *) * (held_before + 16));
        }
        EXPECT_EQ(tk::calls.size(), calls) << "no handler ran";
        EXPECT_TRUE(log.has({"failed with trans[", "when malloc(" + std::to_string(failed_size) + ") addtional_msg[" +
                                                       std::to_string(held_before) + "]."}));
        if (!o) {
            EXPECT_EQ(trans_get_class_cb(a.tbl, a.dflt)->live, 0u) << "the object made for it went too";
        }
        EXPECT_EQ(a.floating(), held_before) << "the message was freed";
        if (o) {
            EXPECT_EQ(o->held, held_before);
            ASSERT_EQ(o->additional_count, held_before);
            EXPECT_EQ(std::vector<void *>(o->additional, o->additional + o->additional_count), kept);
            EXPECT_NE(o->msg, lost);
            EXPECT_EQ(o->msg, kept.back());
        }
        log.clear();
        trans_destroy_table(a.tbl);
        a.tbl = nullptr;
        mmq_info i = query(a.list);
        EXPECT_EQ(i.float_msg_counts, 0u);
        EXPECT_EQ(i.alloc, i.free) << "every message freed exactly once";
        EXPECT_FALSE(log.has({"mmq_free"}));
    }
}

// The object whose handle the new one would share a bucket with links to
// itself: the hash refuses the add, the new object and the message go.
TEST(TransFail, DamagedObjectsHashRefusesTheNewObject) {
    tk::app a;
    a.send("t_open", tk::magic_of("t_open"), 0);
    ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
    trans_obj *o = tk::calls.back().obj;
    trans_obj *saved = o->hash_link;
    o->hash_link = o;
    trans__set_handle_counter(a.tbl, o->handle + 1022); // the next handle lands in o's bucket
    orvex_test::log_capture log;
    a.send("t_open", tk::magic_of("t_open"), 0);
    EXPECT_EQ(a.dispatch(), -3);
    o->hash_link = saved;
    EXPECT_TRUE(log.has({"err: trans__create_obj(clscb[", "{sess}]) failed when hash_ex_add()."}));
    EXPECT_TRUE(log.has({"create trans-obj[sess] failed for msg["}));
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 1u);
    EXPECT_EQ(a.floating(), 1u) << "only the first object's message is left";
    EXPECT_EQ(tk::calls.size(), 1u);
}

// The tag word of the free block after the last message is damaged
// between two dispatches: with the check on, the next dispatch finds the
// buffer dirty before its handler, says so once, and turns the check off.
TEST(TransCheck, BufferDamagedBeforeTheHandlerIsReportedOnce) {
    tk::app a;
    a.send("t_open", tk::magic_of("t_open"), 0);
    a.send("t_open", tk::magic_of("t_open"), 0);
    auto *last = static_cast<unsigned char *>(a.send("t_open", tk::magic_of("t_open"), 0));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    // The queue record (36 bytes) and the block header (8) stand before a message.
    unsigned char *block = last - 36 - 8;
    uint32_t size_word;
    std::memcpy(&size_word, block, 4);
    unsigned char *tag = block + (size_word & ~7u) + 4;
    unsigned char saved[4];
    std::memcpy(saved, tag, 4);
    std::memset(tag, 0xa5, 4);
    ASSERT_NE(mmq_check(a.list, __FILE__, __LINE__), 0) << "the damage is seen";
    ASSERT_EQ(trans_ctl_table(a.tbl, "mmq.demage.check.full", "on"), 0);
    orvex_test::log_capture log;
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE) << "the handler still runs";
    EXPECT_TRUE(log.has({"message queue data be dirty before on-trans[sess], msg-def[", "{t_open:11110001}]."}));
    EXPECT_FALSE(log.has({"be dirty after"}));
    EXPECT_EQ(tk::calls.size(), 2u);
    log.clear();
    EXPECT_EQ(a.dispatch(), tk::SESS_CREATE);
    EXPECT_FALSE(log.has({"be dirty"})) << "the check turned itself off";
    std::memcpy(tag, saved, 4);
    EXPECT_EQ(mmq_check(a.list, __FILE__, __LINE__), 0);
}

} // namespace
