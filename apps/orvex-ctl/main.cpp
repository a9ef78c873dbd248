// orvex-ctl: asks the recorder on a bus for its status or an export, as a
// request with a reply and a time-out.
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bus_args.h"
#include "cli_json.h"
#include "client_app.h"
#include "manual.h"
#include "prog_log.h"

namespace {

// Turns one command line into one request to the recorder and its reply into text or JSON and an
// exit status. main checks the arguments, opens the bus, sends the request and then steps the bus
// until a reply handler sets answered or the time-out passes. The handlers receive nothing but the
// transaction, so this struct is how main and they share state: main sets json and undo before
// sending, and a handler sets answered and rc. rc means something only once answered is true.
struct client {
    busapp_comp bus{};
    bool json = false;
    bool undo = false; // unprotect
    bool answered = false;
    int rc = 0;
};
// The one instance, global because the extern "C" handlers have no parameter through which main
// could pass it.
client g;

// The exit statuses listed here restate the codes used by failed(), usage() and the reply
// handlers, so a new code needs a line here and a name in k_exit_names. --help prints this text,
// while --help-all prints the separate document from client_manual().
const char *k_usage =
    "Usage: orvex-ctl [--bus KEY] [--json] [--timeout MS] COMMAND\n"
    "Asks the recorder on the bus KEY ($ORVEX_BUS, else \"orvex\") and prints its reply.\n"
    "  status                                  channels, clusters, segments, first and last time,\n"
    "                                          protected ranges\n"
    "  export --from T --to T [--camera NAME] [--force] OUT.mp4\n"
    "                                          the range [from, to) as an MP4 file, checked; NAME:\n"
    "                                          the camera whose channels go (needed when several are)\n"
    "  protect --from T --to T [--channel C]   keeps [from, to) of channel C (default: every channel)\n"
    "                                          from loop recording: every cluster that holds part of it\n"
    "                                          is locked, the one being written too\n"
    "  unprotect --from T --to T [--channel C] gives those clusters back to loop recording\n"
    "Protection is by whole clusters: what shares a cluster with the range is kept with it.\n"
    "A store full of protected recordings refuses new frames until a range is unprotected.\n"
    "T: milliseconds since 1970, or +N, +Nms, +Ns past the store's first time.\n"
    "--json prints the reply as JSON, times as {\"ms\", \"utc\"} as orvex-store gives them, and a\n"
    "failure as {\"error\": {\"code\", \"name\", \"message\"}} besides its line on standard error;\n"
    "--timeout bounds the wait (default 5000 ms).\n"
    "Exit status: 0 done; 1 the recorder reported a failure; 2 bad command line;\n"
    "3 no bus or no recorder on it; 4 no reply in time; 5 the file was written without\n"
    "segments of the range the store could not give (each named on standard error).\n"
    "--version prints the version.\n";

using orvex_tool::json;

// Exit codes by name, as a JSON error gives them.
const char *const k_exit_names[] = {"ok", "failed", "usage", "cannot_open", "no_reply", "partial"};

// A failure: its line on standard error and, with --json, the error
// object on standard output. The exit code.
int failed(int code, const std::string &why) {
    // The code is used directly as an index into k_exit_names, so it must lie between 0 and 5:
    // code 4, for instance, gives "no_reply". The JSON object goes to standard output and the
    // plain line to standard error, so a script can read the one without the other.
    if (g.json) orvex_tool::print_json(orvex_tool::error_json(code, k_exit_names[code], why));
    std::fprintf(stderr, "orvex-ctl: %s\n", why.c_str());
    return code;
}

// Does what failed() does for code 2, but adds the pointer to --help on standard error only; the
// JSON message stays the bare reason. Returning the code lets main write "return usage(...)".
int usage(const std::string &why) {
    if (g.json) orvex_tool::print_json(orvex_tool::error_json(2, k_exit_names[2], why));
    std::fprintf(stderr, "orvex-ctl: %s (see --help)\n", why.c_str());
    return 2;
}

// Copies by the length the slot reports, so the text needs no terminating zero, and a null pointer
// becomes an empty string. The result owns its bytes and does not depend on the transaction being
// kept.
std::string lstr(const pack_slot &s) {
    uint32_t n = 0;
    const char *p = reinterpret_cast<const char *>(busapp_bytes(&s, &n));
    return p ? std::string(p, n) : std::string();
}

std::string utc(uint64_t ms) { return busapp_args::utc_text(ms); }

// "1766400000000", "+1500", "+1500ms", "+1.5s".
bool parse_time(const std::string &s, uint64_t &ms, bool &rel) {
    // rel is set even when the parse then fails, whereas ms is written only on success.
    rel = !s.empty() && s[0] == '+';
    std::string v = rel ? s.substr(1) : s;
    double scale = 1;
    // "ms" has to be tried before "s", since both end in the same letter: taken as seconds,
    // "1500ms" would leave "1500m" and be refused. A bare "ms" is too short for this test, falls
    // to the next one, leaves "m" and is refused below.
    if (v.size() > 2 && v.compare(v.size() - 2, 2, "ms") == 0) v.resize(v.size() - 2);
    else if (v.size() > 1 && v.back() == 's') {
        v.pop_back();
        scale = 1000;
    }
    // Restricting the characters first keeps out forms strtod would accept, such as "-5", "1e3",
    // "0x10" or "inf". "1.2.3" passes this test but fails the next, because strtod stops at the
    // second dot and *end is not zero.
    if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos) return false;
    char *end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // A very long run of digits becomes infinite and is refused. The bound of 9.0e15 lies below 2
    // to the 53rd, so whole milliseconds up to it are exact in a double and the rounded value fits
    // its integer type. "+1.5s" arrives as 1.5 with scale 1000 and gives 1500.
    if (*end || !std::isfinite(d) || d * scale > 9.0e15) return false;
    ms = static_cast<uint64_t>(std::llround(d * scale));
    return true;
}

