// orvex-trace's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

// The default is repeated in the synopsis text of --help in main.cpp; keep the two in step.
const orvex_tool::option_doc k_options[] = {
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
};

// One entry, since there are no subcommands; sizeof keeps its option count right when rows are
// added.
const orvex_tool::command_doc k_commands[] = {
    {"[--bus KEY]", nullptr, k_options, sizeof k_options / sizeof k_options[0]},
};

} // namespace

// The document is built on the first call and lives until exit, so the reference stays valid.
const orvex_tool::program_doc &collector_manual() {
    static const orvex_tool::program_doc doc{
        "orvex-trace",
        "Collects the traps and transaction logs of the components traced on the bus (orvex-recorder\n"
        "--trace N) on queue 3 and prints one line for each on standard output until SIGTERM or SIGINT,\n"
        "then a count.\n",
        k_commands,
        1,
        nullptr,
        0,
        "0 stopped; 2 bad command line; 3 the bus cannot be opened.\n",
        "  orvex-trace --bus cam\n"
        "  orvex-trace --bus cam > trace.txt &  orvex-recorder --bus cam --store card.img --trace 20\n"};
    return doc;
}
