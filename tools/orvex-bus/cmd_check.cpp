// check: the message buffer's own check, under the list lock.
#include <cstdio>

#include "bus_tool.h"
#include "cli_json.h"

namespace orvex_tool {

// Attaches to the bus of KEY, runs mmq_check on its list and turns the result into an exit status.
// The report of a sound bus is reached only with 0: -2 and other failures end with status 1, -3
// with status 4.
int cmd_check(int argc, char **argv) {
    args a(argc, argv, {}, {"--verbose", "-v", "--json"});
    bus b(the_key(a));
    const int32_t r = mmq_check(b.list(), "orvex-bus", 0);
    if (r == -2) fail(exit_failed, "the lock of the bus '" + b.key() + "' was not had within 1 s (a holder may be stuck)");
    if (r == -3)
        fail(exit_bus_damaged, "the bus '" + b.key() + "' is damaged: its message buffer or its lists do not check");
    if (r != 0) fail(exit_failed, "the check of the bus '" + b.key() + "' failed");
    if (a.flag("--json")) print_json(json{{"key", b.key()}, {"sound", true}});
    else std::printf("bus '%s': sound (map and message buffer checked)\n", b.key().c_str());
    return exit_ok;
}

} // namespace orvex_tool