// The replies as JSON: the record's fields, times as the tools give them
// ({"ms", "utc"}), a refusal as the error object. The records' 64-bit
// fields are only 4-aligned: they are copied, never bound to a reference.
// A field added to a reply record is added here too.
json status_json(const busapp_status_reply &r) {
    json chs = json::array();
    const uint32_t n = pack_slot_counts(&r.channels);
    auto *c = static_cast<const busapp_channel_status *>(pack_slot_ptr(&r.channels));
    // The pointer is tested along with the index, so a null array gives an empty list whatever its
    // count says. The protected ranges below are walked the same way.
    for (uint32_t i = 0; c && i < n; ++i)
        chs.push_back(json{{"name", lstr(c[i].name)},
                           {"kind", lstr(c[i].kind)},
                           {"clusters", c[i].clusters},
                           {"segments", c[i].segments},
                           {"bytes", static_cast<uint64_t>(c[i].bytes)},
                           {"first", orvex_tool::time_json(c[i].first)},
                           {"last", orvex_tool::time_json(c[i].last)},
                           {"next_seq", c[i].next_seq},
                           {"gaps", c[i].gaps},
                           {"clock_steps", c[i].clock_steps}});
    json ranges = json::array();
    const uint32_t nr = pack_slot_counts(&r.protected_ranges);
    auto *pr = static_cast<const busapp_protected_range *>(pack_slot_ptr(&r.protected_ranges));
    for (uint32_t i = 0; pr && i < nr; ++i)
        ranges.push_back(json{{"channel", lstr(pr[i].channel)},
                              {"first", orvex_tool::time_json(pr[i].first)},
                              {"last", orvex_tool::time_json(pr[i].last)},
                              {"clusters", pr[i].clusters},
                              {"bytes", static_cast<uint64_t>(pr[i].bytes)}});
    const std::string refusing = lstr(r.refusing); // "" while frames are taken
    return json{{"result", r.result},
                {"store", lstr(r.store)},
                {"clusters_total", r.clusters_total},
                {"clusters_free", r.clusters_free},
                {"recycled", r.recycled},
                {"holds_ms", static_cast<uint64_t>(r.holds_ms)},
                {"channels", chs},
                {"protected_ranges", ranges},
                {"refusing", refusing},
                {"clock_steps", r.clock_steps}};
}

// The handler calls this only for result 0; a failure goes out as the error object instead. The
// reply's message is therefore not among these fields.
json protect_json(const busapp_protect_reply &r) {
    return json{{"result", r.result},
                {"clusters", r.clusters},
                {"changed", r.changed},
                {"bytes", static_cast<uint64_t>(r.bytes)},
                {"first", orvex_tool::time_json(r.first)},
                {"last", orvex_tool::time_json(r.last)}};
}

