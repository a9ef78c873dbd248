// Trace records of one component: what a collector decodes from a trap,
// the refusals, the blacklist, the local print line and the text ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "log_capture.h"
#include "trace_kit.h"
#include "trans_kit.h"

namespace {

// Component 6 plays the collector. The tests call trace() directly on a control block whose traps
// go to it, then drain the collector and compare the decoded records with what was passed in. The
// print tests have no trap destination and read the captured log line instead, and the last test
// covers the ring of text buffers. Trace calls borrow their content, so each test destroys the
// messages it made.
constexpr uint32_t k_coll = 6;

// A message of type for (to, to_handle) from (from, from_handle), not sent.
void *make_msg(mmq_list *l, const char *type, uint32_t from, uint32_t from_handle, uint32_t to, uint32_t to_handle) {
    void *m = msg_create_pack(l, type, uint32_t(strlen(type)), tk::magic_of(type), 16, __FILE__, __LINE__);
    if (!m) return nullptr;
    msg_calloc(m, sizeof(tk::rec));
    // The message is not sent, so the addresses a send would supply are written by hand. The print
    // line picks its arrow and the far address from them.
    auto *h = static_cast<msg_header *>(m);
    h->from = from;
    h->from_handle = from_handle;
    h->to = to;
    h->to_handle = to_handle;
    return m;
}

// Sets the variable for one scope, so a test that leaves early through an ASSERT still removes it
// for the tests after it. The control block of the fixture exists before the guard does, so the
// list must be looked up when trace() runs and not when the block is created.
struct env_guard {
    explicit env_guard(const char *value) { setenv("trace_blacklist", value, 1); }
    ~env_guard() { unsetenv("trace_blacklist"); }
};

// Member order matters: the collector and the control block both use a.list, so the application
// comes first. The destructor body runs before any member is destroyed, which means the block is
// released while its list still exists.
struct TraceRecord : testing::Test {
    tk::app a;
    trk::collector col{a.list, k_coll};
    // Both destinations are the collector, while flags and print are 0. The tests below still get
    // their traps, so a direct trace() call does not depend on the flags.
    trace_cb *cb = trace_cb_create("tk", a.list, k_coll, k_coll, 0, 0);
    uint32_t counter = 0;
    ~TraceRecord() override { trace_cb_destroy(cb); }
};

TEST_F(TraceRecord, ControlBlockHoldsItsSettingsAndTheShippedDefs) {
    ASSERT_NE(cb, nullptr);
    EXPECT_STREQ(cb->name, "tk");
    EXPECT_EQ(cb->trap_to, k_coll);
    EXPECT_EQ(cb->flags, cb->default_flags);
    EXPECT_EQ(cb->defs, &trace_def_list);
    EXPECT_EQ(cb->trap_def, &pack_type_trace_trap);
    EXPECT_EQ(cb->log_def, &pack_type_trace_trans_log);
    // A block may be made without a name or a list. The missing name reads as an empty string, so
    // code that prints it needs no null check.
    trace_cb *anon = trace_cb_create(nullptr, nullptr, 0, 0, 4, 1);
    ASSERT_NE(anon, nullptr);
    EXPECT_STREQ(anon->name, "");
    EXPECT_EQ(trace_cb_destroy(anon), 0);
    // Destroying a null block counts as success, which lets teardown run without a check.
    EXPECT_EQ(trace_cb_destroy(nullptr), 0);
}

TEST_F(TraceRecord, InfoTrapDecodesAtTheCollectorWithEveryField) {
    const uint64_t before = pack_get_date();
    const uint32_t us_before = static_cast<uint32_t>(mtime_us());
    ASSERT_EQ(trace(cb, TRACE_TYPE_INFO, "hello", "a\\b/c.c", 42, 5, 3, 9, 77, &counter), 0);
    const uint32_t us_after = static_cast<uint32_t>(mtime_us());
    const uint64_t after = pack_get_date();
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(cb->traps, 1u);
    ASSERT_EQ(col.drain(), 1u) << col.faults;
    const trk::got &g = col.items[0];
    EXPECT_FALSE(g.is_log);
    EXPECT_EQ(g.type, "Info");
    EXPECT_EQ(g.comp_name, "tk");
    EXPECT_EQ(g.file, "c.c");
    EXPECT_EQ(g.line, 42u);
    EXPECT_EQ(g.content, "hello");
    EXPECT_GE(g.time, before);
    EXPECT_LE(g.time, after);
    EXPECT_LE(g.time_us - us_before, us_after - us_before) << "time_us " << g.time_us << " not in [" << us_before
                                                           << ", " << us_after << "]";
    EXPECT_EQ(g.l_cid, 5);
    EXPECT_EQ(g.l_handle, 3);
    EXPECT_EQ(g.r_cid, 9);
    EXPECT_EQ(g.r_handle, 77);
    // The key's third word is the remote component, never a read past it.
    EXPECT_EQ(g.key[0], 5u);
    EXPECT_EQ(g.key[1], 3u);
    EXPECT_EQ(g.key[2], 9u);
    EXPECT_EQ(g.from, 5u);
    EXPECT_EQ(g.from_handle, 3u);
    EXPECT_EQ(g.to, k_coll);
    EXPECT_EQ(g.to_handle, 0u);
    EXPECT_EQ(a.floating(), 0u);
}

TEST_F(TraceRecord, TypeTagsAndRefusedTypes) {
    void *m = make_msg(a.list, "t_data", 9, 77, 5, 3);
    ASSERT_NE(m, nullptr);
    // A null tag marks a type that must be refused. Such a row expects -1, an untouched counter,
    // no record and one error line naming the type.
    struct row {
        int32_t type;
        int32_t result;
        const char *tag;
    } rows[] = {{TRACE_TYPE_ERR, 0, "Err"}, {TRACE_TYPE_INFO, 0, "Info"}, {TRACE_TYPE_MSG, 0, "Msg"},
                {0, -1, nullptr},           {3, -1, nullptr},            {5, -1, nullptr},
                {8, -1, nullptr}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        orvex_test::log_capture cap;
        // Items and counter are reset for each row, because drained records pile up in the
        // collector and would blur the counts of the next row.
        col.items.clear();
        counter = 0;
        // For the message type the content pointer is read as a message header, for the others as
        // a zero-ended text, so the pointer must match the type.
        const void *content = r.type == TRACE_TYPE_MSG ? m : static_cast<const void *>("text");
        EXPECT_EQ(trace(cb, r.type, content, "f.c", 1, 5, 3, 9, 77, &counter), r.result);
        col.drain();
        EXPECT_EQ(col.faults, "");
        if (!r.tag) {
            EXPECT_EQ(counter, 0u);
            EXPECT_TRUE(col.items.empty());
            EXPECT_TRUE(cap.has({"err: trace() failed with invalid type[" + std::to_string(r.type) + "]",
                                 "src/frameworks/lib/orvex/postbus/msg_trace:"}));
            continue;
        }
        EXPECT_EQ(counter, 1u);
        ASSERT_EQ(col.items.size(), 1u);
        EXPECT_EQ(col.items[0].type, r.tag);
        if (r.type == TRACE_TYPE_MSG) {
            // The whole message, header included, as its size field says.
            EXPECT_EQ(col.items[0].content.size(), static_cast<msg_header *>(m)->size);
            EXPECT_EQ(col.items[0].msg_type(), "t_data");
        }
    }
    // Tracing copied the message into the trap and left the original with the caller, so it is
    // destroyed here before the floating count can be 0.
    msg_destroy_pack(a.list, m);
    EXPECT_EQ(a.floating(), 0u);
}

TEST_F(TraceRecord, NothingIsDoneWithoutTrapDestinationOrPrint) {
    // The trap destination is 0 and print is off. The log destination and flag 4 are set to show
    // that neither of them makes trace() do any work.
    trace_cb *quiet = trace_cb_create("tk", a.list, 0, k_coll, 4, 0);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(trace(quiet, TRACE_TYPE_ERR, "x", "f.c", 1, 5, 3, 9, 77, &counter), 0);
    // Checked before the type: nothing to do is never an error.
    EXPECT_EQ(trace(quiet, 3, "x", "f.c", 1, 5, 3, 9, 77, &counter), 0);
    EXPECT_EQ(trace(nullptr, TRACE_TYPE_INFO, "x", "f.c", 1, 5, 3, 9, 77, &counter), 0);
    EXPECT_EQ(col.drain(), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(quiet->traps, 0u);
    trace_cb_destroy(quiet);
}

TEST_F(TraceRecord, BlacklistedMessageTypesAreNotTraced) {
    // The wanted type is the second entry, so a match has to work past the comma and not just at
    // the start of the list.
    env_guard env("t_open,mtimer_time_out");
    void *timer = make_msg(a.list, "mtimer_time_out", 5, 0, 5, 3);
    void *data = make_msg(a.list, "t_data", 9, 77, 5, 3);
    ASSERT_TRUE(timer && data);
    // A skipped message returns 0 like a traced one. The counter staying at 0 is what tells the
    // caller that no trap went out.
    EXPECT_EQ(trace(cb, TRACE_TYPE_MSG, timer, "f.c", 1, 5, 3, 9, 77, &counter), 0);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(trace(cb, TRACE_TYPE_MSG, data, "f.c", 1, 5, 3, 9, 77, &counter), 0);
    // Texts are not messages: the list does not apply.
    EXPECT_EQ(trace(cb, TRACE_TYPE_INFO, "mtimer_time_out", "f.c", 1, 5, 3, 9, 77, &counter), 0);
    // Two of the three calls count: the data message and the text. The text equals a listed type
    // name and still passes.
    EXPECT_EQ(counter, 2u);
    ASSERT_EQ(col.drain(), 2u);
    EXPECT_EQ(col.items[0].msg_type(), "t_data");
    EXPECT_EQ(col.items[1].content, "mtimer_time_out");
    msg_destroy_pack(a.list, timer);
    msg_destroy_pack(a.list, data);
}

TEST_F(TraceRecord, TrapThatDoesNotFitGivesMinusTwoAndLeavesNothing) {
    const std::string big(0x90000, 'x'); // beyond the whole list
    orvex_test::log_capture cap;
    // 0x90000 is 589824 bytes of text, so building the trap fails. Both counters must stay at 0,
    // since they count traps that went out, and no half-built message may be left floating.
    EXPECT_EQ(trace(cb, TRACE_TYPE_INFO, big.c_str(), "f.c", 1, 5, 3, 9, 77, &counter), -2);
    EXPECT_TRUE(cap.has({"err: trace() fail when msg_create_serial_pack_ds_set().",
                         "src/frameworks/lib/orvex/postbus/msg_trace:"}));
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(cb->traps, 0u);
    EXPECT_EQ(a.floating(), 0u);
    EXPECT_EQ(col.drain(), 0u);
    // A record that fits still goes through afterwards.
    EXPECT_EQ(trace(cb, TRACE_TYPE_INFO, "ok", "f.c", 1, 5, 3, 9, 77, &counter), 0);
    EXPECT_EQ(col.drain(), 1u);
}

// The local line: the time, then what each row expects.
TEST(TracePrint, LocalLineTable) {
    tk::app a;
    // With no trap destination and print set to 1, the local line is the sole output, so cb->traps
    // must still be 0 at the end.
    trace_cb *cb = trace_cb_create("tk", a.list, 0, 0, 0, 1);
    ASSERT_NE(cb, nullptr);
    // The two messages lie on either side of the local object (5, 3): one is addressed to it, the
    // other comes from it.
    void *in = make_msg(a.list, "t_data", 9, 77, 5, 3);
    void *out = make_msg(a.list, "t_close", 5, 3, 6, 2);
    ASSERT_TRUE(in && out);
    const std::string long_text(70000, 'z');
    // For a message the far address comes from its header, not from the remote arguments. The
    // incoming one shows its sender, 77 printed as 0000004d, and the outgoing one shows its
    // receiver (6, 2) although the call passes (9, 77).
    struct row {
        const char *what;
        int32_t type;
        const void *content;
        const char *file;
        int32_t line;
        std::string expect;
    } rows[] = {
        {"info text", TRACE_TYPE_INFO, "hello", "src/x/c.c", 42, " tk(00000005,00000003) hello {c.c:42}"},
        {"error text", TRACE_TYPE_ERR, "bad thing", "d\\e.c", 7, " tk(00000005,00000003) bad thing {e.c:7}"},
        {"empty text", TRACE_TYPE_INFO, "", "f.c", 1, " tk(00000005,00000003)  {f.c:1}"},
        {"null file", TRACE_TYPE_INFO, "t", nullptr, 5, " tk(00000005,00000003) t {:5}"},
        {"message in", TRACE_TYPE_MSG, in, "f.c", 2, " tk(00000005,00000003) (t_data) <--(00000009, 0000004d) {f.c:2}"},
        {"message out", TRACE_TYPE_MSG, out, "f.c", 3, " tk(00000005,00000003) (t_close) -->(00000006, 00000002) {f.c:3}"},
        {"beyond 64 KB", TRACE_TYPE_INFO, long_text.c_str(), "f.c", 4,
         " tk(00000005,00000003) " + long_text + " {f.c:4}"},
    };
    // The time itself cannot be predicted, so its length is measured once and that many characters
    // are cut from each line. This relies on the time text having the same width on every call.
    const size_t time_len = strlen(mtime2s(nullptr, nullptr));
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        orvex_test::log_capture cap;
        // The counter is optional: null is passed in every row here.
        EXPECT_EQ(trace(cb, r.type, r.content, r.file, r.line, 5, 3, 9, 77, nullptr), 0);
        auto lines = cap.lines();
        // One call must give one line, also for the 70000 characters of the last text row, which
        // must come out whole.
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_GT(lines[0].size(), time_len);
        EXPECT_EQ(lines[0].substr(time_len), r.expect + "\n");
    }
    EXPECT_EQ(cb->traps, 0u);
    msg_destroy_pack(a.list, in);
    msg_destroy_pack(a.list, out);
    trace_cb_destroy(cb);
}

TEST(TraceSprintf, HundredRotatingBuffersCutAt511) {
    const char *first = trace_sprintf("%d", 0);
    EXPECT_STREQ(first, "0");
    // Holds the addresses handed out so far. An insert that fails means a buffer came back before
    // the ring had gone round once.
    std::set<const char *> seen{first};
    for (int i = 1; i < 100; ++i) {
        const char *p = trace_sprintf("%d", i);
        EXPECT_TRUE(seen.insert(p).second) << "buffer reused at call " << i;
    }
    EXPECT_STREQ(first, "0"); // still valid for the 99 calls after it
    // This is call 101, so it gets the first buffer again and overwrites its text. A caller must
    // copy a result it needs beyond the next 99 calls.
    EXPECT_EQ(trace_sprintf("again"), first);
    const std::string big(600, 'q');
    // 600 characters go in and 511 come back, still zero-ended, so longer output is shortened
    // without an error.
    const char *cut = trace_sprintf("%s", big.c_str());
    EXPECT_EQ(strlen(cut), 511u);
    // A null format gives an empty string, not a null pointer, so the result can be printed
    // directly.
    EXPECT_STREQ(trace_sprintf(nullptr), "");
}

} // namespace
