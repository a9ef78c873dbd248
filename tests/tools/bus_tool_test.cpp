// orvex-bus driven as a program against buses held by this test and by a
// peer process: what it shows, that it changes none of the map's bytes,
// damaged maps and buffers, keys with no bus, and bad command lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "mbuf_internal.h"
#include "msg_queue_map.h"
#include "pb_test.h"
#include "peer_harness.h"
#include "json_shapes.h"
#include "tool_run.h"

namespace {

using orvex_test::expect_no_names_left;
using orvex_test::shm_entries;
using orvex_test::unique_name;
using tooltest::quote;
using tooltest::run_result;

constexpr uint32_t k_map = 0x100000;
constexpr uint32_t k_records = 16;
constexpr uint32_t k_test_q = 100, k_shared_q = 200, k_peer_q = 300;

run_result tool(const std::string &words) {
    // Bounded: the tool waits at most 1 s for the lock, the limit is for a fault.
    return tooltest::run("timeout -k 5 60 " + quote(ORVEX_BUS_TOOL) + " " + words);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// A failure of the tool is one line on standard error naming it, nothing
// on standard output.
void expect_one_line_failure(const run_result &r, int code, const std::string &says, const std::string &what) {
    EXPECT_EQ(r.code, code) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("orvex-bus", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << what << ": " << r.err;
}

void *typed_msg(mmq_list *l, const char *type, uint32_t size) {
    return msg_create_pack(l, type, uint32_t(strlen(type)), 0x7001u, size, "holder", 7);
}

// The peer's part of a live bus: KEY. Opens its own queue, leaves two
// messages floating and three in the shared queue, says so in the test's
// queue and waits for the word to leave.
int holder(char **a) {
    mmq_list *l = mmq_list_create(a[0], k_map, k_records);
    if (!l) return 1;
    mmq_queue *own = mmq_open(l, k_peer_q);
    if (!own) return 2;
    void *floating[2] = {typed_msg(l, "tool_float", 40), typed_msg(l, "tool_float", 400)};
    if (!floating[0] || !floating[1]) return 3;
    for (int i = 0; i < 3; ++i) {
        void *m = typed_msg(l, "tool_queued", 64 + 64 * uint32_t(i));
        if (!m || mmq_save(l, k_shared_q, m, MMQ_SAVE_NO_TRANSFER) != 0) return 4;
    }
    void *ready = mmq_alloc(l, 8, "ready", 1);
    if (!ready || mmq_save(l, k_test_q, ready, MMQ_SAVE_NO_TRANSFER) != 0) return 5;
    void *quit = pb::pick_within(l, own, 60000);
    if (!quit) return 6;
    for (void *m : {quit, floating[0], floating[1]})
        if (mmq_free(l, m) != 0) return 7;
    if (mmq_close(l, k_peer_q) != 0) return 8;
    return mmq_list_destroy(l) == 0 ? 0 : 9;
}
ORVEX_PEER_ROLE("bus_holder", 1, holder)

// Builds the bus of KEY, saves a message, waits a moment on an empty
// queue (so it has a queue's event too) and dies holding it: nobody is
// left to remove its names.
int dies_holding(char **a) {
    mmq_list *l = mmq_list_create(a[0], k_map, k_records);
    if (!l || !mmq_open(l, 5)) return 1;
    void *m = mmq_alloc(l, 16, "dies", 1);
    if (!m || mmq_save(l, 5, m, MMQ_SAVE_NO_TRANSFER) != 0) return 2;
    mmq_queue *empty = mmq_open(l, 6);
    if (!empty || mmq_pick(l, empty, 1, nullptr, nullptr, nullptr)) return 3;
    _exit(0);
}
ORVEX_PEER_ROLE("bus_dies_holding", 1, dies_holding)

struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

class bus_tool : public ::testing::Test {
protected:
    void TearDown() override {
        list_.reset();
        expect_no_names_left();
    }
    // The map's bytes, to show the tool left them as they were.
    std::string map_bytes() const {
        return std::string(reinterpret_cast<const char *>(list_->map), list_->lay.size);
    }
    mbuf *buffer() const { return reinterpret_cast<mbuf *>(list_->map + list_->lay.buf_off); }

    // A live bus of this test's (key_, one queue open) and a bus whose
    // holder was killed (dead: its names left in /dev/shm).
    void live_and_dead(std::string &dead) {
        list_.reset(mmq_list_create(key_.c_str(), k_map, k_records));
        ASSERT_TRUE(list_);
        ASSERT_TRUE(mmq_open(list_.get(), k_test_q));
        dead = unique_name("bus");
        orvex_test::peer_process peer("bus_dies_holding", {dead});
        ASSERT_EQ(peer.wait(), 0);
    }

    std::string key_ = unique_name("bus");
    list_ptr list_;
};

TEST_F(bus_tool, shows_a_bus_two_processes_hold_and_changes_none_of_its_bytes) {
    list_.reset(mmq_list_create(key_.c_str(), k_map, k_records));
    ASSERT_TRUE(list_);
    mmq_queue *mine = mmq_open(list_.get(), k_test_q);
    ASSERT_TRUE(mine && mmq_open(list_.get(), k_shared_q));
    orvex_test::peer_process peer("bus_holder", {key_});
    ASSERT_TRUE(peer.started());
    void *ready = pb::pick_within(list_.get(), mine, 30000);
    ASSERT_TRUE(ready) << "the peer never said it was ready";
    ASSERT_EQ(mmq_free(list_.get(), ready), 0);
    // The peer waits on its queue from here on (it counts itself in the
    // queue's record first): nothing but the tool could change a byte.
    std::atomic_ref<uint32_t> waiting = mmq__waiters(reinterpret_cast<mmq__queue *>(mmq_open(list_.get(), k_peer_q)));
    for (int i = 0; i < 6000 && waiting.load() == 0; ++i) usleep(5000);
    ASSERT_EQ(waiting.load(), 1u) << "the peer never waited";
    const std::string before = map_bytes();

    // Queues 0, 100, 200 and 300; two floating messages, three queued, and
    // the ready message allocated and freed.
    run_result q = tool("query " + quote(key_) + " --json");
    ASSERT_EQ(q.code, 0) << q.err;
    const nlohmann::json j = nlohmann::json::parse(q.out);
    EXPECT_EQ(j["key"], key_);
    EXPECT_EQ(j["map_size"], k_map);
    EXPECT_EQ(j["max_queue_counts"], k_records);
    EXPECT_EQ(j["counts"], 4);
    EXPECT_EQ(j["his_counts"], 4);
    EXPECT_EQ(j["float_msg_counts"], 2);
    EXPECT_EQ(j["alloc_succs"], 6);
    EXPECT_EQ(j["alloc_fails"], 0);
    std::set<std::pair<uint32_t, uint32_t>> queues;
    for (const auto &e : j["queues"]) queues.emplace(e["id"].get<uint32_t>(), e["msg_counts"].get<uint32_t>());
    const std::set<std::pair<uint32_t, uint32_t>> want = {{0, 0}, {k_test_q, 0}, {k_shared_q, 3}, {k_peer_q, 0}};
    EXPECT_EQ(queues, want);

    // The same figures as text, with --json before the command as well.
    run_result t = tool("query " + quote(key_));
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_NE(t.out.find("queues open        4 (4 ever opened)"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("floating messages  2"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("allocations        6 done, 0 failed"), std::string::npos) << t.out;
    EXPECT_EQ(tool("--json query " + quote(key_)).out, q.out);

    // Everything: begin, the list line, two floating, four queues, three queued, end.
    run_result all = tool("dump " + quote(key_) + " --type all");
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out.find('\r'), std::string::npos);
    const std::vector<std::string> l = lines_of(all.out);
    ASSERT_EQ(l.size(), 12u) << all.out;
    EXPECT_NE(l[0].find("begin--start[0]"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("] mq.list["), std::string::npos) << l[1];
    EXPECT_NE(l[1].find("{key[" + key_ + "],"), std::string::npos) << l[1];
    EXPECT_NE(l[11].find("end-----total-matched-counts[10]"), std::string::npos) << l[11];
    EXPECT_EQ(count_of(all.out, "magic[mqdf]"), 2u);
    EXPECT_EQ(count_of(all.out, "type[tool_float]"), 2u);
    EXPECT_EQ(count_of(all.out, "magic[mqds]"), 3u);
    EXPECT_EQ(count_of(all.out, "owner-queue[200],file[holder]"), 3u);
    EXPECT_EQ(count_of(all.out, "] queue["), 4u);

    struct view {
        const char *words;
        size_t md, queues, matched;
    } views[] = {
        {"", 0, 4, 4},                                        // queues, as "default"
        {" --type default", 0, 4, 4},
        {" --type message --filter tool_queued", 3, 0, 3},    // the help's word for "msg"
        {" --type queue,msg --filter holder", 3, 4, 7},       // queue lines are not filtered
        {" --type float-message", 5, 0, 5},                   // its word holds "msg": queued ones too
        {" --type all --filter nothing-like-it", 0, 4, 5},
        // Items: 0 the list, 1-2 floating, then by bucket (id % 116): queue 0,
        // 300, 200 with its three messages, 100; 5 to 7 are queue 200 and
        // its first two.
        {" --type all --start 5 --count 3", 2, 1, 10},
    };
    for (const view &v : views) {
        run_result d = tool("dump " + quote(key_) + v.words);
        ASSERT_EQ(d.code, 0) << v.words << "\n" << d.err;
        EXPECT_EQ(count_of(d.out, "] md["), v.md) << v.words << "\n" << d.out;
        EXPECT_EQ(count_of(d.out, "] queue["), v.queues) << v.words << "\n" << d.out;
        EXPECT_NE(d.out.find("total-matched-counts[" + std::to_string(v.matched) + "]"), std::string::npos)
            << v.words << "\n" << d.out;
    }

    run_result c = tool("check " + quote(key_));
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("sound"), std::string::npos) << c.out;

    EXPECT_TRUE(map_bytes() == before) << "the tool changed the map";

    void *quit = mmq_alloc(list_.get(), 8, "quit", 1);
    ASSERT_TRUE(quit);
    ASSERT_EQ(mmq_save(list_.get(), k_peer_q, quit, MMQ_SAVE_NO_TRANSFER), 0);
    EXPECT_EQ(peer.wait(), 0);

    // The last holder gone, the key has no bus, and asking leaves no name.
    list_.reset();
    EXPECT_EQ(shm_entries(key_), std::vector<std::string>{});
    expect_one_line_failure(tool("query " + quote(key_)), 3, "no bus with the key", "after the holders left");
    EXPECT_EQ(shm_entries(key_), std::vector<std::string>{});
}

TEST_F(bus_tool, refuses_a_key_with_no_bus_and_makes_no_name) {
    for (const char *cmd : {"dump", "query", "check"}) {
        expect_one_line_failure(tool(std::string(cmd) + " " + quote(key_)), 3, "no bus with the key '" + key_ + "'",
                                cmd);
        EXPECT_EQ(shm_entries(key_), std::vector<std::string>{}) << cmd;
    }
}

TEST_F(bus_tool, refuses_a_bus_whose_holder_died_without_rebuilding_it) {
    orvex_test::peer_process peer("bus_dies_holding", {key_});
    ASSERT_EQ(peer.wait(), 0);
    const std::vector<std::string> left = shm_entries(key_);
    ASSERT_FALSE(left.empty()) << "the dead holder's names are gone already";
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string &n) { return n.find("_evt_") != n.npos; }))
        << "the dead holder had a queue event";
    expect_one_line_failure(tool("check " + quote(key_)), 3, "no live process holds one", "dead holder");
    // Nothing was added, and what the dead process left (its map, lock
    // and events) went with the look, as the README says of every name.
    EXPECT_EQ(shm_entries(key_), std::vector<std::string>{});
}

// Names under the key that a bus never makes, or another user's: the tool
// says why it cannot open them and leaves them as they are.
TEST_F(bus_tool, tells_why_it_cannot_open_another_users_or_a_planted_name) {
    struct planted {
        const char *what;
        int (*make)(const std::string &path);
        const char *says;
    } cases[] = {
        {"another user's bus",
         [](const std::string &p) {
             const int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             if (fd < 0) return -1;
             const int r = ftruncate(fd, k_map) == 0 && fchown(fd, 65534, 65534) == 0 ? 0 : -1;
             close(fd);
             return r;
         },
         "permission denied (it belongs to another user)"},
        {"a directory", [](const std::string &p) { return mkdir(p.c_str(), 0700); },
         "is a link, a directory or another kind of file a bus never makes"},
        {"a link", [](const std::string &p) { return symlink("/dev/null", p.c_str()); },
         "is a link, a directory or another kind of file a bus never makes"},
        {"a pipe", [](const std::string &p) { return mkfifo(p.c_str(), 0600); },
         "is a link, a directory or another kind of file a bus never makes"},
    };
    for (const planted &c : cases) {
        SCOPED_TRACE(c.what);
        key_ = unique_name("planted");
        const std::string path = "/dev/shm/orvex.shm." + key_ + "_shm";
        ASSERT_EQ(c.make(path), 0) << path << ": " << strerror(errno);
        for (const char *cmd : {"check", "query"})
            expect_one_line_failure(tool(std::string(cmd) + " " + quote(key_)), 1, c.says, cmd);
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the planted name was removed";
        if (S_ISDIR(st.st_mode)) rmdir(path.c_str());
        else unlink(path.c_str());
    }
}

TEST_F(bus_tool, tells_a_damaged_bus_and_leaves_it_as_it_is) {
    struct damage {
        const char *what;
        bool map; // every command refuses it, not only check
        void (*apply)(mmq_list *, mbuf *);
    } cases[] = {
        {"map magic", true, [](mmq_list *l, mbuf *) { memcpy(l->map, "msgX", 4); }},
        // Every allocation fails on it, though the buffer itself is sound.
        {"float list's first", false, [](mmq_list *l, mbuf *) { mmq__head(l)->float_first = 0x7ffffff8u; }},
        {"a queue's count", false, [](mmq_list *l, mbuf *) { l->transfer->msg_counts = 2; }},
        {"queue area past the map", true,
         [](mmq_list *l, mbuf *) { mmq__head(l)->queue_off = mmq__head(l)->size + 8; }},
        {"buffer's block count", false, [](mmq_list *, mbuf *b) { b->used_blocks += 1; }},
        {"a block's tag", false,
         [](mmq_list *, mbuf *b) {
             auto *tag = reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(b) + b->first + 4);
             *tag ^= 0x5a5a5a5au;
         }},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.what);
        key_ = unique_name("damaged");
        list_.reset(mmq_list_create(key_.c_str(), k_map, k_records));
        ASSERT_TRUE(list_);
        for (int i = 0; i < 3; ++i) {
            void *m = typed_msg(list_.get(), "tool_queued", 100);
            ASSERT_TRUE(m);
            ASSERT_EQ(mmq_save(list_.get(), 7, m, 0), 0); // to the transfer queue
        }
        ASSERT_EQ(tool("check " + quote(key_)).code, 0);
        const std::string good = map_bytes();
        d.apply(list_.get(), buffer());
        const std::string damaged = map_bytes();