json export_json(const busapp_export_reply &r) {
    json warnings = json::array();
    const std::string note = lstr(r.message);
    // Splits the message at newlines, one warning a line. "a\nb\n" gives "a" and "b" with no empty
    // entry for the final newline, and a last line without a newline runs to the end of the text.
    // An empty message gives an empty list, and a blank line in the middle stays as an empty
    // string.
    for (size_t at = 0; at < note.size();) {
        size_t end = note.find('\n', at);
        if (end == std::string::npos) end = note.size();
        warnings.push_back(note.substr(at, end - at));
        at = end + 1;
    }
    return json{{"result", r.result},
                {"path", lstr(r.path)},
                {"video_samples", r.video_samples},
                {"audio_samples", r.audio_samples},
                {"first", orvex_tool::time_json(r.first)},
                {"last", orvex_tool::time_json(r.last)},
                {"duration_s", static_cast<double>(r.last - r.first) / 1000.0},
                {"left_out", r.left_out},
                {"broken_clusters", r.broken_clusters},
                {"warnings", warnings}};
}

} // namespace

extern "C" {

// Gives the transaction up without touching g.answered, so a message that ends up here does not
// finish main's wait. Like the reply handlers, it must destroy the object it was given.
int client_default_on_msg(trans_obj *o) {
    trans_destroy_obj(o, 0);
    return 0;
}

// Reads the reply through r, so trans_destroy_obj has to stay after the last use of r. All three
// ways through, failure, JSON and text, meet at that one call, and an early return would skip it.
int cli_status_on_status_reply(trans_obj *o) {
    auto *r = static_cast<const busapp_status_reply *>(busapp_data(o));
    // Set for a failure reply as well: the recorder did answer, so main returns 1 from g.rc and
    // not 4 for a missing reply.
    g.answered = true;
    g.rc = r->result == 0 ? 0 : 1;
    if (r->result != 0) {
        // The code failed() returns is not needed here, because g.rc already holds 1.
        failed(1, "the recorder could not list its store (" + std::to_string(r->result) + ")");
    } else if (g.json) {
        orvex_tool::print_json(status_json(*r));
    } else {
        // The c_str() pointers come from temporary strings that live until the whole printf call
        // ends. Moving one into a const char * variable beforehand would leave it dangling.
        std::printf("store %s: %" PRIu32 " data clusters, %" PRIu32 " free%s\n", lstr(r->store).c_str(),
                    r->clusters_total, r->clusters_free,
                    r->recycled ? (", " + std::to_string(r->recycled) + " recycled for newer media").c_str() : "");
        // Left out when the figure is 0. The integer division drops the part of a second: 90500 ms
        // prints as 90 s.
        if (r->holds_ms)
            std::printf("the store holds about %" PRIu64 " s of media at the rate of what it holds\n",
                        r->holds_ms / 1000);
        uint32_t n = pack_slot_counts(&r->channels);
        auto *chs = static_cast<const busapp_channel_status *>(pack_slot_ptr(&r->channels));
        if (n == 0) std::printf("no channel recorded yet\n");
        for (uint32_t i = 0; i < n; ++i) {
            const busapp_channel_status &c = chs[i];
            // Builds the optional end of the channel's line: 0 gaps add nothing, 1 adds ", 1 gap
            // (the source was reopened)" and 3 add ", 3 gaps (the source was reopened)".
            const std::string gaps = c.gaps ? ", " + std::to_string(c.gaps) + (c.gaps == 1 ? " gap" : " gaps") +
                                                  " (the source was reopened)"
                                            : "";
            std::printf("%s (%s): %" PRIu32 " clusters, %" PRIu32 " segments, %" PRIu64 " bytes, %s to %s, next frame %"
                        PRIu32 "%s\n", lstr(c.name).c_str(), lstr(c.kind).c_str(), c.clusters, c.segments, c.bytes,
                        utc(c.first).c_str(), utc(c.last).c_str(), c.next_seq, gaps.c_str());
        }
        if (r->clock_steps)
            std::printf("the wall clock stepped %" PRIu32 " times at capture since the recorder started (marked in the "
                        "store; times on either side are on different clocks)\n", r->clock_steps);
        const uint32_t nr = pack_slot_counts(&r->protected_ranges);
        auto *prs = static_cast<const busapp_protected_range *>(pack_slot_ptr(&r->protected_ranges));
        for (uint32_t i = 0; i < nr; ++i)
            std::printf("protected: %s %s to %s, %" PRIu32 " clusters, %" PRIu64 " bytes\n", lstr(prs[i].channel).c_str(),
                        utc(prs[i].first).c_str(), utc(prs[i].last).c_str(), prs[i].clusters, prs[i].bytes);
        // Comes after the protected ranges, so the reader has just seen which ranges could be
        // unprotected.
        const std::string refusing = lstr(r->refusing);
        if (!refusing.empty())
            std::printf("frames are refused: %s: unprotect a range (orvex-ctl unprotect --from T --to T) to record "
                        "again\n", refusing.c_str());
    }
    trans_destroy_obj(o, 0);
    return 0;
}

// Serves both protect and unprotect. The wording comes from g.undo, which main sets before
// sending, and not from anything in the reply.
int cli_protect_on_protect_reply(trans_obj *o) {
    auto *r = static_cast<const busapp_protect_reply *>(busapp_data(o));
    g.answered = true;
    g.rc = r->result == 0 ? 0 : 1;
    if (r->result != 0) {
        failed(1, std::string(g.undo ? "unprotect" : "protect") + " failed: " + lstr(r->message));
    } else if (g.json) {
        orvex_tool::print_json(protect_json(*r));
    } else {
        std::printf("%s %" PRIu32 " clusters (%" PRIu32 " changed), %" PRIu64 " bytes, %s to %s%s\n",
                    g.undo ? "unprotected" : "protected", r->clusters, r->changed, r->bytes, utc(r->first).c_str(),
                    utc(r->last).c_str(), g.undo ? "" : " (whole clusters: the range and what shares them)");
    }
    trans_destroy_obj(o, 0);
    return 0;
}

int cli_export_on_export_reply(trans_obj *o) {
    auto *r = static_cast<const busapp_export_reply *>(busapp_data(o));
    g.answered = true;
    // A file that was written but lacks something counts as partial: result 0 with 2 segments left
    // out gives exit status 5, result 0 with both counts at 0 gives 0, and a non-zero result gives
    // 1 whatever the counts are.
    const bool partial = r->result == 0 && (r->left_out || r->broken_clusters);
    g.rc = r->result != 0 ? 1 : partial ? 5 : 0;
    if (r->result != 0) {
        failed(1, "export failed: " + lstr(r->message));
    } else if (g.json) {
        // A partial export still prints the normal object and not an error; left_out,
        // broken_clusters and exit status 5 are what tell it from a complete one.
        orvex_tool::print_json(export_json(*r));
    } else {
        std::printf("exported %s: %" PRIu32 " video and %" PRIu32 " audio samples, %s to %s (%.3f s)\n",
                    lstr(r->path).c_str(), r->video_samples, r->audio_samples, utc(r->first).c_str(),
                    utc(r->last).c_str(), static_cast<double>(r->last - r->first) / 1000.0);
        // The recorder's warnings, one a line as orvex-store prints them, then the count.
        const std::string note = lstr(r->message);
        // Splits the message by the same rule as export_json(), so both forms of output show the
        // same warnings; a change to one loop belongs in the other. These lines go to standard
        // error and leave the summary alone on standard output.
        for (size_t at = 0; at < note.size();) {
            size_t end = note.find('\n', at);
            if (end == std::string::npos) end = note.size();
            std::fprintf(stderr, "orvex-ctl: warning: %s\n", note.substr(at, end - at).c_str());
            at = end + 1;
        }
        if (r->left_out)
            std::fprintf(stderr, "orvex-ctl: %" PRIu32 " segments of the range could not be exported (see above)\n",
                         r->left_out);
        if (r->broken_clusters)
            std::fprintf(stderr, "orvex-ctl: %" PRIu32 " broken clusters were left out\n", r->broken_clusters);
    }
    trans_destroy_obj(o, 0);
    return 0;
}

} // extern "C"

