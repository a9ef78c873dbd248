// Held messages: the holding area, the additional array and its growth,
// release from every place, handlers destroying objects while they run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "msg_transaction.h"
#include "trans_kit.h"

namespace {

TEST(TransHold, ReleaseFromHoldingAreaAndAdditionalArray) {
    // The indexes point into the 17 addresses gathered below: 0 is the t_orphan that made the
    // object, 8 is the eighth t_data and 16 is the last one sent.
    for (size_t pick : {size_t{0}, size_t{8}, size_t{16}}) { // start, middle, end
        tk::app a;
        std::vector<void *> sent;
        sent.push_back(a.send("t_orphan", tk::magic_of("t_orphan"), 0));
        ASSERT_EQ(a.dispatch(), tk::DEFAULT_ON_MSG);
        trans_obj *o = tk::calls.back().obj;
        for (int i = 0; i < 16; i++) {
            sent.push_back(a.send("t_data", tk::magic_of("t_data"), o->handle));
            ASSERT_EQ(a.dispatch(), tk::DEFAULT_ON_MSG);
            // The creating t_orphan already takes one place, so the first t_data (i = 0) brings
            // the count to 2 and the last (i = 15) to 17.
            EXPECT_EQ(o->additional_count, static_cast<uint32_t>(i + 2));
        }
        ASSERT_EQ(o->held, 17u) << "the default class has no events: all in the additional array";
        EXPECT_EQ(a.floating(), 17u);
        ASSERT_EQ(trans_release_msg(o, sent[pick]), 0);
        std::vector<void *> left = sent;
        left.erase(left.begin() + static_cast<long>(pick));
        // Removing an entry must close the gap and keep the arrival order, so the array is
        // compared with the sent list minus that one address.
        EXPECT_EQ(std::vector<void *>(o->additional, o->additional + o->additional_count), left);
        EXPECT_EQ(o->held, 16u);
        EXPECT_EQ(trans_release_msg(o, sent[pick]), 0) << "not held: ignored";
        EXPECT_EQ(o->held, 16u);
        EXPECT_EQ(a.floating(), 16u);
    }
}

// With two events the object gets two holding places, so m1 and m2 fill them and m3 goes to the
// additional array. Releasing m1 shifts m2 into place 0, pulls m3 out of the array into place 1
// and leaves the array empty.
TEST(TransHold, HoldingAreaFirstThenTheArrayMovesUp) {
    tk::app a;
    void *m1 = a.send("t_duo", tk::magic_of("t_duo"), 0);
    ASSERT_EQ(a.dispatch(), tk::DUO_CREATE);
    trans_obj *o = tk::calls.back().obj;
    ASSERT_EQ(o->clscb->cls->events.count, 2u) << "its create event and t_data";
    void *m2 = a.send("t_data", tk::magic_of("t_data"), o->handle);
    ASSERT_EQ(a.dispatch(), tk::SESS_DATA);
    void *m3 = a.send("t_data", tk::magic_of("t_data"), o->handle);
    ASSERT_EQ(a.dispatch(), tk::SESS_DATA);
    EXPECT_EQ(o->holding[0], m1);
    EXPECT_EQ(o->holding[1], m2);
    ASSERT_EQ(o->additional_count, 1u);
    EXPECT_EQ(o->additional[0], m3);
    // msg is the message of the latest dispatch, wherever it is stored.
    EXPECT_EQ(o->msg, m3);
    ASSERT_EQ(trans_release_msg(o, m1), 0);
    EXPECT_EQ(o->holding[0], m2);
    EXPECT_EQ(o->holding[1], m3);
    EXPECT_EQ(o->additional_count, 0u);
    EXPECT_EQ(o->held, 2u);
    // m3 now sits in holding place 1, so this covers a release from the holding area when the
    // additional array has nothing to move up.
    ASSERT_EQ(trans_release_msg(o, m3), 0);
    EXPECT_EQ(o->holding[0], m2);
    EXPECT_EQ(o->held, 1u);
    EXPECT_EQ(a.floating(), 1u);
    orvex_test::log_capture log;
    EXPECT_EQ(trans_release_msg(nullptr, m2), -1);
    EXPECT_EQ(trans_release_msg(o, nullptr), -1);
    EXPECT_TRUE(log.has({"err: trans_dispatch([", "msg[(nil)", "invalid param."}));
}

TEST(TransHold, ObjectLayoutAndHandles) {
    tk::app a;
    a.send("t_open", tk::magic_of("t_open"), 0);
    ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
    trans_obj *o = tk::calls.back().obj;
    EXPECT_EQ(o->tag, TRANS_TAG);
    EXPECT_EQ(o->handle, 1u);
    // The peer values come from the sender fields that tk::app::send writes into each header: from
    // 9 and from_handle 77.
    EXPECT_EQ(o->peer_id, 9u);
    EXPECT_EQ(o->peer_handle, 77u);
    EXPECT_EQ(o->comp, &a.comp);
    EXPECT_EQ(o->delivered, 1u);
    // The holding area lies past the header, the user data and the second tag.
    char *base = reinterpret_cast<char *>(o);
    EXPECT_GE(reinterpret_cast<char *>(o->holding), base + sizeof(trans_obj) + 16 + 4);
    EXPECT_EQ(std::string(a.comp.activity.text, a.comp.activity.len), "sess");
    uint32_t n;
    std::memcpy(&n, a.comp.data8, 4);
    // data8 starts with the record's first field, and 7 is the value send uses for n when the
    // caller gives none.
    EXPECT_EQ(n, 7u);
}

TEST(TransHold, HandlesSkipZeroAndLiveOnesWhenTheCounterWraps) {
    tk::app a;
    trans__set_handle_counter(a.tbl, 0);
    a.send("t_open", tk::magic_of("t_open"), 0);
    ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
    EXPECT_EQ(tk::calls.back().obj->handle, 1u);
    // The counter holds the last handle given out. From 0xFFFFFFFE the next is 0xFFFFFFFF, then
    // the count wraps: 0 is passed over, 1 still belongs to the first object, so 2 and 3 follow.
    trans__set_handle_counter(a.tbl, 0xFFFFFFFEu);
    std::vector<uint32_t> h;
    for (int i = 0; i < 3; i++) {
        a.send("t_open", tk::magic_of("t_open"), 0);
        ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
        h.push_back(tk::calls.back().obj->handle);
    }
    EXPECT_EQ(h, (std::vector<uint32_t>{0xFFFFFFFFu, 2u, 3u})) << "0 and the live 1 skipped";
}

// Handlers that destroy objects while the table runs them.
TEST(TransHold, HandlersDestroyThemselvesAndOthers) {
    tk::app a;
    std::vector<trans_obj *> o;
    for (int i = 0; i < 3; i++) {
        a.send("t_open", tk::magic_of("t_open"), 0);
        ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
        o.push_back(tk::calls.back().obj);
    }
    // The handle is copied while o[0] exists, because it is used again after that object has been
    // destroyed.
    uint32_t h0 = o[0]->handle, h2 = o[2]->handle;
    // o[0]'s data handler destroys o[1] and then itself.
    tk::action = [&](int which, trans_obj *obj) {
        // on_destroy reaches this action too, with which set to -1, so the nested destroys pass by
        // this branch and do not start further ones.
        if (which == tk::SESS_DATA) {
            EXPECT_EQ(trans_destroy_obj(o[1], 4), 0);
            EXPECT_EQ(trans_destroy_obj(obj, 3), 0);
        }
        return which;
    };
    a.send("t_data", tk::magic_of("t_data"), h0);
    // The handler's result still comes back from the dispatch although its object was destroyed
    // during the call.
    EXPECT_EQ(a.dispatch(), tk::SESS_DATA);
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->live, 1u);
    // Both destroys gave a nonzero reason (4 and 3), so both are counted here; o[2] is the one
    // left alive.
    EXPECT_EQ(trans_get_class_cb(a.tbl, a.sess)->released_nonzero, 2u);
    a.send("t_data", tk::magic_of("t_data"), h0);
    EXPECT_EQ(a.dispatch(), -3) << "the destroyed object is gone";
    // on_destroy tries to destroy its own object again: refused, no double free.
    orvex_test::log_capture log;
    tk::action = [&](int which, trans_obj *obj) {
        if (which == -1) { EXPECT_EQ(trans_destroy_obj(obj, 9), -1); }
        return 0;
    };
    EXPECT_EQ(trans_destroy_obj(o[2], 0), 0);
    EXPECT_TRUE(log.has({"trans_destroy_obj(trans[", "invalid param."}));
    (void)h2;
    // Nothing may float at the end: neither messages the three objects held nor the one that found
    // no object.
    EXPECT_EQ(a.floating(), 0u);
}