        // check's finding: the lists' own lines say where (the default
        // level shows errors), the tool's last line says what it means.
        {
            const run_result r = tool("check " + quote(key_));
            EXPECT_EQ(r.code, 4) << r.err;
            const size_t last = r.err.rfind('\n', r.err.size() - 2);
            const std::string tail = r.err.substr(last == std::string::npos ? 0 : last + 1);
            EXPECT_EQ(tail.rfind("orvex-bus check: ", 0), 0u) << r.err;
            EXPECT_NE(tail.find("is damaged"), std::string::npos) << r.err;
        }
        for (const char *cmd : {"query", "dump"}) {
            run_result r = tool(std::string(cmd) + " " + quote(key_));
            if (d.map) expect_one_line_failure(r, 4, "its map is not that of a queue list", cmd);
            else EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
        }
        EXPECT_TRUE(map_bytes() == damaged) << "the tool changed a damaged map";

        // Mended, the same bus checks again: nothing was rebuilt meanwhile.
        memcpy(list_->map, good.data(), good.size());
        EXPECT_EQ(tool("check " + quote(key_)).code, 0);
        EXPECT_EQ(list_->transfer->msg_counts, 3u);
        list_.reset();
        expect_no_names_left();
    }
}

TEST_F(bus_tool, gives_up_on_a_held_lock_within_its_bound) {
    list_.reset(mmq_list_create(key_.c_str(), k_map, k_records));
    ASSERT_TRUE(list_);
    ASSERT_EQ(mmq__lock_wait(list_.get()), 0);
    const uint64_t t0 = mtime_us();
    run_result r = tool("query " + quote(key_));
    const uint64_t waited_ms = (mtime_us() - t0) / 1000;
    mmq__lock_release(list_.get());
    expect_one_line_failure(r, 1, "was not had within 1 s", "lock held");
    EXPECT_LT(waited_ms, 30000u);
    EXPECT_EQ(tool("query " + quote(key_)).code, 0);
}

