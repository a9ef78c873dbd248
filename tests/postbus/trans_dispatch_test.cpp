// Dispatch as one routing table: which handler a message reaches, what is
// refused, and that every message is held or freed exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "log_capture.h"
#include "msg_header.h"
#include "trans_kit.h"

namespace {

using orvex_test::log_capture;

enum target { OPEN, SESS_OBJ, DEFAULT_OBJ, BARE_OBJ, NO_OBJ };
enum tweak {
    NONE, VER1, BIG_END, SHORT_HEADER, HEADER_PAST_SIZE, SIZE_PAST_BLOCK, BAD_SLOT, WRONG_MAGIC, TO_NEGATIVE,
    TO_UNOPENED
};
// What the callback does with the message: leave it to the dispatcher, take it over, or report
// failure. NO_CB installs no callback at all.
enum transfer { NO_CB, CB_FREE, CB_TAKE, CB_FAIL };

struct row {
    const char *what;
    uint32_t comp_id;
    const char *type;
    target to;
    tweak tw;
    transfer cb;
    // Positive when a handler ran, since dispatch passes on its code. Otherwise -2 is a bad
    // header, -3 no object or action to deliver to, -4 a failed decode, and 0 a message treated as
    // a transfer.
    int32_t result;
    int handler; // 0: none ran
    // Null means the log text is not checked.
    const char *log;
    int new_objects;
};

const row rows[] = {
    {"create by class", 5, "t_open", OPEN, NONE, NO_CB, tk::SESS_CREATE, tk::SESS_CREATE, nullptr, 1},
    {"create by default class", 5, "t_orphan", OPEN, NONE, NO_CB, tk::DEFAULT_ON_MSG, tk::DEFAULT_ON_MSG, nullptr, 1},
    {"event handler", 5, "t_data", SESS_OBJ, NONE, NO_CB, tk::SESS_DATA, tk::SESS_DATA, nullptr, 0},
    {"on_default", 5, "t_duo", SESS_OBJ, NONE, NO_CB, tk::SESS_DEFAULT, tk::SESS_DEFAULT, nullptr, 0},
    {"default object takes all", 5, "t_data", DEFAULT_OBJ, NONE, NO_CB, tk::DEFAULT_ON_MSG, tk::DEFAULT_ON_MSG, nullptr, 0},
    {"unknown object", 5, "t_data", NO_OBJ, NONE, NO_CB, -3, 0, "unknwn trans-obj for msg[", 0},
    {"unknown on-action", 5, "t_data", BARE_OBJ, NONE, NO_CB, -3, 0, "unknown on-action for trans[", 0},
    {"ver 1", 5, "t_open", OPEN, VER1, NO_CB, -2, 0, "failed with invalid msg[", 0},
    {"big endian", 5, "t_open", OPEN, BIG_END, NO_CB, -2, 0, "failed with invalid msg[", 0},
    {"header below 48", 5, "t_open", OPEN, SHORT_HEADER, NO_CB, -2, 0, "failed with invalid msg[", 0},
    {"header past the size field", 5, "t_open", OPEN, HEADER_PAST_SIZE, NO_CB, -2, 0, "failed with invalid msg[", 0},
    {"size field past the block", 5, "t_open", OPEN, SIZE_PAST_BLOCK, NO_CB, -2, 0, "failed with invalid msg[", 0},
    {"decode failure", 5, "t_open", OPEN, BAD_SLOT, NO_CB, -4, 0, "with def[", 0},
    {"decode failure at an object", 5, "t_data", SESS_OBJ, BAD_SLOT, NO_CB, -4, 0, "with def[", 0},
    {"wrong magic", 5, "t_open", OPEN, WRONG_MAGIC, NO_CB, -4, 0, "with def[", 0},
    {"unknown type, default class", 5, "t_nodef", OPEN, NONE, NO_CB, -4, 0, "with def[(nil){:00000000}]", 0},
    {"transfer, not component 0", 5, "t_open", OPEN, TO_NEGATIVE, CB_FREE, 0, 0, "missing on_transfer call-back", 0},
    {"transfer without callback", 0, "t_open", OPEN, TO_UNOPENED, NO_CB, 0, 0, "missing on_transfer call-back", 0},
    {"transfer, callback leaves it", 0, "t_open", OPEN, TO_UNOPENED, CB_FREE, 0, 0, nullptr, 0},
    {"transfer, callback takes it", 0, "t_open", OPEN, TO_UNOPENED, CB_TAKE, 0, 0, nullptr, 0},
    {"transfer, callback fails", 0, "t_open", OPEN, TO_NEGATIVE, CB_FAIL, 0, 0, "failed with on_transfer msg[", 0},
};

transfer cb_mode;
void *taken;
int transfer_calls;
int on_transfer(trans_component *comp, void **msg) {
    transfer_calls++;
    EXPECT_EQ(std::string(comp->activity.text, comp->activity.len), "$on_transfer$");
    EXPECT_EQ(std::string(comp->type_name.text, comp->type_name.len), "t_open");
    if (cb_mode == CB_TAKE) {
        taken = *msg;
        *msg = nullptr;
    }
    return cb_mode == CB_FAIL ? 1 : 0;
}

// Adds up all four classes, so an object created in the wrong class still shows in the total.
uint32_t live(tk::app &a) {
    uint32_t n = 0;
    for (const kindreg *c : {a.sess, a.duo, a.bare, a.dflt}) n += trans_get_class_cb(a.tbl, c)->live;
    return n;
}

class Routing : public ::testing::TestWithParam<row> {};

TEST_P(Routing, HoldsOrFreesEveryMessageOnce) {
    const row &r = GetParam();
    tk::app a(r.comp_id);
    ASSERT_NE(a.comp.queue, nullptr);
    std::set<trans_obj *> objs;
    trans_obj *sess = nullptr, *dflt = nullptr, *bare = nullptr;
    if (r.comp_id != 0) {
        for (auto [type, slot] : {std::pair{"t_open", &sess}, {"t_orphan", &dflt}, {"t_close", &bare}}) {
            ASSERT_NE(a.send(type, tk::magic_of(type), 0), nullptr);
            ASSERT_GT(a.dispatch(), 100) << type;
            *slot = tk::calls.back().obj;
            objs.insert(*slot);
        }
        EXPECT_EQ(bare->clscb->cls, a.bare);
        EXPECT_EQ(dflt->clscb->cls, a.dflt);
    }
    cb_mode = r.cb;
    taken = nullptr;
    transfer_calls = 0;
    if (r.cb != NO_CB) trans_set_on_transfer(a.tbl, on_transfer);
    uint32_t to_handle = r.to == SESS_OBJ ? sess->handle : r.to == DEFAULT_OBJ ? dflt->handle
                       : r.to == BARE_OBJ ? bare->handle : r.to == NO_OBJ ? 7u : 0u;
    uint32_t queue = r.tw == TO_UNOPENED ? 3u : ~0u;
    uint32_t to = r.tw == TO_NEGATIVE ? 0x80000001u : ~0u;
    const uint32_t tick_before = mtime_tick();
    void *m = a.send(r.type, r.tw == WRONG_MAGIC ? 0xdeadu : tk::magic_of(r.type), to_handle, 7, queue, to);
    const uint32_t tick_after = mtime_tick();
    ASSERT_NE(m, nullptr);
    auto *h = static_cast<msg_header *>(m);
    uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    if (r.tw == VER1) h->form |= 1;
    if (r.tw == BIG_END) h->form |= MSG_FORM_BIG_ENDIAN;
    if (r.tw == SHORT_HEADER) h->form = 40;
    if (r.tw == HEADER_PAST_SIZE) h->size = hs - 4; // still 48 or more
    if (r.tw == SIZE_PAST_BLOCK) h->size += 8;      // the picked size is the block's
    if (r.tw == BAD_SLOT) { // a string the data does not hold
        char *slot = static_cast<char *>(m) + hs + 4;
        uint32_t counts = 5;
        uint64_t ptr = msg__header_data_addr(h) + 4096;
        std::memcpy(slot, &counts, 4);
        std::memcpy(slot + 4, &ptr, 8);
    }
    size_t calls_before = tk::calls.size();
    uint32_t live_before = live(a);
    log_capture log;
    EXPECT_EQ(a.dispatch(), r.result);
    if (r.log) { EXPECT_TRUE(log.has({r.log})) << r.log; }
    if (r.handler) {
        ASSERT_EQ(tk::calls.size(), calls_before + 1);
        EXPECT_EQ(tk::calls.back().which, r.handler);
        trans_obj *o = tk::calls.back().obj;
        EXPECT_EQ(o->msg, m);
        EXPECT_LE(o->save_tick - tick_before, tick_after - tick_before) << "the tick of the message's save";
        EXPECT_EQ(msg__header_data_addr(h), reinterpret_cast<uintptr_t>(m) + hs) << "the receiver's address";
        EXPECT_EQ(std::string(a.comp.type_name.text, a.comp.type_name.len), r.type);
        objs.insert(o);
    } else {
        EXPECT_EQ(tk::calls.size(), calls_before);
    }
    EXPECT_EQ(live(a), live_before + r.new_objects);
    EXPECT_EQ(transfer_calls, (r.cb != NO_CB && r.comp_id == 0) ? 1 : 0);
    if (transfer_calls) {
        // The message is gone or the callback's: the component keeps no pointer into it.
        const auto *name = reinterpret_cast<const unsigned char *>(a.comp.type_name.text);
        const auto *start = static_cast<const unsigned char *>(m);
        EXPECT_FALSE(name >= start && name < start + hs) << "type name points into the message";
        EXPECT_EQ(a.comp.type_name.len, 0u);
    }
    uint32_t held = 0;
    for (trans_obj *o : objs) held += o->held;
    EXPECT_EQ(a.floating(), held + (taken ? 1u : 0u)) << "held messages float, others are freed";
    if (taken) { EXPECT_EQ(mmq_free(a.list, taken), 0); }
    trans_destroy_table(a.tbl);
    a.tbl = nullptr;
    mmq_info info{};
    mmq_query(a.list, &info);
    EXPECT_EQ(info.float_msg_counts, 0u);
    EXPECT_EQ(info.free, info.alloc) << "each freed once";
    EXPECT_FALSE(log.has({"mmq_free("})) << "no message freed twice";
}

// Test names may not contain spaces or punctuation, so "create by class" becomes
// "create_by_class". Two row texts that differ just in such characters would clash.
INSTANTIATE_TEST_SUITE_P(Trans, Routing, ::testing::ValuesIn(rows), [](const auto &info) {
    std::string n;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // have.
    for (const char *p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(TransDispatch, RefusesNullsAndUnboundTables) {
    log_capture log;
    tk::app a;
    EXPECT_EQ(trans_dispatch(nullptr, a.tbl, 0), -1);
    EXPECT_EQ(trans_dispatch(&a.comp, nullptr, 0), -1);
    // This table was never bound to a registry, so it has no classes to route to and is refused
    // like a null one.
    trans_table *unbound = trans_create_table();
    EXPECT_EQ(trans_dispatch(&a.comp, unbound, 0), -1);
    EXPECT_TRUE(log.has({"err: trans_dispatch([", "{[test]tk:00000005}], tbl[(nil)], timeout[0]) invalid param."}));
    trans_destroy_table(unbound);
    EXPECT_EQ(a.dispatch(), 0) << "an empty queue";
    // The activity text still names the pick step, as there was no message to move on with.
    EXPECT_EQ(std::string(a.comp.activity.text, a.comp.activity.len), "$mmq_pick$");
}

TEST(TransDispatch, ClassRegisteredAfterBindingIsUnknown) {
    tk::app a;
    // Registering the class gives t_orphan a class of its own, but the table made its control
    // blocks at binding time and has none for it. Dispatch therefore refuses the message and does
    // not fall back to the default class.
    kindreg *late = kindreg_reg(a.reg, 4, "late", tk::defs[4], [](trans_obj *) { return 1; }, nullptr, 0);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(trans_get_class_cb(a.tbl, late), nullptr);
    log_capture log;
    ASSERT_NE(a.send("t_orphan", tk::magic_of("t_orphan"), 0), nullptr);
    EXPECT_EQ(a.dispatch(), -3);
    EXPECT_TRUE(log.has({"unknown trans-class for msg["}));
    // A refused message must not stay allocated, so dispatch has to free it on this path too.
    EXPECT_EQ(a.floating(), 0u);
}

} // namespace
