// orvex-capture: the bus component that cuts an H.264 Annex B stream into
// access units and an ADTS stream into AAC frames and sends each to the
// recorder at the streams' own rate (or N times faster). It keeps every
// frame until the recorder acknowledges it, so frames sent while the
// recorder is down wait in its queue and a frame a dying recorder took
// comes again when it asks ("frame_want"): only the frames asked for.
// Each run is a session of its own (an id picked at start, sent with
// every frame), so a run on a store that holds earlier ones is stored
// after them, not taken for their frames. SIGINT and SIGTERM stop it: no
// new frame goes out, those sent get a short while to be acknowledged, one
// summary line, exit 0.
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
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app_config.h"
#include "bus_args.h"
#include "capture_app.h"
#include "es_split.h"
#include "store_rec.h"

// Where the demo's streams lie relative to the program: the build puts a
// copy there, and they are installed there.
#ifndef ORVEX_DATA_REL
#define ORVEX_DATA_REL "../share/orvex"
#endif

using namespace orvex_rec;

namespace {

struct capture {
    busapp_comp bus{};
    uint32_t session = 0;
    es_stream s[BUSAPP_CHANNELS];
    uint32_t sent[BUSAPP_CHANNELS] = {0, 0};  // next frame to send for the first time
    uint32_t acked[BUSAPP_CHANNELS] = {0, 0}; // frames below it are stored
    std::set<uint32_t> again[BUSAPP_CHANNELS]; // below sent, to send again
    uint64_t frames_sent = 0, resent = 0;
    uint32_t stalls = 0;
    int32_t refused = 0;
    uint32_t last_progress = 0; // an acknowledgement that moved acked, or a want
    uint32_t last_heard = 0;    // any message of the recorder
};
capture g;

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
    std::printf("Usage: orvex-capture [--config FILE] [--bus KEY] [--video FILE] [--audio FILE] [--speed N]\n"
                "                     [--base MS] [--wait S]\n"
                "Sends the access units of an H.264 Annex B FILE and the frames of an ADTS FILE\n"
                "(default: the demo's streams) to the recorder on the bus KEY ($ORVEX_BUS, else\n"
                "\"orvex\"), N times faster than their own rate (default 1; 0 as fast as the bus takes\n"
                "them), time-stamped from MS (default: now, in ms since 1970), and ends when the\n"
                "recorder has acknowledged every frame. S (default 30) bounds every wait for the\n"
                "recorder. --config FILE reads the options from a TOML file (keys: the options without\n"
                "their dashes, at the top or in a [capture] table; relative paths from the file's folder); an\n"
                "option on the command line overrides the file's; an unknown key or a bad value is\n"
                "refused with the file, line and key. Run by systemd (orvex-capture@.service) it\n"
                "reports READY=1 once on the bus and STOPPING=1 at its end.\n"
                "Exit status: 0 every frame stored; 1 refused or not acknowledged in time; 2 bad command\n"
                "line or configuration file; 3 an input or the bus cannot be opened. SIGINT or SIGTERM\n"
                "stop it (exit 0): no new frame is sent, those sent get 2 s to be acknowledged, and\n"
                "what is not acknowledged is left to the next run.\n"
                "--version prints the version.\n");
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
        r = busapp_send(&g.bus, &pack_type_frame, &f, len, BUSAPP_ID_RECORDER, 0, 0, slice, BUSAPP_SEND_WAIT_QUEUE);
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
        if (g.acked[c] < g.sent[c]) return false;
    return true;
}

void progress() { g.last_progress = g.last_heard = mtime_tick(); }

void heard() {
    g.last_heard = mtime_tick();
    g.stalls = 0;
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
        if (a->result < 0) {
            if (!g.refused) g.refused = a->result;
        } else if (a->seq + 1 > g.acked[a->channel]) {
            g.acked[a->channel] = a->seq + 1;
            progress();
        }
    }
    trans_destroy_obj(o, 0);
    return 1;
}

