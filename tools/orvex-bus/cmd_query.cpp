// query: the list's query record, the allocation count of its list line
// and its open queues, as text or JSON.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bus_tool.h"

namespace orvex_tool {

namespace {

using json = nlohmann::ordered_json;

// Prints a bus's figures from two sources: the record mmq_query fills, and the list's text dump,
// which gives the count of successful allocations and the queue lines. cmd_query asks for the
// record first because its max_queue_counts sizes the dump. read_dump then splits the text into
// lines and field picks single numbers out of them. The two are separate calls, so on a bus in use
// the open count and the queues listed may differ.
struct queue_line {
    uint32_t id = 0, index = 0, msg_counts = 0;
};

// alloc_succs stays 0 when the dump has no list line or that line lacks the field.
struct dump_view {
    uint32_t alloc_succs = 0;
    std::vector<queue_line> queues;
};

// The number after "name[" in line, or false.
bool field(const std::string &line, const char *name, uint32_t &v) {
    const std::string at = std::string(name) + "[";
    // The ',' or '{' before the name makes it match whole: a search for "counts" does not stop
    // inside "msg-counts[".
    size_t p = line.find("," + at);
    if (p == std::string::npos) p = line.find("{" + at);
    if (p == std::string::npos) return false;
    // The 1 skips the ',' or '{'. In "{id[7]" p is 0 and "id[" has 3 characters, so s points at
    // offset 4, the "7".
    const char *s = line.c_str() + p + 1 + at.size();
    char *end = nullptr;
    const unsigned long n = std::strtoul(s, &end, 10);
    // At least one digit and a closing ']' right after it are required; v keeps its old value
    // otherwise.
    if (end == s || *end != ']') return false;
    v = uint32_t(n);
    return true;
}

// The list line and the queue lines of the dump: "[counter][item] " then
// "mq.list[" or "queue[".
dump_view read_dump(const std::string &text) {
    dump_view d;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        const std::string line = text.substr(p, e - p);
        p = e + 1;
        // In "[3][1] queue[" the "][" is at 2 and the "] " after it at 5, so the rest starts at 7.
        // A line without "][" makes the outer search start at npos, which finds nothing, and the
        // line is skipped.
        const size_t body = line.find("] ", line.find("]["));
        if (line.empty() || line[0] != '[' || body == std::string::npos) continue;
        const std::string rest = line.substr(body + 2);
        if (rest.rfind("mq.list[", 0) == 0) {
            field(rest, "alloc_succs", d.alloc_succs);
        } else if (rest.rfind("queue[", 0) == 0) {
            queue_line q;
            // A queue line lacking one of the three numbers is left out whole rather than shown
            // with a 0.
            if (field(rest, "id", q.id) && field(rest, "index", q.index) && field(rest, "msg-counts", q.msg_counts))
                d.queues.push_back(q);
        }
    }
    return d;
}

} // namespace

int cmd_query(int argc, char **argv) {
    args a(argc, argv, {}, {"--verbose", "-v", "--json"});
    bus b(the_key(a));
    mmq_info info{};
    const int32_t r = mmq_query(b.list(), &info);
    if (r == -2) fail(exit_failed, "the lock of the bus '" + b.key() + "' was not had within 1 s (a holder may be stuck)");
    if (r != 0) fail(exit_failed, "the query of the bus '" + b.key() + "' failed");
    // One line per queue record at most, and the list line.
    const uint32_t items = info.max_queue_counts + 1;
    // With 64 queue records items is 65 and the limit (65 + 2) * 1024 + 1 = 68609 bytes. The sum
    // is done in 64 bits so that the test below sees a too large value before it is narrowed to
    // 32.
    const uint64_t limit = (uint64_t(items) + 2) * 1024 + 1;
    if (limit > 0xffffffffu) fail(exit_failed, "the bus '" + b.key() + "' has too many queue records to list");
    const dump_view d = read_dump(dump_text(b, {"--type", "list,queue"}, 0, items, uint32_t(limit)));
    if (a.flag("--json")) {
        json queues = json::array();
        for (const queue_line &q : d.queues)
            queues.push_back(json{{"id", q.id}, {"index", q.index}, {"msg_counts", q.msg_counts}});
        const json j{{"key", b.key()},
                     {"map_size", info.map_size},
                     {"max_queue_counts", info.max_queue_counts},
                     {"counts", info.counts},
                     {"his_counts", info.his_counts},
                     {"float_msg_counts", info.float_msg_counts},
                     {"alloc_succs", d.alloc_succs},
                     {"alloc_fails", info.alloc_fails},
                     {"continue_alloc_fails", info.continue_alloc_fails},
                     {"queues", queues}};
        std::printf("%s\n", j.dump(2).c_str());
        return exit_ok;
    }
    std::printf("bus '%s': map of %u bytes with %u queue records\n", b.key().c_str(), info.map_size,
                info.max_queue_counts);
    std::printf("queues open        %u (%u ever opened)\n", info.counts, info.his_counts);
    std::printf("floating messages  %u\n", info.float_msg_counts);
    std::printf("allocations        %u done, %u failed (%u since the last success)\n", d.alloc_succs,
                info.alloc_fails, info.continue_alloc_fails);
    std::printf("\n%12s %8s %10s\n", "queue id", "index", "messages");
    for (const queue_line &q : d.queues) std::printf("%12u %8u %10u\n", q.id, q.index, q.msg_counts);
    return exit_ok;
}

} // namespace orvex_tool