// The arguments are checked in full before the bus is opened, so a bad command line ends here
// without a request having been sent.
int main(int argc, char **argv) {
    std::string key = busapp_args::default_key(), cmd, out, from_s, to_s, channel, camera;
    bool channel_given = false;
    uint64_t timeout = 5000;
    bool force = false;
    // Looks ahead for --json so that an error found earlier on the line is also reported as JSON:
    // in "--bogus --json status" the unknown option is met first. The look-ahead stops at "--".
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) g.json = g.json || std::strcmp(argv[i], "--json") == 0;
    std::string lerr;
    // The log options are dealt with ahead of the loop below, which answers a dash word it does
    // not know with "unknown option".
    if (!orvex_log::take_options(argc, argv, lerr)) return usage(lerr);
    orvex_log::start();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = nullptr;
        if (a == "--version") return busapp_args::print_version("orvex-ctl");
        if (a == "--help-all") {
            orvex_tool::print_manual(client_manual());
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::printf("%sLog options (the libraries' lines on standard error):\n%s", k_usage, orvex_log::k_options_help);
            return 0;
        }
        // An option that takes a value must be listed here as well as in the chain below.
        // Otherwise v is still null when the chain assigns it to a string.
        if (a == "--bus" || a == "--timeout" || a == "--from" || a == "--to" || a == "--channel" ||
            a == "--camera") {
            if (!(v = busapp_args::value(argc, argv, i))) return usage(a + " needs a value");
        }
        if (a == "--bus") key = v;
        else if (a == "--json") g.json = true;
        else if (a == "--force") force = true;
        else if (a == "--timeout") {
            // The upper limit is one hour. It also keeps the time-out well within 32 bits, the
            // width of the elapsed time it is compared with in the wait loop.
            if (!busapp_args::parse_u64(v, timeout) || timeout == 0 || timeout > 3600000)
                return usage("--timeout takes milliseconds from 1 to 3600000");
        } else if (a == "--channel") {
            channel = v;
            // Kept apart from the text so that an explicit empty --channel can be refused, while
            // leaving the option out keeps the name empty, which stands for every channel.
            channel_given = true;
        } else if (a == "--from") from_s = v;
        else if (a == "--to") to_s = v;
        else if (a == "--camera") camera = v;
        else if (a.size() > 1 && a[0] == '-') return usage("unknown option " + a);
        else if (cmd.empty()) cmd = a;
        else if (cmd == "export" && out.empty()) out = a;
        else return usage("unexpected argument " + a);
    }
    if (cmd.empty()) return usage("a command is needed: status, export, protect or unprotect");
    busapp_export_req req{};
    busapp_protect_req preq{};
    // Declared outside the export branch because its length is needed again when the request is
    // sent.
    std::string path;
    // The three commands with a range share one parse into req; protect and unprotect copy the
    // times and flags from there into preq.
    const bool ranged = cmd == "export" || cmd == "protect" || cmd == "unprotect";
    if (ranged) {
        bool rel = false;
        if (from_s.empty() || to_s.empty()) return usage(cmd + " needs --from T and --to T");
        if (!parse_time(from_s, req.from, rel)) return usage("--from takes ms, +N, +Nms or +Ns, not " + from_s);
        if (rel) req.flags |= BUSAPP_EXPORT_FROM_REL;
        if (!parse_time(to_s, req.to, rel)) return usage("--to takes ms, +N, +Nms or +Ns, not " + to_s);
        if (rel) req.flags |= BUSAPP_EXPORT_TO_REL;
        // The ends are compared only when both are absolute or both relative; with one of each,
        // the order depends on the store's first time, which is not known here. The shift lines
        // the two flag bits up, so it relies on the TO bit being twice the FROM bit. "--from +10s
        // --to +5s" compares 5000 with 10000 and is refused, and equal ends are refused too, since
        // [from, to) would be empty.
        if (((req.flags & BUSAPP_EXPORT_FROM_REL) == (req.flags & BUSAPP_EXPORT_TO_REL) >> 1) && req.to <= req.from)
            return usage("--to must lie after --from");
    }
    if (channel_given && (cmd != "protect" && cmd != "unprotect"))
        return usage("--channel goes with protect and unprotect");
    if (!camera.empty() && cmd != "export") return usage("--camera goes with export");
    if (channel_given && (channel.empty() || channel.size() > 12))
        return usage("--channel takes a channel name of 1 to 12 characters");
    if (cmd == "protect" || cmd == "unprotect") {
        if (force || !out.empty()) return usage(cmd + " takes no --force or file");
        // Must be set before the request goes out, as the reply handler words its output by it.
        g.undo = cmd == "unprotect";
        preq.from = req.from;
        preq.to = req.to;
        // The relative-time bits set for the export request pass unchanged into the protect
        // request, so the undo bit has to differ from both of them.
        preq.flags = req.flags | (g.undo ? BUSAPP_PROTECT_UNDO : 0u);
        busapp_slot_str(&preq.channel, channel.c_str());
    } else if (cmd == "export") {
        // A lone "-" gets past the option test in the argument loop, which wants more than one
        // character, and so reaches this point as a file name.
        if (out.empty() || out == "-") return usage("export needs an OUT.mp4 file name");
        if (force) req.flags |= BUSAPP_EXPORT_FORCE;
        std::error_code ec;
        // A relative name has its meaning only in this process's working directory, and another
        // process opens the file. Run in /srv/clips, "out.mp4" is sent as /srv/clips/out.mp4.
        std::filesystem::path p = std::filesystem::absolute(out, ec);
        if (ec || std::filesystem::is_directory(p, ec))
            return usage(out + " is a directory or no file name");
        // The file itself need not exist yet, but its directory must. A missing one returns 3, as
        // something that cannot be opened, and not the usage code 2.
        if (!std::filesystem::is_directory(p.parent_path(), ec)) return failed(3, p.parent_path().string() + ": no such directory");
        path = p.string();
        busapp_slot_str(&req.path, path.c_str());
        busapp_slot_str(&req.camera, camera.c_str());
    } else if (cmd != "status") {
        return usage("unknown command " + cmd);
    } else if (!from_s.empty() || !to_s.empty() || force) {
        return usage("status takes no --from, --to or --force");
    }

    char berr[256];
    // Adding the process id gives clients that run at the same time different ids on the bus.
    const uint32_t id = BUSAPP_ID_CLIENT_BASE + static_cast<uint32_t>(getpid());
    if (busapp_open(&g.bus, key.c_str(), id, "orvex-ctl", client_registry(), BUSAPP_OPEN_EXISTING, berr,
                    sizeof berr) != 0)
        return failed(3, berr);
    int32_t r;
    if (cmd == "status") {
        busapp_status_req sreq{};
        r = busapp_send(&g.bus, &pack_type_status_req, &sreq, 0, BUSAPP_ID_RECORDER, 0, 0, 0, 0);
    } else if (cmd == "protect" || cmd == "unprotect") {
        r = busapp_send(&g.bus, &pack_type_protect_req, &preq, static_cast<uint32_t>(channel.size()),
                        BUSAPP_ID_RECORDER, 0, 0, 0, 0);
    } else {
        // The fourth argument is the number of text bytes that go with the record, so it must
        // cover every string slot filled above: "/srv/a.mp4" and camera "front" make 10 + 5 = 15.
        // Protect counts its channel name, and status has no text and passes 0. A new string slot
        // has to be added to the sum.
        r = busapp_send(&g.bus, &pack_type_export_req, &req, static_cast<uint32_t>(path.size() + camera.size()),
                        BUSAPP_ID_RECORDER, 0, 0, 0, 0);
    }
    // The bus is open by now, so this path closes it before returning. -2 is reported as a missing
    // recorder and any other non-zero value as a full bus.
    if (r != 0) {
        busapp_close(&g.bus, 1);
        return failed(3, r == -2 ? "no recorder on bus \"" + key + "\"" : "the request cannot be sent: the bus is full");
    }
    // Elapsed time is an unsigned 32-bit difference, which stays right when the tick counter
    // wraps: from 4294967290 to 10 is 16.
    const uint32_t start = mtime_tick();
    // answered is tested before the clock, so a reply handled in the last step counts even if the
    // time-out passed meanwhile.
    while (!g.answered) {
        uint32_t spent = mtime_tick() - start;
        if (spent >= timeout) break;
        // The subtraction cannot go below zero, because the line before has left the loop once
        // spent reaches timeout. With 5000 ms allowed and 4950 spent, the step gets 50; earlier
        // ones get at most 100.
        busapp_step(&g.bus, static_cast<uint32_t>(std::min<uint64_t>(timeout - spent, 100)));
    }
    // Closed once for both outcomes. The result is read afterwards from g.answered and g.rc, which
    // are separate from the bus component.
    busapp_close(&g.bus, 1);
    if (!g.answered)
        return failed(4, "no reply from the recorder on bus \"" + key + "\" within " + std::to_string(timeout) + " ms");
    return g.rc;
}
