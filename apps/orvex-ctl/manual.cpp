// orvex-ctl's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

// Supplies the text of orvex-ctl's manual page as constant tables, with no parsing or bus traffic
// of its own. The option tables come first because the command table points into them, and
// client_manual() ties commands, general options, exit statuses and examples into one document
// that it hands out by reference. The limits and defaults quoted here are only text: changing one
// alters no behaviour, so text and program must be changed together.
const orvex_tool::option_doc k_export[] = {
    {"--from T", "the range's start: ms since 1970, or +N, +Nms, +Ns past the store's first time"},
    {"--to T", "its end (not included), in the same forms"},
    {"--camera NAME", "the camera whose channels go (needed when the store holds several)"},
    {"--force", "replace an existing OUT.mp4"},
};

// Shared by protect and unprotect, so the wording has to hold for both.
const orvex_tool::option_doc k_protect[] = {
    {"--from T", "the range's start, as for export"},
    {"--to T", "its end (not included)"},
    {"--channel C", "only channel C (default: every channel)"},
};

// Each row gives the synopsis, the description, then an option table with its length. The length
// comes from sizeof, so a row added to k_export or k_protect is counted without further edits;
// status has no options of its own and passes nullptr with 0.
const orvex_tool::command_doc k_commands[] = {
    {"[--bus KEY] [--json] [--timeout MS] status",
     "The recorder's store, its channels with their clusters, segments, bytes, first and last time and next\n"
     "frame, and the protected ranges.\n",
     nullptr, 0},
    {"[--bus KEY] [--json] [--timeout MS] export --from T --to T [--camera NAME] [--force] OUT.mp4",
     "The range [from, to) as an MP4 file, written by the recorder and checked.\n", k_export,
     sizeof k_export / sizeof k_export[0]},
    {"[--bus KEY] [--json] [--timeout MS] protect --from T --to T [--channel C]",
     "Keeps [from, to) from loop recording: every cluster that holds part of it is locked, the one being\n"
     "written too. Protection is by whole clusters: what shares a cluster with the range is kept with it.\n"
     "A store full of protected recordings refuses new frames until a range is unprotected.\n",
     k_protect, sizeof k_protect / sizeof k_protect[0]},
    {"[--bus KEY] [--json] [--timeout MS] unprotect --from T --to T [--channel C]",
     "Gives those clusters back to loop recording.\n", k_protect, sizeof k_protect / sizeof k_protect[0]},
};

const orvex_tool::option_doc k_options[] = {
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
    {"--json", "the reply as JSON, times as {\"ms\", \"utc\"}; a failure as {\"error\": {\"code\", \"name\", \"message\"}}"},
    {"--timeout MS", "bounds the wait for the reply, 1 to 3600000 ms (default 5000)"},
};

} // namespace

const orvex_tool::program_doc &client_manual() {
    // Initialised once, on the first call. The values are matched by position, so the two
    // table-and-count pairs and the texts after them must keep this order.
    static const orvex_tool::program_doc doc{
        "orvex-ctl",
        "Asks the recorder on the bus for its status, an export or a protected range, as a request with a\n"
        "reply and a time-out,\n"
        "and prints the reply.\n",
        k_commands,
        sizeof k_commands / sizeof k_commands[0],
        k_options,
        sizeof k_options / sizeof k_options[0],
        "0 done; 1 the recorder reported a failure; 2 bad command line; 3 no bus or no recorder on it (or\n"
        "no such directory for OUT.mp4); 4 no reply in time; 5 the file was written without segments of the\n"
        "range the store could not give (each named on standard error).\n",
        "  orvex-ctl --bus cam status\n"
        "  orvex-ctl --bus cam --json status\n"
        "  orvex-ctl --bus cam export --from +1s --to +3s clip.mp4\n"
        "  orvex-ctl --bus cam protect --from +10s --to +70s\n"};
    return doc;
}
