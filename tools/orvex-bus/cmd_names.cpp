// list and remove: the buses whose names are in /dev/shm, and the names of
// a bus nobody holds any more. A bus of key K is the region "K_shm", the
// lock "K_lock" and the events "K_evt_N", each a file under the kit's
// prefix for its kind.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "basekit.h"
#include "bus_tool.h"

namespace orvex_tool {

namespace {

using json = nlohmann::ordered_json;

// Groups the files of /dev/shm by bus key, then lists the buses or removes the names of one. Both
// commands start from scan, which strips the kind's prefix, because the kit's calls here are given
// names such as "cam_shm" without it. cmd_list adds what it learns from the region's holders and,
// for a live bus, from a short attach. cmd_remove must settle the region before it touches the
// lock and the events, as the region tells whether the bus is still held.
const char k_dir[] = "/dev/shm/";
const char k_shm[] = "orvex.shm.", k_lock[] = "orvex.lock.", k_evnt[] = "orvex.evnt.";

// A bus may have any subset of these names, so bytes has a meaning only when shm is set. Event
// names are stored whole because their numbers cannot be derived from the key; the region's and
// the lock's names are rebuilt from it.
struct bus_names {
    bool shm = false, lock = false;
    uint64_t bytes = 0;
    std::vector<std::string> events; // "K_evt_N" names
};

// The "<=" also refuses a name that is nothing but the tail, so "_shm" yields no empty key while
// "cam_shm" gives "cam". head is left as it was on false.
bool ends_with(const std::string &s, const std::string &tail, std::string &head) {
    if (s.size() <= tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) return false;
    head = s.substr(0, s.size() - tail.size());
    return true;
}

// Every bus key with a name in /dev/shm, and which names it has.
std::map<std::string, bus_names> scan() {
    std::map<std::string, bus_names> found;
    DIR *d = opendir(k_dir);
    if (!d) fail(exit_failed, std::string("cannot read ") + k_dir + ": " + std::strerror(errno));
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        std::string key;
        // sizeof counts the ending zero byte, hence the - 1. "orvex.shm.cam_shm" is cut to
        // "cam_shm", and ends_with leaves "cam" in key.
        if (n.rfind(k_shm, 0) == 0 && ends_with(n.substr(sizeof k_shm - 1), "_shm", key)) {
            struct stat st {};
            bus_names &b = found[key];
            b.shm = true;
            // The file may vanish between readdir and stat; the bus then stays in the result with
            // 0 bytes.
            if (stat((k_dir + n).c_str(), &st) == 0) b.bytes = uint64_t(st.st_size);
        } else if (n.rfind(k_lock, 0) == 0 && ends_with(n.substr(sizeof k_lock - 1), "_lock", key)) {
            found[key].lock = true;
        } else if (n.rfind(k_evnt, 0) == 0) {
            const std::string rest = n.substr(sizeof k_evnt - 1);
            // The last "_evt_" is taken, so a key may hold that text itself: "a_evt_b_evt_3"
            // belongs to the key "a_evt_b".
            const size_t at = rest.rfind("_evt_");
            // The number starts 5 characters after at, the length of "_evt_": in "cam_evt_12" at
            // is 3 and the digits start at 8. The search for a non-digit finds nothing in an empty
            // number either, so "cam_evt_" needs the size test of its own.
            if (at == std::string::npos || at == 0 || rest.find_first_not_of("0123456789", at + 5) != std::string::npos ||
                at + 5 == rest.size())
                continue;
            found[rest.substr(0, at)].events.push_back(rest);
        }
    }
    closedir(d);
    return found;
}

// 1 a live process maps the bus's region, 0 none does, -1 no region.
int alive(const std::string &key) {
    const int32_t r = shm_in_use((key + "_shm").c_str());
    return r == 1 ? 1 : r == 0 ? 0 : -1;
}

// Queues open on a live bus, or -1 when it cannot be looked at.
int64_t open_queues(const std::string &key) {
    int32_t why = 0;
    mmq_list *l = mmq_list_attach(key.c_str(), &why);
    if (!l) return -1;
    mmq_info info{};
    const int32_t r = mmq_query(l, &info);
    // The list is given back before r is looked at, so a failed query leaves no attach behind.
    mmq_list_destroy(l);
    return r == 0 ? int64_t(info.counts) : -1;
}

} // namespace

