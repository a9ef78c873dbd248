// orvex-store: the command-line tool for store images (memory card dumps,
// image files, block devices).
#include "tool.h"

namespace {

using namespace orvex_tool;

// One row per subcommand: the word typed, the function declared in tool.h that runs it, the usage
// line and the help text. Adjacent string literals join into one, so a comma slipped in between
// two help lines would end the text early and push the rest into the next field. Line breaks are
// written by hand, and the second usage line of import and export is indented to match. Defaults
// quoted here (--pack 500, --fps 25, 1M clusters) are only words: a change in a command's code has
// to be repeated in its row.
const command k_commands[] = {
    {"format", cmd_format, "format IMAGE [--size SIZE] [--cluster-size SIZE] [--sector-size SIZE] [--erase] [--force] [--json]",
     "Makes a new store on IMAGE (created with --size when missing; the size of an existing\n"
     "file or device otherwise). The cluster size defaults to the smallest power of two from\n"
     "1M that can index the image; the sector size to 512. --erase fills the data areas with\n"
     "0xFF. Nothing is written to a target that holds something: a mounted device is\n"
     "refused; a store, a file system, a partition table, an MP4 file or any non-zero byte\n"
     "in the first MiB is named and kept unless --force is given. An image file has its\n"
     "room reserved first; a file system with less free space is refused, saying how much.\n"},
    {"info", cmd_info, "info IMAGE [--json] [--force]",
     "Store statistics: geometry, free, used and broken clusters, payload, and per channel\n"
     "its clusters, segments and time span. It reads the records, not the payloads:\n"
     "'check' verifies those.\n"},
    {"clusters", cmd_clusters, "clusters IMAGE [--json] [--force]",
     "The clusters in use: owner, kind, state, write permit, flags, segment count, bytes and\n"
     "the times of the first and last segment.\n"},
    {"segments", cmd_segments, "segments IMAGE CLUSTER [--json] [--force]",
     "The segments of one cluster: id, start and end time, bytes, type, flags.\n"},
    {"check", cmd_check, "check IMAGE [--json] [--force]",
     "Reads every cluster and every segment's payload and compares it with its CRC-32:\n"
     "damaged payloads, unreadable segments and broken clusters are listed by time, one\n"
     "line each (channel, cluster, segment, what is wrong). Exit status 0 when all is\n"
     "sound, 4 when anything is damaged. info counts broken clusters only; check reads\n"
     "the payloads.\n"},
    {"dump", cmd_dump, "dump IMAGE [--type LIST] [--filter TEXT] [--open CID,...] [--help-dump] [--force] [--json]",
     "The store's run-time dump of its in-memory state after opening; --open opens readers\n"
     "on the clusters given first so that they show; --type and --filter are passed on\n"
     "(dev, cluster, writer, reader, all); --help-dump prints the dump's own help. --json:\n"
     "{\"image\", \"lines\": [the dump's lines]}.\n"},
    {"import", cmd_import,
     "import IMAGE [--video FILE.h264|FILE.h265] [--audio FILE.aac] [--start T] [--fps N]\n"
     "                   [--pack MS] [--video-channel NAME] [--audio-channel NAME] [--json]",
     "Records elementary streams: H.264 or H.265 Annex B (told by its parameter sets, not\n"
     "by the name) access units and AAC ADTS frames, in clusters owned by the channel\n"
     "(default names video, audio), as the recorder does: up to --pack MS (default 500, at\n"
     "most 10000) of a channel's frames in one segment, a video key frame starting one;\n"
     "--pack 0 writes a segment per frame.\n"
     "Times start at --start (default: now; 'end' or 'end+T' goes on after the newest\n"
     "segment of those channels, '+T' counts from the store's earliest one as in export);\n"
     "the frame rate comes from the stream, else --fps (default 25). FILE may be '-' for\n"
     "standard input, or a FIFO. The input is read a few MiB at a time, whatever its size;\n"
     "a file is checked whole before anything is written (it is read twice), a pipe or a\n"
     "FIFO as it comes (what was stored before a refusal is kept).\n"},
    {"export", cmd_export,
     "export IMAGE [--from T] [--to T] OUT.mp4 [--video-channel NAME|-] [--audio-channel NAME|-] [--force]\n"
     "                   [--json]",
     "Writes the segments starting in [--from, --to) to an MP4 file; video begins at the key\n"
     "frame at or before --from. Default: everything. The only channel of each kind is\n"
     "used unless one is named; '-' leaves a track out. The file is read back and\n"
     "compared sample by sample before the command succeeds. It is written beside OUT.mp4\n"
     "and renamed over it when complete: a failure or an interrupt (Ctrl-C) leaves OUT.mp4\n"
     "as it was. An existing OUT.mp4 is replaced only with --force; OUT.mp4 cannot be '-'\n"
     "or a directory.\n"},
};

// Help that holds for more than one command. The time forms are those time_arg describes, and the
// sign matters: 12.5s is 12500 ms since 1970, while +2s is 2000 ms after the earliest segment and
// 01:02.5 is 62500 ms after it. The exit statuses repeat exit_no_image and exit_damaged from
// tool.h as plain digits, so the two must be changed together.
const char k_common[] =
    "Times T: an ISO-8601 date and time with its zone (2027-01-03T16:03:01Z,\n"
    "2027-01-03T17:03:01.250+01:00), milliseconds since 1970 as stored (1766400000123),\n"
    "or seconds with an 's' (12.5s). A leading '+' (+2s, +1500) or a clock time\n"
    "[HH:]MM:SS[.mmm] (01:02.5, 1:00:00) counts from the earliest segment in the store,\n"
    "in every command. Sizes: bytes or with K, M, G.\n"
    "Commands that only look (info, clusters, segments, check, dump, export) never write to IMAGE:\n"
    "repairs the store makes on opening stay in memory. --force reads a truncated image.\n"
    "The store's own log lines go to standard error: warnings and errors by default, none\n"
    "for a blank image. --json prints what\n"
    "every command reports as one JSON object,\n"
    "times as {\"ms\", \"utc\"}, and a failure as {\"error\": {\"code\", \"name\", \"message\"}}\n"
    "on standard output besides its line on standard error. --json may come before the\n"
    "command. Times are shown as stored (milliseconds)\n"
    "with ISO-8601 UTC beside them. Progress bars go to standard error when it is a\n"
    "terminal.\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed; 2 bad command line; 3 a file named on\n"
    "the command line (IMAGE, an input stream) cannot be opened; 4 IMAGE holds no valid\n"
    "store, is truncated or has damaged records.\n";

// The lines work as a session run from top to bottom: format creates card.img, the imports fill
// it, and the others read it. The second import uses --start end to go on after the audio already
// stored. The export takes segments starting from 1000 ms up to, but not including, 3000 ms after
// the earliest one, with video reaching back to a key frame if need be.
const char k_examples[] =
    "  orvex-store format card.img --size 64M\n"
    "  orvex-store import card.img --video demo.h264 --audio demo.aac --start 2027-01-03T16:03:00Z\n"
    "  orvex-store import card.img --audio more.aac --start end\n"
    "  orvex-store info card.img\n"
    "  orvex-store check card.img\n"
    "  orvex-store export card.img --from +1s --to 00:03 clip.mp4\n"
    "  orvex-store --json info card.img | python3 -m json.tool\n";

} // namespace

// Parses nothing itself: it ties the tables above to the shared command-line code and hands over
// the arguments untouched.
int main(int argc, char **argv) {
    // Position is the exit status: 3 is cannot_open (exit_no_image) and 4 is damaged
    // (exit_damaged). A new status goes at the index equal to its number, since an insertion in
    // the middle would rename those after it.
    static const char *const k_exit_names[] = {"ok", "failed", "usage", "cannot_open", "damaged"};
    // Values are matched by position, so their order counts. Both lengths come from sizeof on real
    // arrays, so an added row or name is counted without an edit here; on a pointer the same
    // division would give a wrong count.
    const tool_desc t{"orvex-store", k_commands, sizeof k_commands / sizeof k_commands[0], k_common, k_exit_names,
                      sizeof k_exit_names / sizeof k_exit_names[0], k_examples};
    // The result becomes the process's exit status. There is no try block here, so an exception
    // leaving run_tool would end the program through std::terminate rather than with a documented
    // status.
    return run_tool(t, argc, argv);
}
