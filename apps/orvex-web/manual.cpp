// orvex-web's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

// The defaults quoted here are plain text, not taken from the code that parses the options, so a
// changed default or limit has to be changed here as well.
const orvex_tool::option_doc k_options[] = {
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
    {"--listen ADDR:PORT", "where to listen (default 127.0.0.1:8080; [ADDR]:PORT for IPv6; port 0 takes a free one)"},
    {"--token-file FILE", "the access token, the file's first line (16 characters or more, readable by its owner only)"},
    {"--store IMAGE", "the store to read (default: the image the recorder names in its status)"},
    {"--max-connections N", "open connections at most, 1 to 100000 (default 128); one past them is answered 503"},
    {"--request-timeout MS", "a request (line, headers, body) must arrive within MS (default 10000)"},
    {"--io-timeout MS", "a read or write that makes no progress for MS ends its connection (default 5000)"},
};

// The program has no subcommands, so this one entry holds the whole command line. Its option count
// is worked out from k_options (seven rows now) and follows when a row is added.
const orvex_tool::command_doc k_commands[] = {
    {"[--bus KEY] [--listen ADDR:PORT] [--token-file FILE] [--store IMAGE] [--max-connections N] "
     "[--request-timeout MS] [--io-timeout MS]",
     nullptr, k_options,
     sizeof k_options / sizeof k_options[0]},
};

} // namespace

// The fields are filled by position, and adjacent literals join into one string, so a comma lost
// or added between lines moves every later field. The 1 after k_commands is written by hand and
// must grow with that table. The static is built on the first call, and the reference stays good
// for later callers.
const orvex_tool::program_doc &web_manual() {
    static const orvex_tool::program_doc doc{
        "orvex-web",
        "Serves the recorder on the bus over HTTP: its status, the recorded runs per channel, clips of any\n"
        "range as MP4, HLS playlists and segments, the page, protect and unprotect, and /metrics. It reads\n"
        "the store without claiming it and never writes to it. Any address but a loopback one needs\n"
        "--token-file; every request but the login form's then shows the token (\"Authorization: Bearer\n"
        "TOKEN\", or the cookie /login sets). Once it listens it prints \"orvex-web: listening on\n"
        "http://ADDR:PORT\" on standard error (and READY=1 to systemd); it runs until SIGTERM or SIGINT.\n",
        k_commands,
        1,
        nullptr,
        0,
        "0 stopped; 2 bad command line, or a listener that needs a token without one; 3 the address cannot\n"
        "be listened on, or another orvex-web serves the bus.\n",
        "  orvex-web --bus cam\n"
        "  orvex-web --bus cam --listen 0.0.0.0:8443 --token-file /etc/orvex/web.token\n"};
    return doc;
}
