// Run-time tables: the event hash, registration and its refusals, the
// lookups' decision table, table checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reg_kit.h"

using kr_test::failing_alloc;
using kr_test::listing;

namespace {

// Builds a lookup key, not an event of a table. Only the class and the name are set, since hash
// and comparison are called on nothing else here. The key borrows the bytes of name, so the string
// must outlive it; the casts only fit the const inputs to the struct's plain pointers.
kindreg_event key_event(const kindreg *cls, const std::string &name) {
    kindreg_event e{};
    e.link.cls = const_cast<kindreg *>(cls);
    e.name.len = static_cast<uint32_t>(name.size());
    e.name.data = const_cast<char *>(name.data());
    return e;
}

TEST(EventHash, Vectors) {
    // Values worked out by hand from the definition of the hash.
    struct row {
        uint32_t index;
        std::string name;
        // The class index seeds the hash. A last odd byte gives byte + seed * 8193, so index 1
        // with "a" is 97 + 8193 = 8290. Two bytes form a little-endian half word: "ab" with seed 0
        // is 97 + 98 * 256 = 25185.
        uint32_t value;
    } rows[] = {
        {0, "a", 97},
        {0, "ab", 25185},
        {1, "a", 8290},
        {0, "abcde", 3501163206u},
        {3, "ping", 1735264627u},
        {2, "cam_frame", 2268353584u},
        {5, "\xff\xfe\x80", 199286660u},
    };
    for (const row &r : rows) {
        kindreg cls{};
        cls.link.index = r.index;
        // Index 0 goes in as a null class, the form a create event has, so these rows also hold
        // the hash to treating a missing class as index 0.
        kindreg_event e = key_event(r.index ? &cls : nullptr, r.name);
        EXPECT_EQ(kindreg_event_hash_get_value(&e), r.value) << r.index << " " << r.name;
    }
}

// The hash spelled out byte by byte: whole little-endian words, then a
// 16-bit remainder, then a last byte.
uint32_t reference_hash(uint32_t a, const std::string &s) {
    // i stays at the first byte not yet mixed in. For a 7-byte name it goes 0, 4, 6: one word, one
    // half word, then the last byte.
    size_t i = 0;
    // The step through unsigned char matters for names with bytes above 0x7f: where char is
    // signed, 0xff would otherwise widen to 0xffffffff and spoil the sum.
    auto byte = [&s](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    for (; i + 4 <= s.size(); i += 4) {
        uint32_t w = byte(i) + byte(i + 1) * 0x100u + byte(i + 2) * 0x10000u + byte(i + 3) * 0x1000000u;
        // Unsigned arithmetic wraps modulo 2^32, which the definition relies on; with a signed
        // type the overflow would be undefined.
        a = a + (w ^ (a << 13));
    }
    if (s.size() % 4 >= 2) {
        a = a + ((byte(i) + byte(i + 1) * 0x100u) ^ (a << 13));
        i += 2;
    }
    // The last byte is added, not xored like the wider pieces: a * 8193 is a + (a << 13). Even
    // lengths have no such byte and return the state as it is.
    return s.size() % 2 ? byte(i) + a * 8193u : a;
}

TEST(EventHash, NamesOfEveryLengthToNine) {
    // Nine bytes, so that substr can cut each length up to nine. The literal is split after \xff
    // because a hex escape takes all hex digits that follow, and would swallow "a9". The bytes
    // above 0x7f show up sign extension.
    const std::string letters = "q\xe7Z_0\xff" "a9\x80";
    for (uint32_t index : {0u, 1u, 7u, 0x12345u}) {
        kindreg cls{};
        cls.link.index = index;
        // Lengths 1 to 9 meet zero, one and two whole words, and each remainder of 0 to 3 bytes at
        // least twice.
        for (size_t n = 1; n <= 9; ++n) {
            std::string name = letters.substr(0, n);
            kindreg_event e = key_event(index ? &cls : nullptr, name);
            EXPECT_EQ(kindreg_event_hash_get_value(&e), reference_hash(index, name)) << index << " " << n;
        }
    }
}

// The result says equal or different, not which comes first: "ping" against the shorter "pin"
// gives -1, and so does "ping" against the later "pong". Code that sorted by it would go wrong.
TEST(EventHash, Compare) {
    kindreg one{}, two{}, also_one{};
    one.link.index = 1;
    two.link.index = 2;
    also_one.link.index = 1;
    struct row {
        const kindreg *a_cls;
        std::string a;
        const kindreg *b_cls;
        std::string b;
        int32_t result;
    } rows[] = {
        {&one, "ping", &also_one, "ping", 0},  // the index counts, not the object
        {nullptr, "ping", nullptr, "ping", 0}, // create events
        {&one, "ping", &two, "ping", -1},
        {nullptr, "ping", &one, "ping", -1},
        {&one, "ping", &one, "pin", -1},
        {&one, "ping", &one, "pong", -1},
    };
    for (const row &r : rows) {
        kindreg_event a = key_event(r.a_cls, r.a), b = key_event(r.b_cls, r.b);
        EXPECT_EQ(kindreg_event_hash_comp(&a, &b), r.result) << r.a << " " << r.b;
    }
}

// Each test gets a table of its own, so a test may register more on it without touching the
// others. TearDown also checks that the table can still be destroyed after what the test did.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        tbl = kr_test::build_rec_runtime();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use tbl
        // without checking it again.
        ASSERT_NE(tbl, nullptr);
        // The lookup hands out const classes, while registration changes the class it is given;
        // the casts take place once here instead of in the tests.
        camera = const_cast<kindreg *>(find("camera"));
        probe = const_cast<kindreg *>(find("probe"));
    }
    void TearDown() override { EXPECT_EQ(kindreg_table_destroy(tbl), 0); }
    // Walks the class list by its count and does not look for a null end. An unknown name gives
    // null.
    const kindreg *find(const std::string &name) const {
        const kindreg *c = tbl->classes.list;
        for (uint32_t i = 0; i < tbl->classes.count; ++i, c = c->link.next)
            if (kr_test::str(c->name) == name) return c;
        return nullptr;
    }
    kindreg_table *tbl = nullptr;
    kindreg *camera = nullptr;
    kindreg *probe = nullptr;
};

