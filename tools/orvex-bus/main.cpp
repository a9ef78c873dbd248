// orvex-bus: looks at the queue lists of the machine's buses, and removes
// the names of one nobody holds.
#include "bus_tool.h"

namespace {

using namespace orvex_tool;

// Describes the tool as data and hands it to run_tool: a table of commands, each with its name,
// function, usage line and help text, then the common help, the names of the exit statuses and the
// examples. The work itself is in the cmd_ functions the table points to. The texts repeat facts
// held elsewhere as plain literals, such as dump's default start 0 and count 256 in cmd_dump or
// the options each command accepts, so a change there has to be made here by hand as well.
const command k_commands[] = {
    {"dump", cmd_dump, "dump KEY [--type LIST] [--filter TEXT] [--start N] [--count N] [--json]",
     "The list's own dump: the list line, queues, queued and floating messages, one line\n"
     "each, numbered from 0. --type is a list split by ',' of list, queue, message,\n"
     "float-message, all and default (the same as queue, also without --type); a type\n"
     "word holding 'message' shows the queued messages as well. --filter keeps the\n"
     "messages whose allocating source file or type name holds TEXT (queue and list lines\n"
     "stay). --start and --count choose the items written (default 0 and 256; --count 0\n"
     "writes all); the end line counts every item matched. --json: {\"key\", \"complete\",\n"
     "\"lines\": [the dump's lines]}.\n"},
    {"query", cmd_query, "query KEY [--json]",
     "The list's figures: map size, queue records, queues open and ever opened, floating\n"
     "messages, allocations done and failed, and every open queue with its message count.\n"},
    {"check", cmd_check, "check KEY [--json]",
     "Checks the list's map and its message buffer under the list lock.\n"},
    {"list", cmd_list, "list [PREFIX] [--json]",
     "Every bus with a name in /dev/shm (those whose key starts with PREFIX): its key, the size of its map, the queues open\n"
     "on it, whether a live process holds it (holders 'alive', 'none' for one whose\n"
     "processes all died, 'no map' for a lock or events without a map), and which of\n"
     "its names are there. Holders are seen from the map's file without mapping it; a\n"
     "live bus is attached, as by dump, for its queue count.\n"},
    {"remove", cmd_remove, "remove KEY [--json]",
     "Removes the names of the bus KEY from /dev/shm (its map, lock and events) when\n"
     "no live process holds it, as a bus whose processes were killed leaves them. A\n"
     "bus a live process holds is refused (status 1) and nothing is removed; a name a\n"
     "live process still uses is kept and said.\n"},
};

// The statuses told here are the shared 0 to 2 with exit_no_bus (3) and exit_bus_damaged (4) from
// bus_tool.h. Nothing ties the text to those constants, so a new or renumbered status needs an
// edit here and in k_exit_names.
const char k_common[] =
    "KEY is the key the bus's processes give the queue list (its names in /dev/shm start\n"
    "with it). What each command may change:\n"
    "  dump, query, check  attach to a list a live process holds: they create no name,\n"
    "           build or rebuild no map and open no queue. Two things any process of\n"
    "           the bus does on the way may happen: when the last holder of the list\n"
    "           lock died holding it, its step is finished or undone and the messages\n"
    "           dead processes held are taken back (the repair) before the command\n"
    "           looks; and the names a bus whose processes were all killed left (map,\n"
    "           lock, events) are removed (the command then ends with status 3). They\n"
    "           wait at most 1 s for the list lock.\n"
    "  list     nothing of a bus nobody holds; a live bus is attached as by dump.\n"
    "  remove   the names of a bus no live process holds, and nothing else.\n"
    "The kit's own log lines go to standard error (warnings and errors by default); dump\n"
    "shows places in the map as offsets and no address of this process unless --verbose.\n"
    "--json prints what each command reports as one JSON object and a failure as\n"
    "{\"error\": {\"code\", \"name\", \"message\"}} besides its line on standard error; it\n"
    "may come before the command.\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed (the lock not had in time); 2 bad\n"
    "command line; 3 no live process holds a bus of KEY; 4 the bus is damaged (its map\n"
    "or its message buffer). list: 0. remove: 0 every name removed; 1 the bus is held (or\n"
    "a name is still used); 3 no name of KEY in /dev/shm.\n";

// The dump example joins two options: type_words passes "queue,message" on as "queue,msg", and the
// filter thins out the messages while the queue lines stay.
const char k_examples[] =
    "  orvex-bus list\n"
    "  orvex-bus query cam --json\n"
    "  orvex-bus dump cam --type queue,message --filter capture\n"
    "  orvex-bus check cam\n"
    "  orvex-bus remove cam\n";

} // namespace

int main(int argc, char **argv) {
    // The position of a name is its exit status: "no_bus" is at 3 for exit_no_bus and "damaged" at
    // 4 for exit_bus_damaged. Inserting a name in the middle would shift the later ones away from
    // their codes.
    static const char *const k_exit_names[] = {"ok", "failed", "usage", "no_bus", "damaged"};
    // The values are matched to tool_desc's members by position, so their order counts. Both
    // lengths come from sizeof over the whole array, so a command or status name added to its
    // array is counted without a further edit.
    const tool_desc t{"orvex-bus", k_commands, sizeof k_commands / sizeof k_commands[0], k_common, k_exit_names,
                      sizeof k_exit_names / sizeof k_exit_names[0], k_examples};
    return run_tool(t, argc, argv);
}