int cap_want_on_frame_want(trans_obj *o) {
    auto *w = static_cast<const busapp_frame_want *>(busapp_data(o));
    const uint32_t c = w->channel;
    if (c < BUSAPP_CHANNELS && w->session == g.session && w->next_seq <= g.s[c].units.size() &&
        w->end_seq >= w->next_seq) {
        heard();
        if (w->next_seq > g.acked[c]) g.acked[c] = w->next_seq;
        // Only what was sent: the rest goes out in its turn. A frame asked
        // for while its copy is still waiting to go is sent once.
        const uint32_t end = std::min(w->end_seq, g.sent[c]);
        if (w->next_seq < end) {
            std::fprintf(stderr, "orvex-capture: the recorder asks for %s %" PRIu32 " to %" PRIu32 " (%" PRIu32
                         " sent)\n", c ? "audio" : "video", w->next_seq, end - 1, g.sent[c]);
            for (uint32_t q = w->next_seq; q < end; ++q) g.again[c].insert(q);
        }
        progress();
    }
    trans_destroy_obj(o, 0);
    return 1;
}

} // extern "C"

int main(int argc, char **argv) {
    std::string key = busapp_args::default_key();
    std::string files[BUSAPP_CHANNELS] = {demo_stream("demo.h264"), demo_stream("demo.aac")};
    double speed = 1;
    uint64_t base = 0, wait_s = 30;
    bool based = false;
    std::vector<app_config::setting> settings;
    std::string cerr;
    if (!app_config::gather(argc, argv, "capture", {"--bus", "--video", "--audio", "--speed", "--base", "--wait", "--config"},
                            settings, cerr))
        return usage(cerr.c_str());
    for (const app_config::setting &s : settings) {
        const std::string &a = s.option;
        const char *v = s.value.c_str();
        auto bad = [&](const std::string &why) { return usage(app_config::at(s, why).c_str()); };
        if (a == "--help" || a == "-h") return usage(nullptr);
        if (a == "--version") return busapp_args::print_version("orvex-capture");
        if (a == "--bus") key = v;
        else if (a == "--video") files[0] = v;
        else if (a == "--audio") files[1] = v;
        else if (a == "--speed") {
            char *end = nullptr;
            speed = std::strtod(v, &end);
            if (!*v || *end || !std::isfinite(speed) || speed < 0 || speed > 1e6)
                return bad("--speed takes a number from 0 to 1000000");
        } else if (a == "--base") {
            if (!busapp_args::parse_u64(v, base)) return bad("--base takes milliseconds");
            based = true;
        } else if (a == "--wait") {
            if (!busapp_args::parse_u64(v, wait_s) || wait_s == 0 || wait_s > 3600)
                return bad("--wait takes seconds from 1 to 3600");
        } else return usage(("unknown argument " + a).c_str());
    }
    if (!based) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        base = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    }
    std::string err;
    for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
        if (!read_file(files[c], g.s[c].bytes, err)) {
            std::fprintf(stderr, "orvex-capture: %s\n", err.c_str());
            return 3;
        }
    }
    if (!split_h264(g.s[0], base, 40000, err) || !split_adts(g.s[1], base, err)) {
        std::fprintf(stderr, "orvex-capture: %s\n", err.c_str());
        return 1;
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
    if (busapp_open(&g.bus, key.c_str(), BUSAPP_ID_CAPTURE, "capture", capture_registry(), 0, berr, sizeof berr) != 0) {
        std::fprintf(stderr, "orvex-capture: %s\n", berr);
        return 3;
    }
    sd_notifyf(0, "READY=1\nSTATUS=sending to the recorder on bus %s", key.c_str());
    const uint32_t wait_ms = static_cast<uint32_t>(wait_s * 1000);
    const uint64_t t0 = now_us();
    auto due_us = [&](const es_unit &u) {
        return speed == 0 ? t0 : t0 + static_cast<uint64_t>(static_cast<double>(u.start - base) * 1000.0 / speed);
    };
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
        bool done = true;
        for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) done = done && g.acked[c] >= g.s[c].units.size();
        if (done) break;
        // Every frame that is due, in time order across the channels.
        const uint64_t now = now_us();
        uint64_t next_due = UINT64_MAX;
        for (;;) {
            // A frame asked for again goes first; one acknowledged meanwhile not at all.
            int pick = -1;
            uint32_t pick_seq = 0;
            for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
                while (!g.again[c].empty() && *g.again[c].begin() < g.acked[c]) g.again[c].erase(g.again[c].begin());
                uint32_t seq = g.again[c].empty() ? g.sent[c] : *g.again[c].begin();
                if (seq >= g.s[c].units.size()) continue;
                const es_unit &u = g.s[c].units[seq];
                if (due_us(u) > now) {
                    next_due = std::min(next_due, due_us(u));
                    continue;
                }
                if (pick < 0 || u.start < g.s[pick].units[pick_seq].start) {
                    pick = static_cast<int>(c);
                    pick_seq = seq;
                }
            }
            if (pick < 0) break;
            const uint32_t c = static_cast<uint32_t>(pick);
            const es_unit &u = g.s[c].units[pick_seq];
            busapp_frame f{};
            f.channel = c;
            f.flags = u.key ? BUSAPP_FRAME_KEY : 0;
            f.seq = pick_seq;
            f.session = g.session;
            f.start = u.start;
            f.end = u.end;
            pack_slot_set(&f.data, u.len, g.s[c].bytes.data() + u.offset);
            int32_t r = send_frame(f, u.len, wait_ms);
            if (r == -4) break;
            if (r != 0) {
                std::fprintf(stderr, "orvex-capture: %s for %" PRIu64 " s\n",
                             r == -2 ? "no recorder queue on the bus" : "the bus stayed full", wait_s);
                rc = 1;
                break;
            }
            if (pick_seq < g.sent[c]) {
                g.again[c].erase(pick_seq);
                g.resent++;
            } else {
                g.sent[c]++;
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
        bool all_sent = true;
        for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c)
            all_sent = all_sent && g.sent[c] >= g.s[c].units.size() && g.again[c].empty();
        if (idle >= wait_ms) {
            std::fprintf(stderr, "orvex-capture: no acknowledgement from the recorder for %" PRIu64 " s\n", wait_s);
            rc = 1;
            break;
        }
        if (all_sent && g.stalls < 12 && silent >= (1000u << g.stalls)) {
            // Not a word from the recorder for a while (1 s, then twice as
            // long each time): an acknowledgement or a want may have been
            // lost. The first and the last frame not acknowledged of each
            // channel go again: the first fills a gap, the last shows the
            // recorder what it misses, and it asks for that.
            g.stalls++;
            std::fprintf(stderr, "orvex-capture: nothing heard from the recorder for %" PRIu32 " ms (%" PRIu32
                         " times): sending the first and last frame not acknowledged again\n", silent, g.stalls);
            for (uint32_t c = 0; c < BUSAPP_CHANNELS; ++c) {
                if (g.acked[c] >= g.sent[c]) continue;
                g.again[c].insert(g.acked[c]);
                g.again[c].insert(g.sent[c] - 1);
            }
            continue;
        }
        uint64_t left = next_due == UINT64_MAX ? 50000 : (next_due > now_us() ? next_due - now_us() : 0);
        busapp_step(&g.bus, static_cast<uint32_t>(std::min<uint64_t>(left / 1000, 50)));
    }
    if (g_stop) {
        // The frames sent may still be stored: their acknowledgements are
        // waited for a little, for the count to be told.
        for (const uint32_t t = mtime_tick(); !all_acked_of_sent() &&
                                               static_cast<uint32_t>(mtime_tick() - t) < k_drain_ms;)
            busapp_step(&g.bus, 20);
    }
    sd_notify(0, "STOPPING=1");
    const uint32_t full_waits = g.bus.full_waits;
    busapp_close(&g.bus, 1);
    std::fprintf(stderr, "orvex-capture: %s%" PRIu64 " frames sent (%" PRIu64 " of them again, %" PRIu32
                 " waited for room on the bus), %" PRIu32 " video and %" PRIu32 " audio acknowledged\n",
                 g_stop ? (g_stop == SIGINT ? "stopped by SIGINT: " : "stopped by SIGTERM: ") : "", g.frames_sent,
                 g.resent, full_waits, g.acked[0], g.acked[1]);
    return g_stop ? 0 : rc;
}
