// orvex-bus: shared pieces of the subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "postbus.h"

namespace orvex_tool {

// Exit codes beyond the shared ones (0 done, 1 failed, 2 usage).
constexpr int exit_no_bus = 3;      // no live process holds a bus of KEY
constexpr int exit_bus_damaged = 4; // the map or the message buffer is damaged

// A live bus, attached to be looked at: nothing is created under its key
// and it is never rebuilt. Refusals end the command with their code.
class bus {
public:
    explicit bus(const std::string &key);
    ~bus();
    bus(const bus &) = delete;
    bus &operator=(const bus &) = delete;
    mmq_list *list() const { return list_; }
    const std::string &key() const { return key_; }

private:
    std::string key_;
    mmq_list *list_ = nullptr;
};

// The one KEY of a command line, checked as a name of the bus.
std::string the_key(const args &a);

// The list's own dump of words (option words as mmq_dump takes them) for
// items [start, start + counts), its lines ended by "\n". stopped is set
// when the text did not fit limit bytes (its end line is then missing).
std::string dump_text(const bus &b, const std::vector<std::string> &words, uint32_t start, uint32_t counts,
                      uint32_t limit, bool *stopped = nullptr);

int cmd_dump(int argc, char **argv);
int cmd_query(int argc, char **argv);
int cmd_check(int argc, char **argv);
int cmd_list(int argc, char **argv);
int cmd_remove(int argc, char **argv);

} // namespace orvex_tool
