// orvex-capture: the bus component that sends a camera's frames to the
// recorder: H.264 or H.265 access units and AAC frames, read from a URL
// through libavformat (--input) or cut from the demo's two files, those at
// their own rate (or N times faster). It keeps every frame until the
// recorder acknowledges it, so frames sent while the recorder is down wait
// in its queue and a frame a dying recorder took comes again when it asks
// ("frame_want"): only the frames asked for. Each run is a session of its
// own (an id picked at start, sent with every frame), so a run on a store
// that holds earlier ones is stored after them, not taken for their
// frames. SIGINT and SIGTERM stop it: no new frame goes out, those sent
// get a short while to be acknowledged, one summary line, exit 0.
#include <sys/random.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app_config.h"
#include "av_source.h"
#include "bus_args.h"
#include "cap_source.h"
#include "capture_app.h"
#include "manual.h"
#include "prog_log.h"
#include "store_rec.h"

// Where the demo's streams lie relative to the program: the build puts a
// copy there, and they are installed there.
#ifndef ORVEX_DATA_REL
#define ORVEX_DATA_REL "../share/orvex"
#endif

using namespace orvex_rec;

namespace {

// One stream's frames from the first not acknowledged on: frame seq is
// q[seq - base].
struct stream_frames {
    std::deque<capture::frame> q;
    uint32_t base = 0;
    uint32_t sent = 0;        // next frame to send for the first time
    uint32_t acked = 0;       // frames below it are stored
    std::set<uint32_t> again; // below sent, to send again
    uint32_t seen() const { return base + static_cast<uint32_t>(q.size()); }
    const capture::frame &at(uint32_t seq) const { return q[seq - base]; }
    // What is stored needs no copy any more.
    void trim() {
        while (base < acked && !q.empty()) {
            q.pop_front();
            ++base;
        }
    }
};

struct capture_state {
    busapp_comp bus{};
    uint32_t session = 0;
    std::string camera; // --name, empty for the unnamed capture
    stream_frames s[BUSAPP_CHANNELS];
    uint64_t frames_sent = 0, resent = 0;
    uint32_t stalls = 0;
    int32_t refused = 0;
    // The recorder's store is full of protected recordings for a channel:
    // the frames it refused are kept and go again from full_retry on (a
    // wait that grows to 1 s), until it takes them or --wait runs out
    // without progress.
    bool full[BUSAPP_CHANNELS] = {false, false};
    uint32_t full_retry[BUSAPP_CHANNELS] = {0, 0}, full_backoff[BUSAPP_CHANNELS] = {0, 0};
    uint32_t high[BUSAPP_CHANNELS] = {0, 0}; // sent once, before any rewind
    uint32_t last_progress = 0; // an acknowledgement that moved acked, or a want
    uint32_t last_heard = 0;    // any message of the recorder
};
capture_state g;

volatile sig_atomic_t g_stop = 0;
void on_signal(int sig) { g_stop = sig; }

// What the frames sent get to be acknowledged once a signal stops capture.
constexpr uint32_t k_drain_ms = 2000;

uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

int usage(const char *why) {
    if (why) {
        std::fprintf(stderr, "orvex-capture: %s (see --help)\n", why);
        return 2;
    }
    std::printf(
        "Usage: orvex-capture [--config FILE] [--bus KEY] [--name NAME] [--wait S]\n"
        "                     [--input URL [--rtsp-transport tcp|udp] [--user USER] [--password-file FILE]\n"
        "                      [--open-timeout MS] [--stall-timeout MS] [--retry-max MS] [--verbose]]\n"
        "                     [--video FILE] [--audio FILE] [--speed N] [--base MS]\n"
        "Sends a camera's frames to the recorder on the bus KEY ($ORVEX_BUS, else \"orvex\") and keeps\n"
        "each until the recorder has acknowledged it.\n"
        "--input URL reads rtsp://, rtsps://, http://, https://, udp:// or a file (- is standard\n"
        "input) through libavformat, without decoding: the first H.264 or H.265 video and the first AAC\n"
        "audio stream, each packet sent as it comes, time-stamped from the wall clock at the stream's\n"
        "start advanced by the stream's own times. --rtsp-transport picks RTP over the RTSP connection\n"
        "(tcp) or over UDP (udp; default: libavformat's choice). The user comes from --user or the URL\n"
        "(rtsp://USER@host/...), the password from the first line of --password-file FILE or the URL;\n"
        "it is never printed (URLs are shown with \"***\" for it). --open-timeout MS (default 10000)\n"
        "bounds a connection attempt; a network source that fails or sends no packet for\n"
        "--stall-timeout MS (default 5000) is opened again, waiting 0.5 s, then twice as long after\n"
        "each failed attempt up to --retry-max MS (default 30000); one line tells each change of state\n"
        "(reading, lost, failing and why), and the frames after a reopen are marked as a gap. A wrong\n"
        "user or password and a source without H.264, H.265 or AAC end capture (exit 1); a file or\n"
        "standard input ends it at its end, once every frame is acknowledged. --verbose adds\n"
        "libavformat's own error lines.\n"
        "Without --input it sends the access units of the H.264 or H.265 Annex B FILE (--video, the\n"
        "codec told by its content) and the frames of the ADTS FILE (--audio), by default the demo's\n"
        "streams, N times faster than their own rate (--speed, default 1; 0 as fast as the bus takes\n"
        "them), time-stamped from MS (--base, default\n"
        "now, in ms since 1970), and ends when the recorder has acknowledged every frame.\n"
        "--name NAME (1 to 6 letters, digits, - or _) names the camera: its channels are NAME.video and\n"
        "NAME.audio (the store holds 12 bytes of a channel's name), and one capture serves a name on a\n"
        "bus; without it they are video and audio. S (default 30) bounds every wait for the recorder.\n"
        "--config FILE reads the options from a TOML file (keys: the options without their dashes, at\n"
        "the top or in a [capture] table; relative paths from the file's folder); an option on the\n"
        "command line overrides the file's; an unknown key or a bad value is refused with the file,\n"
        "line and key. Run by systemd (orvex-capture@.service) it reports READY=1 once on the bus and\n"
        "STOPPING=1 at its end.\n"
        "Store times: the wall clock (or MS) at a stream's first frame, advanced by the stream's own\n"
        "times and checked against the monotonic clock; audio and video share it. A step of the wall\n"
        "clock (wall minus monotonic moving by more than 1 s: an NTP correction, a date set by hand)\n"
        "is logged once, counted in the summary line and marked on the next frame of each stream (the\n"
        "store lists the mark): forward, the times follow it (a gap in the store); back, they go on\n"
        "unbroken, ahead of the wall clock, paid back at 1 ms a second. Time stamps that wrap or jump\n"
        "(a camera restarting its clock) go on without a gap; a reopened source starts after what was\n"
        "sent. Times only increase per stream.\n"
        "Exit status: 0 every frame stored; 1 refused or not acknowledged in time, or a source that\n"
        "cannot be read (wrong password, no supported stream); 2 bad command line or configuration\n"
        "file; 3 an input or the bus cannot be opened. SIGINT or SIGTERM stop it (exit 0): no new frame\n"
        "is sent, those sent get 2 s to be acknowledged, and what is not acknowledged is left to the\n"
        "next run.\n"
        "--version prints the version.\n"
        "Log options (the libraries' lines on standard error; its own always go there; -v also shows\n"
        "libavformat's):\n%s",
        orvex_log::k_options_help);
    return 0;
}

std::string demo_stream(const char *name) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    return (exe.parent_path() / ORVEX_DATA_REL / name).lexically_normal().string();
}