TEST_F(Registry, BuildsTheListsAndIndexes) {
    EXPECT_EQ(tbl->classes.count, 4u);
    EXPECT_EQ(tbl->type_defs.count, 7u);
    EXPECT_EQ(kr_test::str(tbl->classes.default_class->name), "rec_default");
    // Indexes start at 1 in order of registration. That leaves 0 to keys without a class, so a
    // create event and an ordinary event for the same type get different keys.
    EXPECT_EQ(tbl->classes.default_class->link.index, 1u);
    EXPECT_EQ(camera->link.index, 2u);
    EXPECT_EQ(probe->link.index, 4u);
    // The create event is the first of the class's events, with no class.
    ASSERT_EQ(camera->events.count, 3u);
    EXPECT_EQ(camera->events.list->link.cls, nullptr);
    // A create event holds its class where an ordinary event holds its handler. That is how a
    // lookup without a class gets from a message type to the class to create.
    EXPECT_EQ(camera->events.list->handler, camera);
    EXPECT_EQ(camera->events.list->link.next->link.cls, camera);
    // Four classes give only three create events, because rec_default has no create def.
    EXPECT_EQ(tbl->events_hash->head->count, 7u); // 3 create + 4 ordinary
    EXPECT_EQ(kindreg_table_check_ex(tbl, sizeof(kindreg_table), sizeof(kindreg)), 0);
    const kindreg_type_def *e = kindreg_get_type_def(tbl, 4, "pingpong"); // only the first 4 bytes count
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->def, &pack_type_ping);
    // A prefix of a known name is not a match: the length is part of the key. A length of 0 finds
    // nothing, whatever the pointer holds.
    EXPECT_EQ(kindreg_get_type_def(tbl, 3, "pin"), nullptr);
    EXPECT_EQ(kindreg_get_type_def(tbl, 0, "ping"), nullptr);
}

