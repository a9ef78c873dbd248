// orvex-capture's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

const orvex_tool::option_doc k_options[] = {
    {"--video FILE", "an H.264 Annex B stream (default: the demo's)"},
    {"--audio FILE", "an AAC ADTS stream (default: the demo's)"},
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
    {"--speed N", "N times the streams' own rate, 0 to 1000000; 0 as fast as the bus takes them (default 1)"},
    {"--base MS", "the first frame's time in ms since 1970 (default: now)"},
    {"--wait S", "bounds every wait for the recorder, 1 to 3600 s (default 30)"},
    {"--config FILE", "read the options from a TOML file; the command line overrides it"},
};

const orvex_tool::command_doc k_commands[] = {
    {"[--video FILE] [--audio FILE] [--bus KEY] [--speed N] [--base MS] [--wait S] [--config FILE]", nullptr,
     k_options, sizeof k_options / sizeof k_options[0]},
};

} // namespace

const orvex_tool::program_doc &capture_manual() {
    static const orvex_tool::program_doc doc{
        "orvex-capture",
        "Cuts an H.264 stream into access units and an ADTS stream into AAC frames and sends each to the\n"
        "recorder on the bus at the streams' own rate (or N times faster). Every frame is kept until the\n"
        "recorder acknowledges it, so frames sent while the recorder is down wait on the bus and a frame a\n"
        "dying recorder took is sent again when it asks. A full bus is waited out (back-pressure). It ends\n"
        "when every frame is acknowledged; SIGINT or SIGTERM stop it, the frames sent getting 2 s to be\n"
        "acknowledged.\n",
        k_commands,
        1,
        nullptr,
        0,
        "0 every frame stored, or stopped by a signal; 1 refused or not acknowledged in time; 2 bad command\n"
        "line or configuration file; 3 an input or the bus cannot be opened.\n",
        "  orvex-capture --bus cam --speed 4\n"
        "  orvex-capture --bus cam --video front.h264 --audio front.aac --speed 0\n"
        "  orvex-capture --config /etc/orvex/orvex-capture.toml\n"};
    return doc;
}