TEST(TransHold, TableDestructionSurvivesHandlersDestroyingOthers) {
    tk::app a;
    std::vector<trans_obj *> o;
    for (int i = 0; i < 4; i++) {
        a.send("t_open", tk::magic_of("t_open"), 0);
        ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
        o.push_back(tk::calls.back().obj);
    }
    int destroys = 0;
    tk::action = [&](int which, trans_obj *obj) {
        if (which != -1) return which;
        // Counting comes before the nested destroy, so the on_destroy it triggers sees 2 and does
        // not destroy a further object. The nested call passes reason -1 as well, which keeps the
        // check below valid for it.
        destroys++;
        EXPECT_EQ(obj->reason, -1);
        // The first one destroyed takes another one with it.
        if (destroys == 1) { EXPECT_EQ(trans_destroy_obj(obj == o[3] ? o[0] : o[3], -1), 0); }
        return 0;
    };
    EXPECT_EQ(trans_destroy_table(a.tbl), 0);
    // The destructor of app passes tbl to trans_destroy_table again, so the pointer to the
    // destroyed table must not stay in place.
    a.tbl = nullptr;
    // Four objects give exactly four calls: the one taken along by the first must not be visited
    // again by the table's own walk.
    EXPECT_EQ(destroys, 4);
    EXPECT_EQ(a.floating(), 0u);
}

} // namespace