TEST_F(bus_tool, help_and_bad_command_lines) {
    run_result h = tool("--help");
    EXPECT_EQ(h.code, 0);
    for (const char *w : {"dump KEY", "query KEY", "check KEY", "Exit status"})
        EXPECT_NE(h.out.find(w), std::string::npos) << w;
    for (const char *c : {"dump", "query", "check"}) {
        run_result r = tool(std::string(c) + " --help");
        EXPECT_EQ(r.code, 0) << c;
        EXPECT_EQ(r.out.rfind(std::string("usage: orvex-bus ") + c, 0), 0u) << c << "\n" << r.out;
    }
    EXPECT_EQ(tool("--version").out, std::string("orvex-bus ") + ORVEX_VERSION_TEXT + "\n");

    const std::string k = quote(key_);
    struct row {
        std::string words;
        const char *says;
    } rows[] = {
        {"", "no command given"},
        {"--json", "no command given"},
        {"frobnicate " + k, "unknown command 'frobnicate'"},
        {"dump", "takes one KEY"},
        {"query a b", "takes one KEY"},
        {"check ''", "KEY is empty"},
        {"check a/b", "cannot hold '/'"},
        {"query " + std::string(MMQ_KEY_MAX + 1, 'k'), "longer than 200"},
        {"dump " + k + " --type messages", "--type takes"},
        {"dump " + k + " --type queue,,list", "--type takes"},
        {"dump " + k + " --count -1", "whole number"},
        {"dump " + k + " --count 1x", "whole number"},
        {"dump " + k + " --start 4294967296", "too large"},
        {"dump " + k + " --filter", "needs a value"},
        {"check " + k + " --type all", "unknown option '--type'"},
        {"query " + k + " --colour", "unknown option '--colour'"},
    };
    for (const row &r : rows) expect_one_line_failure(tool(r.words), 2, r.says, r.words);
    // None of them made a name under the key.
    EXPECT_EQ(shm_entries(key_), std::vector<std::string>{});
}

} // namespace