int cmd_list(int argc, char **argv) {
    args a(argc, argv, {}, {"--verbose", "-v", "--json"});
    if (a.positional().size() > 1) fail(exit_usage, "list takes at most one PREFIX");
    const std::string prefix = a.positional().empty() ? "" : a.positional()[0];
    auto found = scan();
    // erase returns the element after the one removed, which is why the loop header has no step.
    // An empty prefix matches at position 0 of any key and keeps them all.
    for (auto it = found.begin(); it != found.end();)
        it = it->first.rfind(prefix, 0) == 0 ? std::next(it) : found.erase(it);
    json rows = json::array();
    if (!a.flag("--json"))
        std::printf("%-24s %12s %7s %-8s %s\n", "key", "bytes", "queues", "holders", "names");
    for (const auto &[key, b] : found) {
        // Without a region there is nothing to ask about holders. Attaching is tried for a live
        // bus alone, so queues stays -1 for the others and is shown as "-" or null, distinct from
        // 0 open queues.
        const int live = b.shm ? alive(key) : -1;
        const int64_t queues = live == 1 ? open_queues(key) : -1;
        std::string names = std::string(b.shm ? "shm " : "") + (b.lock ? "lock " : "") +
                            std::to_string(b.events.size()) + " events";
        const char *holders = live == 1 ? "alive" : live == 0 ? "none" : "no map";
        if (a.flag("--json")) {
            rows.push_back(json{{"key", key},
                                {"bytes", b.shm ? json(b.bytes) : json(nullptr)},
                                {"queues", queues >= 0 ? json(queues) : json(nullptr)},
                                {"alive", live == 1},
                                {"names", json{{"shm", b.shm}, {"lock", b.lock}, {"events", b.events.size()}}}});
            continue;
        }
        std::printf("%-24s %12s %7s %-8s %s\n", key.c_str(), b.shm ? std::to_string(b.bytes).c_str() : "-",
                    queues >= 0 ? std::to_string(queues).c_str() : "-", holders, names.c_str());
    }
    if (a.flag("--json")) std::printf("%s\n", json{{"buses", rows}}.dump(2).c_str());
    return exit_ok;
}

int cmd_remove(int argc, char **argv) {
    args a(argc, argv, {}, {"--verbose", "-v", "--json"});
    const std::string key = the_key(a);
    // The scan supplies the event names to remove, and a key with none of its names left ends with
    // status 3.
    const auto found = scan();
    const auto it = found.find(key);
    if (it == found.end()) fail(exit_no_bus, "no bus with the key '" + key + "': no name of it in /dev/shm");
    const bus_names &b = it->second;
    // The region first: a live holder keeps the whole bus, nothing goes.
    if (b.shm) {
        const int32_t r = shm_remove_unused((key + "_shm").c_str());
        if (r < 0) fail(exit_failed, "the map of the bus '" + key + "' cannot be removed");
        if (r == 0 && alive(key) == 1)
            fail(exit_failed, "the bus '" + key + "' is held by a live process: nothing removed");
    }
    uint32_t removed = b.shm ? 1 : 0, kept = 0;
    if (b.lock) {
        const int32_t r = mlock_remove_unused((key + "_lock").c_str());
        (r == 1 ? removed : kept) += 1;
    }
    for (const std::string &e : b.events) {
        const int32_t r = mevent_remove_unused(e.c_str());
        (r == 1 ? removed : kept) += 1;
    }
    // The failure is raised after all names were tried. A map, a lock and 3 events of which one is
    // in use give 4 removed and 1 kept, and status 1.
    if (kept)
        fail(exit_failed, "the bus '" + key + "': " + std::to_string(removed) + " names removed, " +
                              std::to_string(kept) + " kept because a live process still uses them");
    if (a.flag("--json"))
        std::printf("%s\n", json{{"key", key},
                                 {"removed", removed},
                                 {"names", json{{"shm", b.shm}, {"lock", b.lock}, {"events", b.events.size()}}}}
                                 .dump(2)
                                 .c_str());
    else
        std::printf("bus '%s': removed its %u names (%s%s%zu events)\n", key.c_str(), removed, b.shm ? "map, " : "",
                    b.lock ? "lock, " : "", b.events.size());
    return exit_ok;
}

} // namespace orvex_tool