// The rows run one after another on the same table, so each relies on the one before having left
// nothing behind. A new row must refuse without a trace, or it will also upset the rows after it.
TEST_F(Registry, RefusalsLeaveTheTableUnchanged) {
    struct row {
        // Names the row in failure messages.
        const char *what;
        // Makes the call and tells whether it failed in the expected way: a null class, or the
        // exact error code.
        std::function<bool(kindreg_table *, kindreg *, kindreg *)> refused;
        // Fragments expected in the log for this refusal.
        std::vector<std::string> line;
    };
    // Fills in the arguments the rows do not vary, with a valid on_destroy, so that a refusal
    // comes from the argument the row spoils. Its result is the new class, or null.
    auto reg = [](kindreg_table *t, const char *name, const pack_def *def, kindreg_on_event on_create) {
        return kindreg_reg(t, static_cast<uint32_t>(std::strlen(name)), name, def, on_create, &camera_on_destroy, 8);
    };
    const row rows[] = {
        {"class without table", [&](kindreg_table *, kindreg *, kindreg *) { return !reg(nullptr, "x", &pack_type_status, &camera_on_cam_open); }, {"kindreg_reg(", "invalid param."}},
        {"class without name", [&](kindreg_table *t, kindreg *, kindreg *) { return !kindreg_reg(t, 0, "x", &pack_type_status, &camera_on_cam_open, nullptr, 0); }, {"invalid param."}},
        {"class without on_create", [&](kindreg_table *t, kindreg *, kindreg *) { return !reg(t, "x", &pack_type_status, nullptr); }, {"invalid param."}},
        {"class of a def without name", [&](kindreg_table *t, kindreg *, kindreg *) {
             // Static because a table stores the address of a def and not a copy; it would stay
             // valid even if the call wrongly accepted it.
             static const pack_def nameless = PACK_BASIC_INIT("", PACK_KIND_uint32, 4, 0);
             return !reg(t, "x", &nameless, &camera_on_cam_open); }, {"invalid param."}},
        {"no create def, plain name", [&](kindreg_table *t, kindreg *, kindreg *) { return !reg(t, "status", nullptr, &camera_on_cam_open); }, {"missing def-type?", "name like[xxx_default]"}},
        {"second default class", [&](kindreg_table *t, kindreg *, kindreg *) { return !reg(t, "other_default", nullptr, &camera_on_cam_open); }, {"already exist a default class[rec_default]."}},
        {"create type of another class", [&](kindreg_table *t, kindreg *, kindreg *) { return !reg(t, "probe2", &pack_type_ping, &probe_on_ping); }, {"kindreg__reg_event(base_class[", "{probe2}]", "event exist."}},
        {"class allocation", [&](kindreg_table *t, kindreg *, kindreg *) { failing_alloc f(1); return !reg(t, "x", &pack_type_status, &camera_on_cam_open); }, {"failed when malloc(", ") trans-class."}},
        {"create event allocation", [&](kindreg_table *t, kindreg *, kindreg *) { failing_alloc f(2); return !reg(t, "x", &pack_type_status, &camera_on_cam_open); }, {"failed when trans__reg_event() create message."}},
        {"event of no class", [&](kindreg_table *, kindreg *, kindreg *) { return kindreg_reg_event(nullptr, &pack_type_status, &camera_on_cam_frame) == -1; }, {"trans_reg_event(cls[", "invalid param."}},
        {"event without handler", [&](kindreg_table *, kindreg *cam, kindreg *) { return kindreg_reg_event(cam, &pack_type_status, nullptr) == -1; }, {"invalid param."}},
        {"event of a class without on_destroy", [&](kindreg_table *, kindreg *, kindreg *pr) { return kindreg_reg_event(pr, &pack_type_status, &probe_on_ping) == -6; }, {"failed without on_destroy."}},
        {"same event twice", [&](kindreg_table *, kindreg *cam, kindreg *) { return kindreg_reg_event(cam, &pack_type_cam_frame, &camera_on_cam_close) == -4; }, {"event exist."}},
        {"event allocation", [&](kindreg_table *, kindreg *cam, kindreg *) { failing_alloc f(1); return kindreg_reg_event(cam, &pack_type_status, &camera_on_cam_frame) == -3; }, {"failed when malloc(", ") event."}},
        {"events hash refusing", [&](kindreg_table *t, kindreg *cam, kindreg *) {
             // A hash that no longer takes additions (as a constant one).
             uint32_t flags = t->events_hash->flags;
             // The event has already been allocated when the hash refuses it, so the call must
             // take it back. The flags are put back before the return, because the later rows and
             // TearDown use the same table.
             t->events_hash->flags = 0;
             int32_t r = kindreg_reg_event(cam, &pack_type_status, &camera_on_cam_frame);
             t->events_hash->flags = flags;
             return r == -5; }, {"failed when hash_ex_add()."}},
        {"types without defs", [&](kindreg_table *t, kindreg *, kindreg *) { return kindreg_reg_types(t, 3, nullptr) == -1; }, {"kindreg_table(tbl[", "invalid param."}},
        {"types, count 0", [&](kindreg_table *t, kindreg *, kindreg *) { const pack_def *d = &pack_type_status; return kindreg_reg_types(t, 0, &d) == -1; }, {"invalid param."}},
        {"types with a null def", [&](kindreg_table *t, kindreg *, kindreg *) {
             static const pack_def fresh = PACK_BASIC_INIT("fresh", PACK_KIND_uint32, 4, 0);
             // The good def stands first on purpose: an unchanged listing then shows that nothing
             // of the batch is entered when a later element is null.
             const pack_def *d[] = {&fresh, nullptr};
             return kindreg_reg_types(t, 2, d) == -1; }, {"invalid param."}},
    };
    for (const row &r : rows) {
        // The listing is taken anew for each row, and the log capture too, so that a line written
        // by an earlier row cannot satisfy this one. The refused allocations end inside the row's
        // lambda, before the table is listed again.
        std::string before = listing(tbl);
        orvex_test::log_capture log;
        EXPECT_TRUE(r.refused(tbl, camera, probe)) << r.what;
        EXPECT_EQ(listing(tbl), before) << r.what;
        EXPECT_TRUE(kr_test::has_line(log, r.line)) << r.what << ": " << (log.count() ? log.lines()[0] : "no line");
    }
}

