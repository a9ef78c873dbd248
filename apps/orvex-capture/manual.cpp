// orvex-capture's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

// Keeps the manual's text as constant tables that capture_manual() ties into one program_doc. The
// option table hangs from the first command form, the command table from the document, and each
// link is a pointer with an element count beside it. All of it has static storage, so the pointers
// stay valid for as long as the program runs. The defaults and ranges quoted here are plain text
// that nothing in these tables enforces, so a changed default has to be changed here as well.
const orvex_tool::option_doc k_options[] = {
    {"--input URL", "a camera or stream through libavformat: rtsp://, rtsps://, http(s)://, udp://, a file, - for standard input"},
    {"--name NAME", "the camera's name (1 to 6 letters, digits, - or _): its channels NAME.video and NAME.audio, its own queue"},
    {"--rtsp-transport tcp|udp", "RTP over the RTSP connection (tcp) or over UDP (udp); default libavformat's choice"},
    {"--user USER", "the camera's user (else the URL's)"},
    {"--password-file FILE", "the password, the file's first line (else the URL's); never printed"},
    {"--open-timeout MS", "bounds a connection attempt (default 10000)"},
    {"--stall-timeout MS", "a source without a packet for MS is opened again (default 5000)"},
    {"--retry-max MS", "the longest wait between attempts, doubled from 0.5 s (default 30000)"},
    {"--video FILE", "without --input: an H.264 Annex B stream (default: the demo's)"},
    {"--audio FILE", "an AAC ADTS stream (default: the demo's)"},
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
    {"--speed N", "N times the streams' own rate, 0 to 1000000; 0 as fast as the bus takes them (default 1)"},
    {"--base MS", "the first frame's time in ms since 1970 (default: now)"},
    {"--wait S", "bounds every wait for the recorder, 1 to 3600 s (default 30)"},
    {"--config FILE", "read the options from a TOML file; the command line overrides it"},
};

// The second form carries a null table with count 0 because its text sends the reader to "the
// options above", so it has to stay after the form that holds k_options. The sizeof division gives
// 15 for the present table and follows added rows by itself; it works only where the array itself
// is visible, not through a pointer to it.
const orvex_tool::command_doc k_commands[] = {
    {"[--bus KEY] [--name NAME] [--wait S] [--config FILE] --input URL [--rtsp-transport tcp|udp] [--user USER] "
     "[--password-file FILE] [--open-timeout MS] [--stall-timeout MS] [--retry-max MS]",
     "From a camera or a stream, until it ends (a file, standard input) or a signal.\n", k_options,
     sizeof k_options / sizeof k_options[0]},
    {"[--bus KEY] [--name NAME] [--wait S] [--config FILE] [--video FILE] [--audio FILE] [--speed N] [--base MS]",
     "From an H.264 Annex B file and an ADTS file (default: the demo's), ending when every frame is\n"
     "acknowledged; the options above apply too.\n",
     nullptr, 0},
};

} // namespace

// Hands out a reference to a single object that is initialised once and lives until the program
// ends, so a caller may keep the reference and has nothing to free.
const orvex_tool::program_doc &capture_manual() {
    // The initialisers go by position: several neighbours are plain strings, so swapping two of
    // them would still compile and put the text in the wrong place. The null pointer and 0 fill a
    // pointer and count pair and must stay together.
    static const orvex_tool::program_doc doc{
        "orvex-capture",
        "Sends a camera's frames to the recorder on the bus: read through libavformat from --input URL\n"
        "without decoding (the first H.264 or H.265 video and AAC audio stream, time-stamped from the wall\n"
        "clock at the stream's start; a network source that fails or goes silent is opened again with a\n"
        "growing wait, one line per change of state), or cut from an H.264 and an ADTS file at the streams'\n"
        "own rate (or N times faster). Every frame is kept until the\n"
        "recorder acknowledges it, so frames sent while the recorder is down wait on the bus and a frame a\n"
        "dying recorder took is sent again when it asks. A full bus is waited out (back-pressure). It ends\n"
        "when every frame is acknowledged; SIGINT or SIGTERM stop it, the frames sent getting 2 s to be\n"
        "acknowledged.\n",
        k_commands,
        sizeof k_commands / sizeof k_commands[0],
        nullptr,
        0,
        "0 every frame stored, or stopped by a signal; 1 refused or not acknowledged in time, or a source\n"
        "that cannot be read (wrong password, no supported stream); 2 bad command line or configuration\n"
        "file; 3 an input or the bus cannot be opened.\n",
        "  orvex-capture --bus cam --name front --input rtsp://admin@192.168.1.20/stream1 --password-file front.pw\n"
        "  orvex-capture --bus cam --speed 4\n"
        "  orvex-capture --bus cam --video front.h264 --audio front.aac --speed 0\n"
        "  orvex-capture --config /etc/orvex/orvex-capture.toml\n"};
    return doc;
}
