// orvex-recorder's manual page, as --help-all prints it for help2man.
#include "manual.h"

namespace {

// The defaults and ranges are plain text here, so a change to one in the program's option handling
// has to be repeated by hand. The rows name their arguments in the same words as the synopsis in
// k_commands.
const orvex_tool::option_doc k_options[] = {
    {"--store IMAGE", "the image file or block device of the store (required); a new or blank one is formatted"},
    {"--bus KEY", "the bus (default $ORVEX_BUS, else \"orvex\")"},
    {"--size SIZE", "the size a new image is formatted with, 1M to 512G (default 16M)"},
    {"--cluster SIZE", "the cluster size of a new store, a power of two from 4K to 16M"},
    {"--flush MS", "how often what was written is made durable, 10 to 600000 ms (default 1000)"},
    {"--pack MS", "frames of a channel in segments of up to MS of media, a key frame starting one (default 500, 0 to 10000; 0: a segment per frame)"},
    {"--max-age AGE", "also recycle clusters older than AGE behind the newest media (N s, Ns, Nm, Nh, Nd)"},
    {"--share PCT", "keep each channel to PCT % of the data clusters, 10 to 100"},
    {"--capture ID", "the queue id of the capture that frames are asked from (default 2)"},
    {"--trace N", "send the traps and logs of the first N frames and of every request to the collector"},
    {"--config FILE", "read the options from a TOML file; the command line overrides it"},
};

// A single entry, as the program has no subcommands. The synopsis is two adjacent literals joined
// by the compiler, and the space that ends the first keeps "[--share PCT]" and "[--capture ID]"
// apart. The option count comes from sizeof, so a new row in k_options is picked up by itself, but
// the synopsis must be extended by hand.
const orvex_tool::command_doc k_commands[] = {
    {"--store IMAGE [--bus KEY] [--size SIZE] [--cluster SIZE] [--flush MS] [--pack MS] [--max-age AGE] [--share PCT] "
     "[--capture ID] [--trace N] [--config FILE]",
     nullptr, k_options, sizeof k_options / sizeof k_options[0]},
};

} // namespace

// Hands out a reference to a function-local static, built on the first call and alive until the
// process ends, so a caller may keep it. The tables it points to are static as well.
const orvex_tool::program_doc &recorder_manual() {
    // The initialisers are positional, so their order must follow the fields of program_doc. The 1
    // after k_commands is its number of entries, written by hand: a second command would need it
    // raised to 2.
    static const orvex_tool::program_doc doc{
        "orvex-recorder",
        "Writes the frames sent to it on the bus into a store on IMAGE, one writer per channel (\"video\" and\n"
        "\"audio\", or NAME.video and NAME.audio of each camera's capture, orvex-capture --name), and answers\n"
        "orvex-ctl's status and export requests. Each frame is stored once, in order, even across restarts of\n"
        "the recorder or its capture. A full store recycles its oldest sealed cluster (loop recording); a\n"
        "cluster is sealed when full and on SIGTERM or SIGINT, after which the recorder prints a summary line\n"
        "and exits. One writer per store and one recorder per bus: an image or a bus another recorder holds\n"
        "is refused. Run by systemd (orvex-recorder.service, Type=notify) it reports READY=1, STATUS= lines\n"
        "and STOPPING=1.\n",
        k_commands,
        1,
        nullptr,
        0,
        "0 stopped; 1 the store failed (a write, flush or close it refused while recording); 2 bad command\n"
        "line or configuration file; 3 the image or the bus cannot be opened or another holds it; 4 the\n"
        "image holds no valid store.\n",
        "  orvex-recorder --bus cam --store card.img --size 64M\n"
        "  orvex-recorder --config /etc/orvex/orvex-recorder.toml -q\n"
        "  orvex-recorder --store /dev/mmcblk0p3 --max-age 7d --share 60\n"};
    return doc;
}