// A frame sent as busapp_send sends it, its wait cut into slices so that a
// signal ends it; -4 when a signal did.
int32_t send_frame(const busapp_frame &f, uint32_t len, uint32_t wait_ms) {
    const uint32_t start = mtime_tick(), waits = g.bus.full_waits;
    int32_t r = 0;
    for (;;) {
        const uint32_t spent = static_cast<uint32_t>(mtime_tick() - start);
        const uint32_t slice = std::min<uint32_t>(100, wait_ms > spent ? wait_ms - spent : 0);
        r = busapp_send(&g.bus, &pack_type_frame, &f, len + static_cast<uint32_t>(g.camera.size()), BUSAPP_ID_RECORDER, 0, 0,
                        slice,
                        BUSAPP_SEND_WAIT_QUEUE);
        if (r == 0 || r == -1 || spent + slice >= wait_ms) break;
        if (g_stop) {
            r = -4;
            break;
        }
    }
    g.bus.full_waits = waits + (g.bus.full_waits != waits); // one wait, however many slices
    return r;
}

bool all_acked_of_sent() {
    for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c)
        if (g.s[c].acked < g.s[c].sent) return false;
    return true;
}

void progress() { g.last_progress = g.last_heard = mtime_tick(); }

bool any_full() { return std::find(std::begin(g.full), std::end(g.full), true) != std::end(g.full); }

