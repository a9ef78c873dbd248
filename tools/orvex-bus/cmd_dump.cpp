// dump: the list's own text picture: the list, queues, queued and
// floating messages, with the dump's --type and --filter.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bus_tool.h"
#include "cli_json.h"
#include "prog_log.h"

namespace orvex_tool {

namespace {

// The dump matches "msg" and "float-msg" inside its --type value; the
// words its help shows ("message", "float-message") are passed as those.
std::string type_words(const std::string &list) {
    std::string out;
    for (size_t p = 0; p <= list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        std::string w = list.substr(p, q - p);
        if (w == "message") w = "msg";
        else if (w == "float-message") w = "float-msg";
        else if (w != "all" && w != "default" && w != "list" && w != "queue" && w != "msg" && w != "float-msg")
            fail(exit_usage, "--type takes list, queue, message, float-message, all or default, not '" + w + "'");
        out += (out.empty() ? "" : ",") + w;
        p = q + 1;
    }
    return out;
}

// A place in the map is shown as its offset, no address of this process
// (--verbose keeps them).
std::string without_addresses(const std::string &text, const bus &b) {
    uintptr_t base = 0;
    if (size_t m = text.find("map[0x"); m != std::string::npos) base = std::strtoull(text.c_str() + m + 4, nullptr, 16);
    mmq_info info{};
    return orvex_log::without_addresses(text, base, mmq_query(b.list(), &info) == 0 ? info.map_size : 0);
}

} // namespace

int cmd_dump(int argc, char **argv) {
    args a(argc, argv, {"--type", "--filter", "--start", "--count"}, {"--verbose", "-v", "--json"});
    const std::string key = the_key(a);
    std::vector<std::string> words;
    if (a.has("--type")) words.insert(words.end(), {"--type", type_words(a.opt("--type"))});
    if (a.has("--filter")) words.insert(words.end(), {"--filter", a.opt("--filter")});
    const auto start = uint32_t(parse_uint("--start", a.opt("--start", "0"), UINT32_MAX));
    const auto count = uint32_t(parse_uint("--count", a.opt("--count", "256"), UINT32_MAX));
    // A line takes at most 1 KiB; all items (--count 0) get 64 MiB.
    constexpr uint64_t k_most = 64u << 20;
    const uint64_t limit = count == 0 ? k_most : std::min<uint64_t>((uint64_t(count) + 2) * 1024 + 1, k_most);
    bus b(key);
    bool stopped = false;
    std::string text = dump_text(b, words, start, count == 0 ? UINT32_MAX : count, uint32_t(limit), &stopped);
    if (!orvex_log::verbose()) text = without_addresses(text, b);
    if (a.flag("--json")) {
        print_json(json{{"key", key}, {"complete", !stopped}, {"lines", text_lines(text)}});
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (stopped)
        std::fprintf(stderr, "orvex-bus dump: the text stopped at %llu bytes; --start, --count or --filter narrow it\n",
                     static_cast<unsigned long long>(limit));
    return exit_ok;
}

} // namespace orvex_tool
