// The queue list dump as text: sections by "--type", "--filter", the item
// window, the output limit at every line boundary, refusals, and the
// exact line forms with times and pointers normalised.
#include <gtest/gtest.h>

#include <cstring>

#include "msg_header.h"
#include "pb_test.h"
#include "postbus.h"

namespace {

// In the fixture the list is a member, so it is destroyed after TearDown has freed the floating
// messages that live inside it.
struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

// A message with a header naming its type.
void *typed(mmq_list *l, const char *type, const char *file, uint32_t size = 96) {
    // The 42 comes back as line[42] in the expected descriptor line.
    void *m = mmq_alloc(l, size, file, 42);
    // Clearing first gives the zeros ExactLines expects for ver, big_endian, bit64 and the high
    // halves of from and to. It also ends the type name, as the memcpy below copies no terminator.
    memset(m, 0, size);
    auto *h = static_cast<msg_header *>(m);
    const uint32_t n = uint32_t(strlen(type));
    // The header's length depends on the type name's; for "alpha" the dump shows header[52].
    h->form = uint8_t(msg__header_size_for(n));
    h->size = size;
    h->from = 1;
    h->to = 5;
    h->magic = 0xabcd;
    memcpy(h->type, type, n);
    return m;
}

// Two floating messages, queues 0, 5 (three messages) and 9.
struct dump_fixture : testing::Test {
    // Queue 0 comes with the list, so opening 5 and 9 makes three queues. With the list itself,
    // three queued and two floating messages, a full dump has 9 items.
    list_ptr l{mmq_list_create(nullptr, 0x40000, 8)};
    std::vector<void *> floating, queued;
    void SetUp() override {
        ASSERT_TRUE(l);
        ASSERT_TRUE(mmq_open(l.get(), 5) && mmq_open(l.get(), 9));
        floating = {typed(l.get(), "alpha", "float.c"), typed(l.get(), "beta.type", "float.c")};
        for (const char *t : {"alpha", "gamma", "delta"}) {
            void *m = typed(l.get(), t, "queued.c");
            ASSERT_EQ(mmq_save(l.get(), 5, m, 0), 0);
            queued.push_back(m);
        }
    }
    void TearDown() override {
        for (void *m : floating) mmq_free(l.get(), m);
        mmq_close(l.get(), 5);
    }
    // The arguments are taken by value because argv needs writable strings that live through the
    // call. A start and counts of 0 ask for the default window.
    std::string dump(std::vector<std::string> args, uint32_t start = 0, uint32_t counts = 0, uint32_t size = 1 << 16,
                     int32_t *result = nullptr) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        std::string buf(size, '\0');
        const int32_t r = mmq_dump(l.get(), int32_t(argv.size()), argv.data(), buf.data(), nullptr, start, counts, size);
        if (result) *result = r;
        EXPECT_GE(r, 0);
        // The result is a byte count without the terminating zero, so the unused rest of the
        // buffer is cut off here.
        return r > 0 ? buf.substr(0, size_t(r)) : std::string();
    }
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        // Each line, the last one included, has to end with "\r\n"; the search relies on it. Empty
        // text gives no lines.
        const size_t end = text.find("\r\n", at);
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

struct kinds {
    // The tables below fill these by position: list, queue, queued, floating.
    int list, queue, queued_msg, float_msg;
    bool operator==(const kinds &) const = default;
};
kinds count_kinds(const std::string &text) {
    kinds k{0, 0, 0, 0};
    for (const std::string &line : lines_of(text)) {
        k.list += line.find(" mq.list[") != std::string::npos;
        // The leading space matters: without it "owner-queue[" in a message line would count as a
        // queue.
        k.queue += line.find(" queue[") != std::string::npos;
        k.queued_msg += line.find("magic[mqds]") != std::string::npos;
        k.float_msg += line.find("magic[mqdf]") != std::string::npos;
    }
    return k;
}

TEST_F(dump_fixture, TypeSelectsSections) {
    struct type_case {
        std::vector<std::string> args;
        kinds want;
    } cases[] = {
        {{}, {0, 3, 0, 0}},
        {{"--type", "default"}, {0, 3, 0, 0}},
        {{"--type", "list"}, {1, 0, 0, 0}},
        {{"--type", "queue"}, {0, 3, 0, 0}},
        {{"--type", "msg"}, {0, 0, 3, 0}},
        {{"--type", "float-msg"}, {0, 0, 3, 2}}, // it holds "msg" too
        {{"--type", "message"}, {0, 0, 0, 0}},   // matches none of the words
        {{"--type", "list,queue"}, {1, 3, 0, 0}},
        {{"--type", "all"}, {1, 3, 3, 2}},
    };
    for (const type_case &c : cases) {
        const std::string text = dump(c.args);
        EXPECT_EQ(count_kinds(text), c.want) << (c.args.empty() ? "" : c.args[1]);
        const auto lines = lines_of(text);
        // The begin and end lines are there even when nothing matches, as with "message".
        ASSERT_GE(lines.size(), 2u);
        const int items = c.want.list + c.want.queue + c.want.queued_msg + c.want.float_msg;
        EXPECT_NE(lines.back().find("total-matched-counts[" + std::to_string(items) + "]"), std::string::npos);
    }
}

TEST_F(dump_fixture, ExactLines) {
    const std::vector<std::string> lines = lines_of(pb::normalised(dump({"--type", "all"})));
    // Nine items between the begin and end lines.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_TRUE(pb::like(lines[0], "[T] mq.dump[#]begin--start[0]-----------------------------")) << lines[0];
    // In these patterns # stands where a value is left open, such as the dump counter.
    EXPECT_TRUE(pb::like(lines[1], "[#][0] mq.list[P{key[],map_size[262144],alloc[5],free[0],realloc[0],map[P{"
                                   "magic[msgq],size[262144],max_queue_counts[8],counts[3],his_counts[3]},"
                                   "float_msg_counts[2],alloc_succs[5],alloc_fails[0],continue_alloc_fails[0]}]}]}]"))
        << lines[1];
    // Floating messages come right after the list as items 1 and 2, so the first queue is item 3,
    // in lines[4]. The block is 40 bytes larger than its data: 136 against 96.
    EXPECT_TRUE(pb::like(lines[2], "[#][1] md[#{size[136],magic[mqdf],dsize[96],owner-queue[0],file[float.c],"
                                   "line[42],next[#],msg[P{type[alpha], magic:0000abcd, from[00000001:00000000], "
                                   "to[00000005:00000000], size[96{header[52]}], ver[0], big_endian[0], bit64[0]}]}]"))
        << lines[2];
    EXPECT_TRUE(pb::like(lines[4], "[#][3] queue[#{id[#],index[#],msg-counts[#],next[#],msg-first[#]}]")) << lines[4];
    EXPECT_TRUE(pb::like(lines.back(), "[T] mq.dump[#]end-----total-matched-counts[9]-------------------"))
        << lines.back();
}

TEST_F(dump_fixture, FilterKeepsMatchingMessagesAndAllQueueLines) {
    struct filter_case {
        const char *filter;
        kinds want;
    } cases[] = {
        {"alpha", {1, 3, 1, 1}},  // by type name
        {"queued", {1, 3, 3, 0}}, // by the descriptor's file
        {"beta.t", {1, 3, 0, 1}},
        {"nothing", {1, 3, 0, 0}},
        {"", {1, 3, 3, 2}},
    };
    // The filter matches any part of a type name or file name: "beta.t" finds "beta.type", and
    // "queued" finds the three messages from queued.c but neither from float.c. The list line
    // stays in every case, like the queue lines.
    for (const filter_case &c : cases)
        EXPECT_EQ(count_kinds(dump({"--type", "all", "--filter", c.filter})), c.want) << c.filter;
}

TEST_F(dump_fixture, WindowOfItems) {
    // Start 2 and count 3 select items 2, 3 and 4; item numbers stay those of the full dump.
    const std::string text = dump({"--type", "all"}, 2, 3);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 5u) << text;
    for (int i = 0; i < 3; ++i) EXPECT_NE(lines[1 + i].find("][" + std::to_string(2 + i) + "] "), std::string::npos);
    EXPECT_NE(lines.back().find("total-matched-counts[9]"), std::string::npos) << "every item counted";
    // In 32 bits 0xfffffff0 + 0xffff would wrap round to 0xffef. The start lies far past the 9
    // items, so only the begin and end lines remain.
    EXPECT_EQ(lines_of(dump({"--type", "all"}, 0xfffffff0u, 0xffffu)).size(), 2u) << "the window end saturates";
}