// The recorder refused seq of channel c and every frame after it: they go
// again, in order, once the pause has passed.
void store_full(uint32_t c, uint32_t seq) {
    stream_frames &s = g.s[c];
    if (seq < s.acked || seq >= s.seen()) return; // overtaken by an acknowledgement, or none of ours
    if (seq < s.sent) s.sent = seq;
    s.again.erase(s.again.lower_bound(seq), s.again.end());
    const uint32_t now = mtime_tick();
    if (!g.full[c]) {
        if (!any_full())
            std::fprintf(stderr, "orvex-capture: the recorder's store is full of protected recordings: the frames "
                         "are kept and sent again until it takes them (unprotect a range: orvex-ctl unprotect)\n");
        g.full[c] = true;
        g.full_backoff[c] = 50;
        g.full_retry[c] = now;
    }
    // One pause per round of refusals, not one per refused frame in flight.
    if (static_cast<int32_t>(now - g.full_retry[c]) >= 0) {
        g.full_backoff[c] = std::min<uint32_t>(g.full_backoff[c] * 2, 1000);
        g.full_retry[c] = now + g.full_backoff[c];
    }
}

void store_takes(uint32_t c) {
    if (!g.full[c]) return;
    g.full[c] = false;
    if (!any_full()) std::fprintf(stderr, "orvex-capture: the recorder takes frames again\n");
}

// ms until the channel's frames may go again; 0 when they may now.
uint32_t pausing(uint32_t c) {
    const int32_t left = static_cast<int32_t>(g.full_retry[c] - mtime_tick());
    return g.full[c] && left > 0 ? static_cast<uint32_t>(left) : 0;
}

void heard() {
    g.last_heard = mtime_tick();
    g.stalls = 0;
}