namespace {

// list shows every bus on the machine with whether a live process holds it,
// and changes nothing; remove takes away only the names of a bus nobody
// holds, and refuses one a live process holds. --help says what each
// command may change.
TEST_F(bus_tool, lists_every_bus_and_removes_only_one_nobody_holds) {
    std::string dead;
    ASSERT_NO_FATAL_FAILURE(live_and_dead(dead));
    const std::vector<std::string> left = shm_entries(dead);
    ASSERT_FALSE(left.empty());
    const std::string live_bytes = map_bytes();

    // Only this run's buses: others' live ones would be attached too.
    const std::string mine = quote(orvex_test::run_tag());
    run_result j = tool("list --json " + mine);
    ASSERT_EQ(j.code, 0) << j.err;
    const auto doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    std::map<std::string, nlohmann::json> by;
    for (const auto &b : doc["buses"]) by[b["key"].get<std::string>()] = b;
    ASSERT_TRUE(by.count(key_) && by.count(dead)) << j.out;
    EXPECT_EQ(by[key_]["alive"], true);
    EXPECT_EQ(by[key_]["queues"], 2) << "the test's queue and the transfer queue";
    EXPECT_EQ(by[key_]["bytes"], uint64_t(list_->lay.size)) << j.out;
    EXPECT_EQ(by[key_]["names"]["shm"], true);
    EXPECT_EQ(by[dead]["alive"], false);
    EXPECT_TRUE(by[dead]["queues"].is_null());
    EXPECT_EQ(by[dead]["names"]["shm"], true);
    run_result t = tool("list " + mine);
    ASSERT_EQ(t.code, 0);
    for (const std::string &l : lines_of(t.out)) {
        if (l.rfind(key_ + " ", 0) == 0) {
            EXPECT_NE(l.find(" alive "), std::string::npos) << l;
        }
        if (l.rfind(dead + " ", 0) == 0) {
            EXPECT_NE(l.find(" none "), std::string::npos) << l;
        }
    }
    EXPECT_EQ(shm_entries(dead), left) << "list changed the dead bus's names";

    expect_one_line_failure(tool("remove " + quote(key_)), 1, "is held by a live process: nothing removed", "live");
    EXPECT_EQ(map_bytes(), live_bytes);
    EXPECT_EQ(mmq_check(list_.get(), "test", 0), 0);
    EXPECT_FALSE(shm_entries(key_).empty());

    run_result r = tool("remove " + quote(dead));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("removed its " + std::to_string(left.size()) + " names"), std::string::npos) << r.out;
    EXPECT_EQ(shm_entries(dead), std::vector<std::string>{});
    expect_one_line_failure(tool("remove " + quote(dead)), 3, "no name of it in /dev/shm", "gone");
    expect_one_line_failure(tool("list a b"), 2, "list takes at most one PREFIX", "list a b");