TEST(MmqDump, DefaultWindowIs256Items) {
    list_ptr l(mmq_list_create(nullptr, 0x40000, 4));
    ASSERT_TRUE(l);
    std::vector<void *> held;
    // 300 messages, so that the default limit cuts off 44 of them.
    for (int i = 0; i < 300; ++i) held.push_back(mmq_alloc(l.get(), 8, "w", i));
    std::string buf(1 << 20, '\0');
    char t[] = "--type", v[] = "float-msg";
    char *argv[] = {t, v};
    const int32_t n = mmq_dump(l.get(), 2, argv, buf.data(), nullptr, 0, 0, uint32_t(buf.size()));
    ASSERT_GT(n, 0);
    const auto lines = lines_of(buf.substr(0, size_t(n)));
    EXPECT_EQ(lines.size(), 256u + 2);
    // lines[0] is the begin line, so item 255, the last one shown, is at index 256.
    EXPECT_NE(lines[256].find("][255] "), std::string::npos);
    EXPECT_NE(lines.back().find("total-matched-counts[300]"), std::string::npos) << "every item counted";
    for (void *m : held) mmq_free(l.get(), m);
}

// The dump counter is in every line: the full text is taken again for each
// boundary, with a counter whose next two values print as wide.
TEST_F(dump_fixture, OutputLimitAtEveryLineBoundary) {
    const size_t count = lines_of(dump({"--type", "all"})).size();
    for (size_t k = 0; k < count; ++k) {
        std::string full;
        for (;;) {
            full = dump({"--type", "all"});
            // 8 is the length of "mq.dump[", so the counter's digits start here; stoul stops at
            // the bracket after them.
            const size_t at = full.find("mq.dump[") + 8;
            const unsigned long c = std::stoul(full.substr(at));
            // The two limited dumps below print c + 1 and c + 2. With c = 8 the second would print
            // 10, a digit wider, and the lengths measured here would be wrong, so the text is
            // taken again until c = 10.
            if (std::to_string(c).size() == std::to_string(c + 2).size()) break;
        }
        const auto lines = lines_of(full);
        size_t next = 0;
        // The 2 puts back the "\r\n" that lines_of removed.
        for (size_t i = 0; i <= k; ++i) next += lines[i].size() + 2;
        // Room for k + 1 lines and the terminating zero: exactly them; one
        // byte less: k lines.
        EXPECT_EQ(dump({"--type", "all"}, 0, 0, uint32_t(next + 1)).size(), next) << k;
        // A line that does not fit is left out whole. For k = 0 not even the begin line fits, and
        // the result is 0, not an error.
        EXPECT_EQ(lines_of(dump({"--type", "all"}, 0, 0, uint32_t(next))).size(), k) << k;
    }
}

TEST_F(dump_fixture, RefusalsAndHelp) {
    char buf[16];
    // Called directly, since the dump helper expects a result of at least 0.
    EXPECT_EQ(mmq_dump(l.get(), 0, nullptr, buf, nullptr, 0, 0, 0), -1) << "a buffer of size 0";
    EXPECT_EQ(mmq_dump(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0), -1);
    const std::string help = dump({"--help"});
    EXPECT_EQ(help, " --help      : get help\r\n --filter    : filter string, if empty all items will be matched.\r\n"
                    " --type      : type list split by \",\"\r\n     list            : output mq-list\r\n"
                    "     queue           : output queue\r\n     message         : output message\r\n"
                    "     float-message   : output float message\r\n     all             : output all type\r\n"
                    "     default         : same as queue\r\n");
}

} // namespace