// The password: the first line of the file, its line end removed.
bool read_password(const std::string &file, std::string &out, std::string &err) {
    std::ifstream f(file);
    if (!f) {
        err = "cannot read the password file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::getline(f, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return true;
}

bool parse_ms(const char *v, uint64_t least, uint64_t most, uint32_t &out) {
    uint64_t n = 0;
    if (!busapp_args::parse_u64(v, n) || n < least || n > most) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

} // namespace

extern "C" {

int capture_default_on_msg(trans_obj *o) {
    trans_destroy_obj(o, 0);
    return 0;
}

int cap_ack_on_frame_ack(trans_obj *o) {
    auto *a = static_cast<const busapp_frame_ack *>(busapp_data(o));
    if (a->channel < BUSAPP_CHANNELS && a->session == g.session) {
        heard();
        stream_frames &s = g.s[a->channel];
        const uint32_t c = a->channel;
        if (a->result == BUSAPP_ACK_FULL) {
            store_full(c, a->seq);
        } else if (a->result < 0) {
            if (!g.refused) g.refused = a->result;
        } else if (a->seq < s.seen() && a->seq + 1 > s.acked) {
            s.acked = a->seq + 1;
            s.trim();
            progress();
            store_takes(c);
        }
    }
    trans_destroy_obj(o, 0);
    return 1;
}

int cap_want_on_frame_want(trans_obj *o) {
    auto *w = static_cast<const busapp_frame_want *>(busapp_data(o));
    const uint32_t c = w->channel;
    if (c < BUSAPP_CHANNELS && w->session == g.session && w->next_seq <= g.s[c].seen() && w->end_seq >= w->next_seq) {
        heard();
        stream_frames &s = g.s[c];
        if (w->next_seq > s.acked) {
            s.acked = w->next_seq;
            s.trim();
        }
        // Only what was sent: the rest goes out in its turn. A frame asked
        // for while its copy is still waiting to go is sent once.
        const uint32_t end = std::min(w->end_seq, s.sent);
        const uint32_t from = std::max(w->next_seq, s.base);
        if (from < end) {
            orvex_log::note("orvex-capture: the recorder asks for %s %" PRIu32 " to %" PRIu32 " (%" PRIu32
                         " sent)\n", c ? "audio" : "video", from, end - 1, s.sent);
            for (uint32_t q = from; q < end; ++q) s.again.insert(q);
        }
        progress();
    }
    trans_destroy_obj(o, 0);
    return 1;
}

} // extern "C"

int main(int argc, char **argv) {
    std::string lerr;
    if (!orvex_log::take_options(argc, argv, lerr)) return usage(lerr.c_str());
    orvex_log::start();
    std::string key = busapp_args::default_key();
    std::string files[BUSAPP_CHANNELS] = {demo_stream("demo.h264"), demo_stream("demo.aac")};
    double speed = 1;
    uint64_t base = 0, wait_s = 30;
    bool based = false, file_options = false;
    capture::av_options av;
    av.verbose = orvex_log::verbose(); // -v: libavformat's lines too
    std::string password_file;
    std::vector<app_config::setting> settings;
    std::string cerr;
    if (!app_config::gather(argc, argv, "capture",
                            {"--bus", "--video", "--audio", "--speed", "--base", "--wait", "--config", "--name",
                             "--input", "--rtsp-transport", "--user", "--password-file", "--open-timeout",
                             "--stall-timeout", "--retry-max"},
                            settings, cerr))
        return usage(cerr.c_str());
    for (const app_config::setting &s : settings) {
        const std::string &a = s.option;
        const char *v = s.value.c_str();
        auto bad = [&](const std::string &why) { return usage(app_config::at(s, why).c_str()); };
        if (a == "--help" || a == "-h") return usage(nullptr);
        if (a == "--help-all") {
            orvex_tool::print_manual(capture_manual());
            return 0;
        }
        if (a == "--version") return busapp_args::print_version("orvex-capture");
        if (a == "--bus") key = v;
        else if (a == "--video" || a == "--audio") {
            files[a == "--video" ? 0 : 1] = v;
            file_options = true;
        } else if (a == "--speed") {
            char *end = nullptr;
            speed = std::strtod(v, &end);
            if (!*v || *end || !std::isfinite(speed) || speed < 0 || speed > 1e6)
                return bad("--speed takes a number from 0 to 1000000");
            file_options = true;
        } else if (a == "--base") {
            if (!busapp_args::parse_u64(v, base)) return bad("--base takes milliseconds");
            based = file_options = true;
        } else if (a == "--wait") {
            if (!busapp_args::parse_u64(v, wait_s) || wait_s == 0 || wait_s > 3600)
                return bad("--wait takes seconds from 1 to 3600");
        } else if (a == "--name") {
            if (!busapp_camera_name_ok(v))
                return bad("--name takes 1 to " + std::to_string(BUSAPP_CAMERA_NAME_MAX) +
                           " letters, digits, - or _ (a channel's name, NAME.video, holds at most " +
                           std::to_string(BUSAPP_CHANNEL_NAME_MAX) + " bytes)");
            g.camera = v;
        } else if (a == "--input") {
            if (!*v) return bad("--input takes a URL, a file or -");
            av.url = v;
        } else if (a == "--rtsp-transport") {
            if (s.value != "tcp" && s.value != "udp") return bad("--rtsp-transport takes tcp or udp");
            av.transport = v;
        } else if (a == "--user") {
            av.user = v;
        } else if (a == "--password-file") {
            password_file = v;
        } else if (a == "--open-timeout") {
            if (!parse_ms(v, 100, 600000, av.open_timeout_ms)) return bad("--open-timeout takes ms from 100 to 600000");
        } else if (a == "--stall-timeout") {
            if (!parse_ms(v, 100, 600000, av.stall_timeout_ms)) return bad("--stall-timeout takes ms from 100 to 600000");
        } else if (a == "--retry-max") {
            if (!parse_ms(v, 500, 3600000, av.backoff_max_ms)) return bad("--retry-max takes ms from 500 to 3600000");
        } else if (a == "--verbose") {
            av.verbose = true;
        } else return usage(("unknown argument " + a).c_str());
    }
    if (!av.url.empty() && file_options) return usage("--input reads its own streams: --video, --audio, --speed and --base go without it");
    if (av.url.empty() && (!av.transport.empty() || !av.user.empty() || !password_file.empty()))
        return usage("--rtsp-transport, --user and --password-file go with --input");
    if (!based) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        base = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    }
    std::string err;
    if (!password_file.empty() && !read_password(password_file, av.password, err)) {
        std::fprintf(stderr, "orvex-capture: %s\n", err.c_str());
        return 3;
    }
    std::unique_ptr<capture::source> src;
    if (av.url.empty()) {
        int code = 0;
        src = capture::open_files(files[0], files[1], base, speed, err, code);
        if (!src) {
            std::fprintf(stderr, "orvex-capture: %s\n", err.c_str());
            return code;
        }
    }
    // A fresh session id, 1 to BUSAPP_SESSION_MAX: another run's, the one
    // before above all, is unlikely (one in 16.7 million).
    while (g.session == 0) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(now_us() ^ getpid());
        g.session = r & BUSAPP_SESSION_MAX;
    }
    // SIGINT and SIGTERM stop the sending; the frames not acknowledged yet
    // are left to the next run.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    char berr[256];
    const uint32_t queue = g.camera.empty() ? BUSAPP_ID_CAPTURE : busapp_camera_queue(g.camera.c_str());
    // The component's name: what a second capture of the camera is told
    // ("one capture of camera front per bus").
    static const std::string component = g.camera.empty() ? "capture" : "capture of camera " + g.camera;
    if (busapp_open(&g.bus, key.c_str(), queue, component.c_str(), capture_registry(), 0, berr, sizeof berr) != 0) {
        std::fprintf(stderr, "orvex-capture: %s\n", berr);
        return 3;
    }
    // The camera is opened once capture holds its queue: a second capture
    // of the name is refused before it connects.
    if (!src) {
        src = capture::open_av(av, err);
        if (!src) {
            std::fprintf(stderr, "orvex-capture: %s\n", err.c_str());
            busapp_close(&g.bus, 1);
            return 2;
        }
    }
    sd_notifyf(0, "READY=1\nSTATUS=sending to the recorder on bus %s", key.c_str());
    const uint32_t wait_ms = static_cast<uint32_t>(wait_s * 1000);
    progress();
    int rc = 0;
    for (;;) {
        if (g_stop) break;
        if (g.refused) {
            std::fprintf(stderr, "orvex-capture: the recorder refused a frame: %s\n",
                         g.refused == -1 ? "bad channel" : store_err(g.refused).c_str());
            rc = 1;
            break;
        }
        {
            std::deque<capture::frame> fresh;
            src->take(now_us(), fresh);
            for (capture::frame &f : fresh)
                if (f.stream < BUSAPP_CHANNELS) g.s[f.stream].q.push_back(std::move(f));
        }
        bool done = src->ended();
        for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) done = done && g.s[c].acked >= g.s[c].seen();
        if (done) {
            if (!src->failure().empty()) {
                std::fprintf(stderr, "orvex-capture: %s\n", src->failure().c_str());
                rc = src->failure_code();
            }
            break;
        }
        // Every frame taken, in time order across the streams.
        for (;;) {
            // A frame asked for again goes first; one acknowledged meanwhile not at all.
            int pick = -1;
            uint32_t pick_seq = 0;
            for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
                stream_frames &s = g.s[c];
                while (!s.again.empty() && *s.again.begin() < s.acked) s.again.erase(s.again.begin());
                const uint32_t seq = s.again.empty() ? s.sent : *s.again.begin();
                if (seq >= s.seen() || pausing(c)) continue;
                if (pick < 0 || s.at(seq).start < g.s[pick].at(pick_seq).start) {
                    pick = static_cast<int>(c);
                    pick_seq = seq;
                }
            }
            if (pick < 0) break;
            const uint32_t c = static_cast<uint32_t>(pick);
            const capture::frame &u = g.s[c].at(pick_seq);
            busapp_frame f{};
            f.channel = c;
            f.flags = (u.key ? BUSAPP_FRAME_KEY : 0) | (u.gap ? BUSAPP_FRAME_GAP : 0) |
                      (u.clock_step ? BUSAPP_FRAME_CLOCK_STEP : 0);
            f.seq = pick_seq;
            f.session = g.session;
            f.start = u.start;
            f.end = u.end;
            f.codec = u.codec;
            pack_slot_set(&f.data, static_cast<uint32_t>(u.bytes.size()), u.bytes.data());
            busapp_slot_str(&f.camera, g.camera.c_str());
            int32_t r = send_frame(f, static_cast<uint32_t>(u.bytes.size()), wait_ms);
            if (r == -4) break;
            if (r != 0) {
                std::fprintf(stderr, "orvex-capture: %s for %" PRIu64 " s\n",
                             r == -2 ? "no recorder queue on the bus" : "the bus stayed full", wait_s);
                rc = 1;
                break;
            }
            if (pick_seq < g.s[c].sent) {
                g.s[c].again.erase(pick_seq);
                g.resent++;
            } else {
                if (g.s[c].sent < g.high[c]) g.resent++; // again after a refusal
                g.s[c].sent++;
                g.high[c] = std::max(g.high[c], g.s[c].sent);
            }
            g.frames_sent++;
            // Acknowledgements are read between frames so the bus never
            // holds more of them than one frame's worth.
            for (int n = 0; n < 64 && busapp_step(&g.bus, 0) != 0; ++n) {
            }
        }
        if (rc || g_stop) break;
        const uint32_t idle = static_cast<uint32_t>(mtime_tick() - g.last_progress);
        const uint32_t silent = static_cast<uint32_t>(mtime_tick() - g.last_heard);
        bool all_sent = true, unacked = false;
        for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
            all_sent = all_sent && g.s[c].sent >= g.s[c].seen() && g.s[c].again.empty();
            unacked = unacked || g.s[c].acked < g.s[c].sent;
        }
        // A live source that sends nothing has nothing to be acknowledged.
        if (idle >= wait_ms && unacked) {
            if (any_full())
                std::fprintf(stderr, "orvex-capture: the recorder's store stayed full of protected recordings for %"
                             PRIu64 " s\n", wait_s);
            else
                std::fprintf(stderr, "orvex-capture: no acknowledgement from the recorder for %" PRIu64 " s\n", wait_s);
            rc = 1;
            break;
        }
        if (!unacked) progress();
        if (all_sent && unacked && !any_full() && g.stalls < 12 && silent >= (1000u << g.stalls)) {
            // Not a word from the recorder for a while (1 s, then twice as
            // long each time): an acknowledgement or a want may have been
            // lost. The first and the last frame not acknowledged of each
            // stream go again: the first fills a gap, the last shows the
            // recorder what it misses, and it asks for that.
            g.stalls++;
            orvex_log::note("orvex-capture: nothing heard from the recorder for %" PRIu32 " ms (%" PRIu32
                         " times): sending the first and last frame not acknowledged again\n", silent, g.stalls);
            for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
                if (g.s[c].acked >= g.s[c].sent) continue;
                g.s[c].again.insert(g.s[c].acked);
                g.s[c].again.insert(g.s[c].sent - 1);
            }
            continue;
        }
        const uint64_t next_due = src->next_due_us();
        if (next_due == UINT64_MAX && !src->ended()) {
            // Frames come when they come: the acknowledgements are read,
            // then a short wait for the next frame.
            busapp_step(&g.bus, 0);
            src->wait(20);
        } else {
            const uint64_t now = now_us();
            uint64_t left = next_due == UINT64_MAX ? 50000 : (next_due > now ? next_due - now : 0);
            for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c)
                if (const uint32_t p = pausing(c)) left = std::min<uint64_t>(left, uint64_t(p) * 1000);
            busapp_step(&g.bus, static_cast<uint32_t>(std::min<uint64_t>(left / 1000, 50)));
        }
    }
    src->stop();
    if (g_stop) {
        // The frames sent may still be stored: their acknowledgements are
        // waited for a little, for the count to be told.
        for (const uint32_t t = mtime_tick(); !all_acked_of_sent() &&
                                               static_cast<uint32_t>(mtime_tick() - t) < k_drain_ms;)
            busapp_step(&g.bus, 20);
    }
    const orvex_rec::clock_counts cc = src->clock_counts();
    src.reset();
    sd_notify(0, "STOPPING=1");
    const uint32_t full_waits = g.bus.full_waits;
    busapp_close(&g.bus, 1);
    std::string clock_line;
    if (cc.steps) clock_line += ", " + std::to_string(cc.steps) + " wall-clock steps";
    if (cc.jumps) clock_line += ", " + std::to_string(cc.jumps) + " time stamp jumps";
    if (cc.reanchors) clock_line += ", " + std::to_string(cc.reanchors) + " re-anchorings";
    orvex_log::note("orvex-capture: %s%" PRIu64 " frames sent (%" PRIu64 " of them again, %" PRIu32
                 " waited for room on the bus), %" PRIu32 " video and %" PRIu32 " audio acknowledged%s\n",
                 g_stop ? (g_stop == SIGINT ? "stopped by SIGINT: " : "stopped by SIGTERM: ") : "", g.frames_sent,
                 g.resent, full_waits, g.s[0].acked, g.s[1].acked, clock_line.c_str());
    return g_stop ? 0 : rc;
}
