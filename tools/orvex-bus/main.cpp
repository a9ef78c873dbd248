// orvex-bus: looks at the queue list of a running bus without changing it.
#include "bus_tool.h"

namespace {

using namespace orvex_tool;

// Sets up the command line of a tool that looks at a bus's queue list. A table ties each command
// word to its handler, its usage line and its help text, and main passes that table with the
// shared help text to run_tool, whose result becomes the exit status.
const command k_commands[] = {
    {"dump", cmd_dump, "dump KEY [--type LIST] [--filter TEXT] [--start N] [--count N]",
     "The list's own dump: the list line, queues, queued and floating messages, one line\n"
     "each, numbered from 0. --type is a list split by ',' of list, queue, message,\n"
     "float-message, all and default (the same as queue, also without --type); a type\n"
     "word holding 'message' shows the queued messages as well. --filter keeps the\n"
     "messages whose allocating source file or type name holds TEXT (queue and list lines\n"
     "stay). --start and --count choose the items written (default 0 and 256; --count 0\n"
     "writes all); the end line counts every item matched.\n"},
    {"query", cmd_query, "query KEY [--json]",
     "The list's figures: map size, queue records, queues open and ever opened, floating\n"
     "messages, allocations done and failed, and every open queue with its message count.\n"},
    {"check", cmd_check, "check KEY",
     "Checks the list's map and its message buffer under the list lock.\n"},
};

// The exit numbers below are plain text tied to no constant, so a handler that starts returning
// another status makes this help wrong without any compile error.
const char k_common[] =
    "KEY is the key the bus's processes give the queue list (its names in /dev/shm start\n"
    "with it). The tool attaches to a list a live process holds and changes nothing: it\n"
    "creates no name under KEY, never rebuilds a map and opens no queue; it waits at\n"
    "most 1 s for the list lock. A list whose last holder died holding the lock is\n"
    "repaired first, as by any process of the bus. --verbose shows the kit's own log\n"
    "lines on standard error; --json prints query as JSON. Both may come before the\n"
    "command.\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed (the lock not had in time); 2 bad\n"
    "command line; 3 no live process holds a bus of KEY; 4 the bus is damaged (its map\n"
    "or its message buffer).\n";

} // namespace

int main(int argc, char **argv) {
    // The count is taken from the array, so a new row in k_commands is picked up without touching
    // main. This works only while k_commands is a true array here and not a pointer.
    const tool_desc t{"orvex-bus", k_commands, sizeof k_commands / sizeof k_commands[0], k_common};
    return run_tool(t, argc, argv);
}