    run_result h = tool("--help");
    for (const char *w : {"list [PREFIX] [--json]", "remove KEY", "What each command may change", "  list     nothing",
                          "  remove   the names of a bus no live process holds"})
        EXPECT_NE(h.out.find(w), std::string::npos) << w << "\n" << h.out;
    EXPECT_EQ(h.out.find("changes nothing"), std::string::npos) << "said of the tool as a whole:\n" << h.out;
}

} // namespace

namespace {

// Every command of the tool speaks JSON with --json: its report as one
// object, a failure as the error object with the exit status as its code.
TEST_F(bus_tool, every_command_reports_in_json_and_fails_in_json) {
    std::string dead;
    ASSERT_NO_FATAL_FAILURE(live_and_dead(dead));
    const std::string k = quote(key_);
    struct report {
        std::string words;
        const char *field; // a field the object must hold
    } const reports[] = {
        {"query " + k, "map_size"},
        {"check " + k, "sound"},
        {"dump " + k + " --type all", "lines"},
        {"list " + quote(orvex_test::run_tag()), "buses"},
        {"remove " + quote(dead), "removed"},
    };
    for (const report &r : reports) {
        run_result x = tool("--json " + r.words);
        EXPECT_EQ(x.code, 0) << r.words << ": " << x.err;
        const auto j = jsonshape::parsed(x.out, r.words);
        EXPECT_TRUE(j.is_object() && j.contains(r.field)) << r.words << ": " << x.out;
    }
    const auto d = jsonshape::parsed(tool("dump " + k + " --type all --json").out, "dump");
    EXPECT_EQ(d["complete"], true);
    ASSERT_GE(d["lines"].size(), 3u) << d.dump();
    EXPECT_NE(d["lines"][1].get<std::string>().find("mq.list["), std::string::npos) << d.dump();
    struct failure {
        std::string words;
        int code;
        const char *name;
    } const failures[] = {
        {"query " + quote(dead), 3, "no_bus"},
        {"dump " + k + " --type bogus", 2, "usage"},
        {"remove " + quote(dead), 3, "no_bus"},
        {"remove " + k, 1, "failed"},
        {"check", 2, "usage"},
    };
    for (const failure &f : failures) {
        run_result x = tool(f.words + " --json");
        jsonshape::expect_error(x.code, x.out, f.code, f.name, f.words);
        EXPECT_EQ(x.err.rfind("orvex-bus ", 0), 0u) << "the line on standard error stays: " << x.err;
    }
}

} // namespace