TEST_F(Registry, OnDefaultOnce) {
    // A null def means the class's on_default and not an event. There is one slot for it, so the
    // second call gets -7 and does not replace the first handler.
    EXPECT_EQ(kindreg_reg_event(camera, nullptr, &camera_on_cam_close), 0);
    EXPECT_EQ(camera->on_default, &camera_on_cam_close);
    std::string before = listing(tbl);
    orvex_test::log_capture log;
    EXPECT_EQ(kindreg_reg_event(camera, nullptr, &camera_on_cam_frame), -7);
    EXPECT_TRUE(log.has({"on_default already exist."}));
    EXPECT_EQ(listing(tbl), before);
}

TEST_F(Registry, OneTypeForTwoClasses) {
    // storage handles ping as an event, probe is created by it: two keys.
    const kindreg *storage = find("storage");
    kindreg_ctx ctx{};
    // Creation is enabled in both calls, so the class argument alone decides: storage finds its
    // own event, null finds the create event and through it probe.
    ASSERT_EQ(kindreg_get_event(tbl, storage, 4, "ping", 1, &ctx), 0);
    EXPECT_EQ(ctx.handler, &storage_on_ping);
    ASSERT_EQ(kindreg_get_event(tbl, nullptr, 4, "ping", 1, &ctx), 0);
    EXPECT_EQ(ctx.cls, probe);
    // The same ordinary event for a second class is accepted too.
    EXPECT_EQ(kindreg_reg_event(camera, &pack_type_store_ack, &camera_on_cam_frame), 0);
    // camera already has cam_frame, and storage may have it as well, because the class index is
    // part of the event's key. Only a repeat within one class is refused.
    EXPECT_EQ(kindreg_reg_event(const_cast<kindreg *>(storage), &pack_type_cam_frame, &storage_on_store_ack), 0);
}

