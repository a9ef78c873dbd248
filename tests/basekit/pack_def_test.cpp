/*
 * Checks the tables that describe packed records: the built-in trace list, lookup by name, and the
 * checker that refuses a malformed list. The trace tests find a def by name and compare its fields
 * row by row with offsets taken from the C++ structs, so a change to a struct or to its def must
 * be made on both sides. The checker tests build a small valid list, break it in one place and
 * expect -1 with a matching log line. A last test holds pack_get_date against the system clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "postbus.h"

namespace {

// Null data becomes an empty string, so unnamed defs and missing descriptions can be compared with
// "".
std::string str(const len_str &s) { return s.data ? std::string(s.data, s.len) : std::string(); }

// The length passed leaves out the terminator, as lookup compares by length.
const pack_def *get(const char *name) {
    return pack_def_get(&trace_def_list, name, static_cast<uint32_t>(std::strlen(name)));
}

TEST(PackDefList, TraceListPassesItsCheckAndFindsEveryName) {
    // The caller passes its own struct sizes, so a list built with a different layout can be
    // refused.
    EXPECT_EQ(pack_def_list_check_ex(&trace_def_list, sizeof(pack_def_list), sizeof(pack_def),
                                     sizeof(pack_field)),
              0);
    // The tag is eight characters padded with spaces and is compared by length, not as a
    // terminated string.
    EXPECT_EQ(std::string(trace_def_list.tag, 8), "defs    ");
    ASSERT_EQ(trace_def_list.def_counts, 18u);
    // The rows must stay in the order of the list, because row i is also compared with defs[i].
    // The magic does not identify a type by itself: int8 and uint8 share one, as do bytes and
    // lenstr, and the kind tells them apart.
    struct basic {
        const char *name;
        uint32_t kind, size, magic;
    };
    const basic basics[] = {
        {"int8", 1, 1, 0xF599569F},    {"int16", 3, 2, 0xE6F5CEC9},   {"int32", 5, 4, 0xC02CFE65},
        {"int64", 7, 8, 0x8D9E9F3D},   {"uint8", 0, 1, 0xF599569F},   {"uint16", 2, 2, 0xE6F5CEC9},
        {"uint32", 4, 4, 0xC02CFE65},  {"uint64", 6, 8, 0x8D9E9F3D},  {"float32", 10, 4, 0x878C84B5},
        {"float64", 11, 8, 0xCA3EE5ED}, {"bytes", 14, 12, 0xB4ABDF8B}, {"lenstr", 15, 12, 0xB4ABDF8B},
        {"date", 16, 8, 0x0FA0F3C7},   {"ip", 17, 4, 0x27BE8CD6}};
    for (size_t i = 0; i < std::size(basics); ++i) {
        const pack_def *d = get(basics[i].name);
        ASSERT_NE(d, nullptr) << basics[i].name;
        EXPECT_EQ(d, trace_def_list.defs[i]) << basics[i].name;
        EXPECT_EQ(d->kind, basics[i].kind) << basics[i].name;
        EXPECT_EQ(d->size, basics[i].size) << basics[i].name;
        EXPECT_EQ(d->magic, basics[i].magic) << basics[i].name;
    }
    // The symbol a def of a type name is defined under is the def the list names.
    EXPECT_EQ(get("trace_pack"), &PACK_TYPE(trace_pack));
    EXPECT_EQ(get("trace_trap"), &PACK_TYPE(trace_trap));
    EXPECT_EQ(get("trace_trans_log"), &PACK_TYPE(trace_trans_log));
    EXPECT_EQ(get("trace_pack")->magic, 0x7565E74Bu);
    EXPECT_EQ(get("trace_trap")->magic, 0x994C6A30u);
    EXPECT_EQ(get("trace_trans_log")->magic, 0x3B1C3777u);
    // The request record has no name and is found by none.
    const pack_def *req = trace_def_list.defs[16];
    EXPECT_EQ(req->name.len, 0u);
    EXPECT_EQ(req->magic, 0x001F0CEDu);
    EXPECT_EQ(req->size, 8u);
    // A lookup of length 0 matches the def whose name length is 0. A null name, tested further
    // down, finds nothing.
    EXPECT_EQ(pack_def_get(&trace_def_list, "", 0), req);
}

// One expected field. The type is the name of the field's def, so it is empty when that def has no
// name.
struct field_row {
    const char *name;
    size_t offset;
    const char *type;
    uint32_t flags, min, max;
    const char *desc;
};

void expect_fields(const pack_def *d, const std::vector<field_row> &rows) {
    // Must come first, as the loop indexes d->fields by the number of rows. A failed ASSERT
    // returns from this helper only, and the calling test carries on.
    ASSERT_EQ(d->field_counts, rows.size()) << str(d->name);
    for (size_t i = 0; i < rows.size(); ++i) {
        const pack_field &f = d->fields[i];
        const field_row &r = rows[i];
        EXPECT_EQ(str(f.name), r.name);
        EXPECT_EQ(f.offset, r.offset) << r.name;
        EXPECT_EQ(str(f.def->name), r.type) << r.name;
        // A field stores the kind of its def a second time, and the two must agree.
        EXPECT_EQ(f.kind, f.def->kind) << r.name;
        EXPECT_EQ(f.flags, r.flags) << r.name;
        EXPECT_EQ(f.min_counts, r.min) << r.name;
        EXPECT_EQ(f.max_counts, r.max) << r.name;
        EXPECT_EQ(str(f.desc), r.desc) << r.name;
    }
}

#define AT(rec, field) offsetof(rec, field)

TEST(PackDefList, TraceRecordsMatchTheirMirrorStructs) {
    // Four bytes of count and eight of pointer make 12 only with 4-byte alignment; natural
    // alignment of the pointer would pad the slot to 16.
    static_assert(sizeof(pack_slot) == 12 && alignof(pack_slot) == 4);
    // The field sizes add up to exactly this, so there is no padding: three slots of 12, one date
    // of 8 and seven 4-byte numbers give 36 + 8 + 28 = 72.
    static_assert(sizeof(trace_pack_rec) == 72);
    // Likewise four slots, two dates and eleven 4-byte numbers give 48 + 16 + 44 = 108.
    static_assert(sizeof(trace_trans_log_rec) == 108);
    static_assert(sizeof(trace_trap_rec) == 12 && sizeof(trace_request_rec) == 8);
    const pack_def *tp = get("trace_pack");
    EXPECT_EQ(tp->size, sizeof(trace_pack_rec));
    EXPECT_EQ(tp->kind, PACK_KIND_record);
    expect_fields(tp, {
        {"type", AT(trace_pack_rec, type), "uint32", 0, 0, 0, "Trace type, such as msg, info, err"},
        {"comp_name", AT(trace_pack_rec, comp_name), "lenstr", 0, 0, 0, "Trace send component name"},
        {"file", AT(trace_pack_rec, file), "lenstr", 0, 0, 0, "Trace trig file name"},
        {"line", AT(trace_pack_rec, line), "uint32", 0, 0, 0, "Trace trig line"},
        {"time", AT(trace_pack_rec, time), "date", 0, 0, 0, "Trace trig time"},
        {"time_us", AT(trace_pack_rec, time_us), "uint32", 0, 0, 0, "time us"},
        {"l_cid", AT(trace_pack_rec, l_cid), "int32", 0, 0, 0, "Local componenet id"},
        {"l_handle", AT(trace_pack_rec, l_handle), "int32", 0, 0, 0, "Local trans handle"},
        {"r_cid", AT(trace_pack_rec, r_cid), "int32", 0, 0, 0, "Remote componenet id"},
        {"r_handle", AT(trace_pack_rec, r_handle), "int32", 0, 0, 0, "Remote trans handle"},
        {"content", AT(trace_pack_rec, content), "bytes", 0, 0, 0,
         "Trace content, can be string or binarary message"},
    });
    const pack_def *trap = get("trace_trap");
    EXPECT_EQ(trap->size, sizeof(trace_trap_rec));
    // An array takes up one slot in the record, and its limits of 1 and 200 apply to the count in
    // that slot.
    expect_fields(trap, {{"trace_pack", AT(trace_trap_rec, trace_pack), "trace_pack", PACK_FIELD_ARRAY, 1, 200, ""}});
    // The row above compares only the def's name; this shows that the array refers to the very def
    // in the list.
    EXPECT_EQ(trap->fields[0].def, tp);
    const pack_def *req = trace_def_list.defs[16];
    expect_fields(req, {
        {"comp_id", AT(trace_request_rec, comp_id), "int32", 0, 0, 0, "the component id"},
        {"trans_handle", AT(trace_request_rec, trans_handle), "int32", 0, 0, 0,
         "the transaction handle, if ZERO, means delete all"},
    });
    const pack_def *log = get("trace_trans_log");
    EXPECT_EQ(log->size, sizeof(trace_trans_log_rec));
    expect_fields(log, {
        {"comp_name", AT(trace_trans_log_rec, comp_name), "lenstr", 0, 0, 0, "component name"},
        {"comp_id", AT(trace_trans_log_rec, comp_id), "int32", 0, 0, 0, "component id"},
        {"trans_name", AT(trace_trans_log_rec, trans_name), "lenstr", 0, 0, 0, "transaction name"},
        {"trans_handle", AT(trace_trans_log_rec, trans_handle), "int32", 0, 0, 0, "transaction handle"},
        {"reply_comp_id", AT(trace_trans_log_rec, reply_comp_id), "int32", 0, 0, 0, "reply component id"},
        {"reply_trans_handle", AT(trace_trans_log_rec, reply_trans_handle), "int32", 0, 0, 0,
         "reply trans handle"},
        {"req_trans", AT(trace_trans_log_rec, req_trans), "", PACK_FIELD_ARRAY, 0, 100, "request tran list"},
        {"end_reason", AT(trace_trans_log_rec, end_reason), "lenstr", 0, 0, 0, "end reasone, OK,FAIL,TIME_OUT"},
        {"start_time", AT(trace_trans_log_rec, start_time), "date", 0, 0, 0, "start time"},
        {"start_time_us", AT(trace_trans_log_rec, start_time_us), "uint32", 0, 0, 0, "time us tick"},
        {"end_time", AT(trace_trans_log_rec, end_time), "date", 0, 0, 0, "end time"},
        {"end_time_us", AT(trace_trans_log_rec, end_time_us), "uint32", 0, 0, 0, "time us tick"},
        {"total_trap_counts", AT(trace_trans_log_rec, total_trap_counts), "uint32", 0, 0, 0,
         "total trace trap counts"},
        {"recv_msg_counts", AT(trace_trans_log_rec, recv_msg_counts), "uint32", 0, 0, 0, "recv message counts"},
        {"send_msg_counts", AT(trace_trans_log_rec, send_msg_counts), "uint32", 0, 0, 0, "send message counts"},
        {"err_log_counts", AT(trace_trans_log_rec, err_log_counts), "uint32", 0, 0, 0, "error log counts"},
        {"info_log_counts", AT(trace_trans_log_rec, info_log_counts), "uint32", 0, 0, 0, "info log counts"},
    });
    // The element def of req_trans has no name, so its row could only compare an empty type. The
    // address settles which def it is.
    EXPECT_EQ(log->fields[6].def, req);
}

TEST(PackDefList, LookupMissesAndBadLists) {
    EXPECT_EQ(get("trace"), nullptr);        // a prefix of a name
    EXPECT_EQ(get("trace_packs"), nullptr);  // longer than a name
    // Only the first five characters count, so this asks for "trace" and misses.
    EXPECT_EQ(pack_def_get(&trace_def_list, "trace_pack", 5), nullptr);
    EXPECT_EQ(pack_def_get(nullptr, "int8", 4), nullptr);
    EXPECT_EQ(pack_def_get(&trace_def_list, nullptr, 0), nullptr);
    // Works on a copy, so the damaged tag does not reach the shared list used by the other tests.
    pack_def_list untagged = trace_def_list;
    untagged.tag[0] = 'D';
    EXPECT_EQ(pack_def_get(&untagged, "int8", 4), nullptr);
}

// A small list whose parts a case breaks one at a time.
struct broken_list {
    // The members point at one another: defs to the three defs, the records to their field arrays,
    // and the list to defs. A copy would still point into the original, so each case builds its
    // own object.
    pack_field inner_fields[1] = {PACK_FIELD(v, uint16, 0, "")};
    pack_def inner = {len_str_def_const("inner"), 1, PACK_KIND_record, 2, 1, inner_fields};
    pack_field fields[3] = {
        PACK_FIELD(a, uint32, 0, "a"),
        PACK_FIELD_ARRAY_OF(b, lenstr, 4, 0, 3, "b"),
        PACK_FIELD_RECORD(c, inner, 16, "c"),
    };
    // Field a takes bytes 0 to 3, the slot of b bytes 4 to 15, and c, which holds the 2-byte inner
    // in place, bytes 16 and 17. The size of 20 leaves two bytes at the end.
    pack_def rec = {len_str_def_const("rec"), 2, PACK_KIND_record, 20, 3, fields};
    pack_def basic = PACK_BASIC_INIT("u32", PACK_KIND_uint32, 4, 3);
    const pack_def *defs[3] = {&basic, &inner, &rec};
    pack_def_list list = {{'d', 'e', 'f', 's', ' ', ' ', ' ', ' '}, sizeof(pack_def_list), sizeof(pack_def),
                          sizeof(pack_field), 3, defs};
    // Ties field c to the inner of this object, so a fault put into inner is also within reach of
    // rec.
    broken_list() { fields[2].def = &inner; }
    int32_t check() { return pack_def_list_check_ex(&list, sizeof list, sizeof(pack_def), sizeof(pack_field)); }
};

TEST(PackDefList, CheckRefusesEachFaultWithItsLine) {
    {
        broken_list ok;
        EXPECT_EQ(ok.check(), 0);
    }
    struct fault {
        const char *what;
        // A plain function pointer is enough, since the lambdas capture nothing and work on the
        // list they are given.
        void (*brk)(broken_list &);
        const char *line;
    };
    // Several values sit just over a limit. With c at 19 it would end at 21 in a record of 20;
    // with a record size of 15 the slot of b, ending at 16, no longer fits; with v at 1 it would
    // end at 3 in an inner of 2. A record that holds itself in place could have no finite size.
    const fault faults[] = {
        {"tag", [](broken_list &l) { l.list.tag[7] = 'x'; }, "tag[defs   x]"},
        {"list size word", [](broken_list &l) { l.list.list_size = 40; }, "sizes differ"},
        {"field size word", [](broken_list &l) { l.list.field_size = 56; }, "sizes differ"},
        {"null def", [](broken_list &l) { l.defs[1] = nullptr; }, "defs[1] def[] field[] null def"},
        {"unknown kind", [](broken_list &l) { l.basic.kind = 9; }, "def[u32] field[] unknown kind"},
        {"basic size", [](broken_list &l) { l.basic.size = 8; }, "size not that of its kind"},
        {"field past the end", [](broken_list &l) { l.fields[2].offset = 19; }, "def[rec] field[c] field beyond the record"},
        {"slot past the end", [](broken_list &l) { l.rec.size = 15; }, "field[b] field beyond the record"},
        {"min above max", [](broken_list &l) { l.fields[1].min_counts = 4; }, "field[b] min counts above max counts"},
        {"array of none", [](broken_list &l) { l.fields[1].max_counts = 0; }, "field[b] array of at most 0"},
        {"counts on a plain field", [](broken_list &l) { l.fields[0].max_counts = 2; }, "field[a] counts on a field"},
        {"field without def", [](broken_list &l) { l.fields[0].def = nullptr; }, "field[a] field without def"},
        {"kind mismatch", [](broken_list &l) { l.fields[0].kind = PACK_KIND_int64; }, "field[a] field kind differs"},
        {"unnamed field", [](broken_list &l) { l.fields[0].name = len_str{0, nullptr}; }, "bad field name"},
        {"name length", [](broken_list &l) { l.rec.name.len = 2; }, "def[rec] field[] bad name"},
        {"nested fault", [](broken_list &l) { l.inner_fields[0].offset = 1; }, "def[inner] field[v] field beyond"},
        {"itself in place", [](broken_list &l) { l.inner_fields[0] = PACK_FIELD_RECORD(self, l.inner, 0, ""); },
         "record holding itself in place"},
        {"same name twice", [](broken_list &l) { l.rec.name = len_str_def_const("inner"); }, "name also of defs[1]"},
    };
    orvex_test::log_capture logs;
    for (const fault &f : faults) {
        // A new list for each fault, so the expected line cannot come from an earlier break.
        broken_list l;
        f.brk(l);
        logs.clear();
        EXPECT_EQ(l.check(), -1) << f.what;
        EXPECT_TRUE(logs.has({"err: pack_def_list_check_ex(", f.line, "pack_def:"})) << f.what;
    }
    broken_list l;
    logs.clear();
    // The list itself is intact here; the refusal comes from the sizes the caller passes.
    EXPECT_EQ(pack_def_list_check_ex(&l.list, 32, 60, 56), -1) << "sizes of another build";
    EXPECT_EQ(pack_def_list_check_ex(nullptr, sizeof(pack_def_list), sizeof(pack_def), sizeof(pack_field)), -1);
    // One entry for each of the two refusals, so the null list is logged as well.
    EXPECT_EQ(logs.count(), 2u);
}

TEST(PackDefList, TreesOfArraysPassTheCheck) {
    // A node with an array of nodes: nesting bounded by the data, not the def.
    static pack_def node;
    static const pack_field node_fields[] = {PACK_FIELD(v, int32, 0, ""),
                                             PACK_FIELD_RECORD_ARRAY(kids, node, 4, 0, 8, "")};
    // The size stays finite although a node refers to itself: 4 bytes for v and 12 for the slot of
    // kids, whatever the number of children. This is why it passes where a record holding itself
    // in place is refused.
    node = pack_def{len_str_def_const("node"), 7, PACK_KIND_record, 16, 2, node_fields};
    const pack_def *defs[] = {&node};
    pack_def_list list = {{'d', 'e', 'f', 's', ' ', ' ', ' ', ' '}, sizeof(pack_def_list), sizeof(pack_def),
                          sizeof(pack_field), 1, defs};
    EXPECT_EQ(pack_def_list_check_ex(&list, sizeof list, sizeof(pack_def), sizeof(pack_field)), 0);
}

TEST(PackDate, MillisecondsSinceTheEpoch) {
    // Bounds from the wall clock itself: time() may read a coarse clock
    // that is still in the previous second for a tick after it ends.
    const auto wall_ms = [] {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    };
    const uint64_t before = wall_ms();
    const uint64_t now = pack_get_date();
    const uint64_t after = wall_ms();
    // All three readings are cut to whole milliseconds and may be equal, so the bounds are
    // inclusive. The test relies on the system clock not being set back while it runs.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

} // namespace