TEST(DefaultClass, NameRules) {
    // Without a create def: longer than 9 characters and ending "_default".
    struct row {
        // "ab_default" has 10 characters and passes; "a_default" has 9 and fails on length alone.
        // "abcdefault" is long enough but its last 8 characters are "cdefault", without the
        // underscore.
        const char *name;
        bool accepted;
    } rows[] = {
        {"ab_default", true},  {"a_default", false},   {"_default", false},
        {"abcdefault", false}, {"ab_defaultx", false}, {"camera_default", true},
    };
    for (const row &r : rows) {
        // A new table for each row, since a table takes one default class: after "ab_default" the
        // name "camera_default" would be refused for that reason and not for its name.
        kindreg_table *t = kindreg_table_create();
        ASSERT_NE(t, nullptr);
        std::string before = listing(t);
        orvex_test::log_capture log;
        kindreg *c = kindreg_reg(t, static_cast<uint32_t>(std::strlen(r.name)), r.name, nullptr, &rec_default_on_msg,
                                 nullptr, 0);
        EXPECT_EQ(c != nullptr, r.accepted) << r.name;
        if (c) {
            EXPECT_EQ(t->classes.default_class, c);
            // Without a create def there is no create event; the class is reached through
            // default_class instead.
            EXPECT_EQ(c->events.count, 0u);
        } else {
            EXPECT_EQ(listing(t), before) << r.name;
            EXPECT_TRUE(log.has({"missing def-type?"})) << r.name;
        }
        EXPECT_EQ(kindreg_table_destroy(t), 0);
    }
}

TEST(RegTypes, DuplicatesAndFailedAllocations) {
    kindreg_table *t = kindreg_table_create();
    ASSERT_NE(t, nullptr);
    const pack_def *defs[] = {&pack_type_ping, &pack_type_status, &pack_type_ping, &pack_type_cam_open};
    {
        orvex_test::log_capture log;
        // A duplicate is logged and passed over, and the call still returns 0. Of the four defs,
        // the second ping is dropped and three are entered.
        EXPECT_EQ(kindreg_reg_types(t, 4, defs), 0);
        EXPECT_TRUE(log.has({"failed when hash_ex_add() at def[", "{ping:11000006}]"}));
    }
    EXPECT_EQ(t->type_defs.count, 3u);
    const pack_def *more[] = {&pack_type_cam_frame, &pack_type_cam_close, &pack_type_store_req};
    {
        orvex_test::log_capture log;
        // Refuses the second allocation only, the one for cam_close. The call goes on to store_req
        // and reports -2 at the end, so a caller that gets -2 has a partly entered batch: 3 + 2 =
        // 5 types.
        failing_alloc f(2);
        EXPECT_EQ(kindreg_reg_types(t, 3, more), -2);
        EXPECT_TRUE(log.has({"failed when malloc() at def[", "{cam_close:11000003}]"}));
    }
    // The defs around the failed one are entered, in order.
    EXPECT_EQ(t->type_defs.count, 5u);
    EXPECT_NE(kindreg_get_type_def(t, 9, "cam_frame"), nullptr);
    EXPECT_EQ(kindreg_get_type_def(t, 9, "cam_close"), nullptr);
    // The list is circular: prev of its first element is the last one entered.
    EXPECT_EQ(t->type_defs.list->prev->def, &pack_type_store_req);
    EXPECT_EQ(kindreg_table_destroy(t), 0);
}

// kindreg_get_event over every combination of: class given (alpha, with an
// event for t_event; beta, with none) or null; enable_create; the type (a
// create type, an event type, a type nobody handles); a default class;
// alpha's on_default. -1 in a column: any value.
struct decision {
    const char *cls;       // "alpha", "beta" or null
    int enable;            // 0, 1 or -1
    const char *type;
    // Whether the table has the class xx_default.
    int with_default;      // 0, 1 or -1
    int with_on_default;   // 0, 1 or -1
    int32_t result;
    // "untouched" is a marker and no class: the call must then leave ctx as it was. Null means
    // that ctx.cls is set to null.
    const char *ctx_cls;   // expected ctx.cls: class name, or null
    kindreg_on_event handler;
    // 1 where the caller has to create an object of ctx.cls, 0 where the handler is for an
    // existing object or there is no answer.
    uintptr_t create;
};

// The handlers are compared by address and not called here. Their different return values keep the
// bodies distinct, so a linker that merges identical functions cannot give two of them one
// address.
int h_alpha_create(trans_obj *) { return 1; }
int h_alpha_destroy(trans_obj *) { return 2; }
int h_alpha_event(trans_obj *) { return 3; }
int h_alpha_default(trans_obj *) { return 4; }
int h_beta_create(trans_obj *) { return 5; }
int h_default_create(trans_obj *) { return 6; }

PACK_RECORD_STATIC_AS(t_create, "t_create", 1, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(t_event, "t_event", 2, 4, PACK_FIELD(v, uint32, 0, ""));
// Entered as a type but used by no class and no event, which sets it apart from "t_unknown", a
// name that is not entered at all and gives -10.
PACK_RECORD_STATIC_AS(t_other, "t_other", 3, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(t_beta, "t_beta", 4, 4, PACK_FIELD(v, uint32, 0, ""));

// A -1 column is run with both values, so the first row stands for 2 * 2 * 2 = 8 runs. Those
// include alpha with an on_default, which shows that a class's own event goes before it. For a
// given class neither enable nor the default class changes the answer.
const decision k_decisions[] = {
    // an object's class: its event, else its on_default, else -12
    {"alpha", -1, "t_event", -1, -1, 0, "alpha", &h_alpha_event, 0},
    {"alpha", -1, "t_create", -1, 1, 0, "alpha", &h_alpha_default, 0},
    {"alpha", -1, "t_create", -1, 0, -12, "alpha", nullptr, 0},
    {"alpha", -1, "t_other", -1, 1, 0, "alpha", &h_alpha_default, 0},
    {"alpha", -1, "t_other", -1, 0, -12, "alpha", nullptr, 0},
    {"beta", -1, "t_event", -1, -1, -12, "beta", nullptr, 0}, // alpha's event is not beta's
    // no class, creation refused: -12 for a create type, else -11
    {nullptr, 0, "t_create", -1, -1, -12, nullptr, nullptr, 0},
    {nullptr, 0, "t_other", -1, -1, -11, nullptr, nullptr, 0},
    {nullptr, 0, "t_event", -1, -1, -11, nullptr, nullptr, 0},
    // no class, creation allowed: the create type's class, else the default
    {nullptr, 1, "t_create", -1, -1, 0, "alpha", &h_alpha_create, 1},
    {nullptr, 1, "t_beta", -1, -1, 0, "beta", &h_beta_create, 1},
    {nullptr, 1, "t_other", 1, -1, 0, "xx_default", &h_default_create, 1},
    {nullptr, 1, "t_event", 1, -1, 0, "xx_default", &h_default_create, 1},
    {nullptr, 1, "t_other", 0, -1, -11, nullptr, nullptr, 0},
    {nullptr, 1, "t_event", 0, -1, -11, nullptr, nullptr, 0},
    // an unknown type, whatever else: -10, ctx untouched
    {"alpha", -1, "t_unknown", -1, -1, -10, "untouched", nullptr, 0},
    {nullptr, -1, "t_unknown", -1, -1, -10, "untouched", nullptr, 0},
};

// One table set up for one combination of the two table-side columns. It owns the table, so
// copying is deleted: two destructors would destroy the same table. The class pointers belong to
// the table and end with it.
struct decision_table {
    decision_table(bool with_default, bool with_on_default) {
        t = kindreg_table_create();
        const pack_def *types[] = {&t_create, &t_event, &t_other, &t_beta};
        // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function, which
        // a constructor cannot do. The test checks the pointers itself before using them.
        EXPECT_EQ(kindreg_reg_types(t, 4, types), 0);
        // An on_destroy is needed here: without one, registering alpha's event below would be
        // refused with -6. Its own identity does not matter, so beta shares it.
        alpha = kindreg_reg(t, 5, "alpha", &t_create, &h_alpha_create, &h_alpha_destroy, 0);
        beta = kindreg_reg(t, 4, "beta", &t_beta, &h_beta_create, &h_alpha_destroy, 0);
        EXPECT_EQ(kindreg_reg_event(alpha, &t_event, &h_alpha_event), 0);
        if (with_on_default) {
            EXPECT_EQ(kindreg_reg_event(alpha, nullptr, &h_alpha_default), 0);
        }
        if (with_default) dflt = kindreg_reg(t, 10, "xx_default", nullptr, &h_default_create, nullptr, 0);
    }
    ~decision_table() { kindreg_table_destroy(t); }
    decision_table(const decision_table &) = delete;
    decision_table &operator=(const decision_table &) = delete;
    // Turns a name from the decision rows into this table's class. Null stays null, and
    // "xx_default" is null too when the table was made without a default class.
    const kindreg *named(const char *n) const {
        if (!n) return nullptr;
        std::string s(n);
        return s == "alpha" ? alpha : s == "beta" ? beta : s == "xx_default" ? dflt : nullptr;
    }
    kindreg_table *t;
    kindreg *alpha = nullptr, *beta = nullptr, *dflt = nullptr;
};

TEST(GetEvent, DecisionTable) {
    orvex_test::log_capture quiet; // the -10 rows log their line
    int rows_run = 0;
    for (const decision &d : k_decisions) {
        for (int dflt = 0; dflt < 2; ++dflt) {
            if (d.with_default >= 0 && d.with_default != dflt) continue;
            for (int ondef = 0; ondef < 2; ++ondef) {
                if (d.with_on_default >= 0 && d.with_on_default != ondef) continue;
                // Built anew for each pair of table settings, as an on_default or a default class
                // cannot be registered a second time. The enable loop can share it, since lookups
                // take the table as const.
                decision_table dt(dflt, ondef);
                ASSERT_TRUE(dt.alpha && dt.beta && (!dflt || dt.dflt));
                for (int enable = 0; enable < 2; ++enable) {
                    if (d.enable >= 0 && d.enable != enable) continue;
                    std::string where = std::string(d.cls ? d.cls : "null") + " " + d.type + " enable=" +
                                        std::to_string(enable) + " default=" + std::to_string(dflt) +
                                        " on_default=" + std::to_string(ondef);
                    const kindreg sentinel{};
                    // Filled with values that no expected answer contains together: a class
                    // outside the table and create 77. A field the call fails to write, or writes
                    // on -10, therefore shows.
                    kindreg_ctx ctx{&sentinel, &t_beta, &h_beta_create, 77};
                    int32_t r = kindreg_get_event(dt.t, dt.named(d.cls), static_cast<uint32_t>(std::strlen(d.type)),
                                                  d.type, enable, &ctx);
                    EXPECT_EQ(r, d.result) << where;
                    ++rows_run;
                    if (d.ctx_cls && std::string(d.ctx_cls) == "untouched") {
                        EXPECT_EQ(ctx.cls, &sentinel) << where;
                        EXPECT_EQ(ctx.create, 77u) << where;
                        continue;
                    }
                    const pack_def *def = nullptr;
                    // The def is expected in ctx for -11 and -12 as well as for success: the type
                    // was recognised, only nobody takes it.
                    for (const pack_def *p : {&t_create, &t_event, &t_other, &t_beta})
                        if (std::string(p->name.data) == d.type) def = p;
                    EXPECT_EQ(ctx.cls, dt.named(d.ctx_cls)) << where;
                    EXPECT_EQ(ctx.def, def) << where;
                    EXPECT_EQ(ctx.handler, d.handler) << where;
                    EXPECT_EQ(ctx.create, d.create) << where;
                }
            }
        }
    }
    // Guards the filters above: if they skipped each combination, the test would otherwise pass
    // without a single lookup.
    EXPECT_GT(rows_run, 0);
}

TEST(GetEvent, RefusesBadArguments) {
    // With a default class and creation enabled, "t_event" without a class would be answered with
    // 0. So each -1 below comes from the argument the row spoils.
    decision_table dt(true, false);
    decision_table other(true, false);
    kindreg_ctx ctx{};
    // A full copy of alpha with only its tag wiped, so the tag is all that can give it away. In
    // the same way the table copy below differs from a good one in class_size alone.
    kindreg untagged = *dt.alpha;
    std::memset(untagged.tag, 0, sizeof untagged.tag);
    kindreg_table broken = *dt.t;
    broken.class_size = 1;
    struct row {
        const char *what;
        const kindreg_table *t;
        const kindreg *cls;
        uint32_t len;
        const char *type;
        kindreg_ctx *ctx;
    } rows[] = {
        {"null table", nullptr, nullptr, 7, "t_event", &ctx},
        {"table of other sizes", &broken, nullptr, 7, "t_event", &ctx},
        {"empty type", dt.t, nullptr, 0, "t_event", &ctx},
        {"null type", dt.t, nullptr, 7, nullptr, &ctx},
        {"null ctx", dt.t, nullptr, 7, "t_event", nullptr},
        {"class of another table", dt.t, other.alpha, 7, "t_event", &ctx},
        {"not a class", dt.t, &untagged, 7, "t_event", &ctx},
    };
    for (const row &r : rows) {
        orvex_test::log_capture log;
        EXPECT_EQ(kindreg_get_event(r.t, r.cls, r.len, r.type, 1, r.ctx), -1) << r.what;
        EXPECT_TRUE(log.has({"trans_reg_event(tbl[", "invalid param."})) << r.what;
    }
    orvex_test::log_capture log;
    // Well-formed arguments with an unknown type give -10 and not -1: three bytes of "t_event" are
    // a name of their own.
    EXPECT_EQ(kindreg_get_event(dt.t, nullptr, 3, "t_e", 1, &ctx), -10);
    EXPECT_TRUE(log.has({"trans_reg_event(tbl[", "type_len[3]", "unknown type."}));
    // Cleared so that the count below covers the next lookup only.
    log.clear();
    EXPECT_EQ(kindreg_get_event(dt.t, dt.beta, 7, "t_event", 1, &ctx), -12);
    EXPECT_EQ(log.count(), 0u); // -11 and -12 are answers, not failures
}

TEST(Table, CheckAndDestroy) {
    kindreg_table *t = kindreg_table_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dynamic, 1u);
    {
        orvex_test::log_capture log;
        EXPECT_EQ(kindreg_table_check_ex(t, sizeof(kindreg_table), sizeof(kindreg)), 0);
        EXPECT_EQ(kindreg_table_check_ex(t, 48, 60), -1); // a 32-bit caller's records
        EXPECT_TRUE(log.has({"err: kindreg_table_check_ex() tbl[", "{magic[trct]}] tbl.size[",
                             ":48:", "ttans_class.size[", ":60:"}));
        // rfind with position 0 can match only at the start, so this checks that the line begins
        // with "err: ".
        EXPECT_EQ(log.lines()[0].rfind("err: ", 0), 0u);
        EXPECT_EQ(kindreg_table_check_ex(nullptr, sizeof(kindreg_table), sizeof(kindreg)), -1);
        EXPECT_TRUE(log.has({"tbl[(nil){magic[    ]}] tbl.size[", ":0] ttans_class.size["}));
    }
    // The copy carries the same tag and the same dynamic mark as the original, so these two fields
    // alone do not make a table destroyable. It also shares the original's lists, which freeing it
    // would take away from t.
    kindreg_table copy = *t; // a table not made by kindreg_table_create
    kindreg_table stale = *t;
    std::memset(stale.tag, 'x', 4);
    for (kindreg_table *bad : {static_cast<kindreg_table *>(nullptr), &copy, &stale}) {
        orvex_test::log_capture log;
        EXPECT_EQ(kindreg_table_destroy(bad), -1);
        char ptr[32];
        // Printed with %p here as well, so the expected text fits the platform's way of writing a
        // null pointer.
        std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(bad));
        EXPECT_TRUE(log.has({std::string("trans_destroy_table(tbl[") + ptr + "]) failed with invalid param."}));
    }
    // Still succeeds after the three refusals, which shows that none of them released anything of
    // t.
    EXPECT_EQ(kindreg_table_destroy(t), 0);
}

TEST(Table, CreateWithoutMemory) {
    orvex_test::log_capture log;
    failing_alloc f(1);
    EXPECT_EQ(kindreg_table_create(), nullptr);
    EXPECT_TRUE(log.has({"trans_class_table_create(void) failed when malloc(", ") trans-table"}));
}

} // namespace
