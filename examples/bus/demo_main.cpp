// orvex_bus_demo: the recording system end to end. Starts the recorder and
// capture on a bus key of its own, kills the recorder with SIGKILL in the
// middle of the recording and starts it again (the store recovers, the
// frames that waited in its queue are delivered), asks for the status and
// an export through orvex-ctl when capture has ended, and checks that
// every frame capture sent is in the store exactly once with its bytes and
// that the export decodes cleanly and holds the range's frames.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bus_args.h"
#include "es_split.h"
#include "filedev.h"
#include "frame_read.h"
#include "overlay_dev.h"
#include "segvault.h"
#include "store_rec.h"

#ifndef ORVEX_DEMO_DATA
// A fallback for builds that don't define the path. Being relative, it only works from a directory
// that has examples/data below it.
#define ORVEX_DEMO_DATA "examples/data"
#endif
#ifndef ORVEX_DEMO_OUT
#define ORVEX_DEMO_OUT "orvex-demo"
#endif
#ifndef ORVEX_APPS_BIN
#define ORVEX_APPS_BIN "apps"
#endif

using namespace orvex_rec;
namespace fs = std::filesystem;

namespace {

// Indexed like the streams in demo(), 0 video and 1 audio. The strings are also the channel names
// under which read_store files the frames, so a change here makes the check look for an empty
// channel.
const char *const k_names[2] = {"video", "audio"};

// Defaults of the command line. seed decides nothing but the moment of the kill, and down_ms is
// the pause between the kill and the second start.
struct options {
    std::string video = ORVEX_DEMO_DATA "/demo.h264";
    std::string audio = ORVEX_DEMO_DATA "/demo.aac";
    std::string dir = ORVEX_DEMO_OUT "/bus";
    std::string bin;
    uint64_t seed = 1;
    double speed = 2;
    bool kill = true;
    bool trace = false;
    uint64_t down_ms = 500;
};

// The handler sets this flag and does nothing else, since little more is allowed in a signal
// handler. wait_for and the wait before the kill poll it, and main turns it into the exit status
// after the cleanup.
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

// Monotonic, so that setting the wall clock during a run can't stretch or cut a deadline.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// A signal ends the sleep early. The polling loops read the clock again after each nap, so they
// don't depend on its full length.
void nap(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Whether a /dev/shm entry is one of the names of the bus of key: its map
// "<key>_shm", its lock "<key>_lock" or a queue's event "<key>_evt_<n>",
// each behind the prefix of its kind. Another demo's key may begin with
// this one (pid 3000 and pid 30001): a name merely containing it is not ours.
bool name_of_key(const std::string &name, const std::string &key) {
    // With the key orvexdemo3000, the entry orvex.shm.orvexdemo30001_shm passes the head
    // comparison, but its rest is "1_shm", which matches no suffix, so it is left alone.
    for (const char *prefix : {"orvex.shm.", "orvex.lock.", "orvex.evnt."}) {
        const std::string head = prefix + key;
        if (name.compare(0, head.size(), head) != 0) continue;
        const std::string rest = name.substr(head.size());
        if (rest == "_shm" || rest == "_lock") return true;
        // "_evt_" is five characters long; the size test demands at least one digit behind it,
        // because find_first_not_of also returns npos when nothing is left to search.
        if (rest.rfind("_evt_", 0) == 0 && rest.size() > 5 &&
            rest.find_first_not_of("0123456789", 5) == std::string::npos)
            return true;
    }
    return false;
}

// The children of the run and the bus's names: gone on every way out.
struct run_env {
    // Set by demo() before the first child starts, so names made by a child can be found again.
    // While it is empty, cleanup leaves /dev/shm alone.
    std::string key;
    // Children not yet reaped: start adds a pid and wait_for takes it out once it has the status.
    // A reaped pid must not stay here, since the system may give the number to another process,
    // which cleanup would then kill.
    std::vector<pid_t> pids;
    ~run_env() { cleanup(); }
    // Kills every child before waiting for the first, then removes the bus names, so no child is
    // left that could create them again. Calling it twice is harmless: main calls it and the
    // destructor does so once more, with no pids left.
    void cleanup() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
        pids.clear();
        if (key.empty()) return;
        if (DIR *d = opendir("/dev/shm")) {
            // The names are gathered first and unlinked after closedir, so the directory doesn't
            // change under readdir.
            std::vector<std::string> left;
            while (dirent *e = readdir(d))
                if (name_of_key(e->d_name, key)) left.emplace_back(e->d_name);
            closedir(d);
            for (const std::string &n : left) unlink(("/dev/shm/" + n).c_str());
        }
    }
    void forget(pid_t p) {
        for (auto it = pids.begin(); it != pids.end(); ++it)
            if (*it == p) {
                // erase invalidates the iterator, so the loop must end here.
                pids.erase(it);
                return;
            }
    }
};
run_env g_env;

// Starts a program, its standard output to out (truncated) or, without
// one, with its standard error to log (appended).
pid_t start(const std::string &prog, const std::vector<std::string> &args, const std::string &log,
            const std::string &out = std::string()) {
    // Returns -1 only if fork fails. A program that can't be executed still gives a valid pid, and
    // shows up later as exit status 127 in wait_for.
    pid_t p = fork();
    if (p < 0) return -1;
    if (p == 0) {
        // Appending keeps the recorder's first log when it is started again. Without an out file,
        // fo is the same descriptor as fe, so both streams land in the log in the order they are
        // written.
        int fe = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int fo = out.empty() ? fe : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fo >= 0) dup2(fo, 1);
        if (fe >= 0) dup2(fe, 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // The pointers borrow the strings of prog and args, which live until execv replaces the
        // process image. execv needs the closing null pointer.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // _exit rather than exit: the child holds a copy of g_env, and running its destructor here
        // would kill the siblings and remove the bus names.
        _exit(127);
    }
    g_env.pids.push_back(p);
    return p;
}

// Waits for p up to ms; its wait status, or -1 when it still runs.
int wait_for(pid_t p, uint64_t ms) {
    // With ms = 0 this is a single poll, because waitpid comes before the deadline test. So a
    // child that has ended is reported even when the time is up.
    const uint64_t end = now_ms() + ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(p, &st, WNOHANG);
        if (r == p) {
            g_env.forget(p);
            return st;
        }
        // -1 also covers an interrupted demo and a pid that is no longer our child. In the first
        // case the child stays in g_env.pids for cleanup to kill.
        if (r < 0 || now_ms() >= end || g_interrupted) return -1;
        nap(10);
    }
}

// Takes the raw status of waitpid or pclose, not an exit code. The negative case must come first,
// since the W macros have no meaning for -1.
std::string how(int st) {
    if (st < 0) return "still running";
    if (WIFSIGNALED(st)) return std::string("killed by signal ") + std::to_string(WTERMSIG(st));
    return "exit status " + std::to_string(WEXITSTATUS(st));
}

// status stays -1 when the program couldn't be started and is -1 when it didn't end in time, so a
// caller that tests for 0 covers both.
struct run_out {
    int status = -1;
    std::string out;
};

// Runs a program to its end (bounded), its standard output kept; error to log.
run_out run(const std::string &prog, const std::vector<std::string> &args, const std::string &log, uint64_t ms) {
    // A scratch file takes the output, so a long output can't block the program as a full pipe
    // would. It is read after the wait and then removed; a program that overran its time stays
    // registered and ends at cleanup.
    const std::string out = log + ".out";
    pid_t p = start(prog, args, log, out);
    run_out r;
    if (p < 0) return r;
    r.status = wait_for(p, ms);
    std::ifstream f(out);
    // Each line gets its newline back, even a last one that had none. The status loop in demo()
    // relies on that to find the end of every line.
    std::string line;
    while (std::getline(f, line)) r.out += line + "\n";
    std::remove(out.c_str());
    return r;
}

// A path as the user gave it or relative to where the demo runs.
std::string show(const std::string &path) {
    // A path two or more levels up is clearer as it was given: /tmp/a seen from /home/u becomes
    // ../../tmp/a, so /tmp/a is shown, while ../b/a stays relative.
    std::error_code ec;
    std::string p = fs::proximate(path, ec).string();
    return ec || p.rfind("../..", 0) == 0 ? path : p;
}

// Returns false so that a check can report and leave demo() in one statement.
bool fail(const std::string &why) {
    std::fprintf(stderr, "orvex_bus_demo: %s\n", why.c_str());
    return false;
}

// What the store holds of one channel: every frame's seq, times and bytes.
struct stored {
    // UINT32_MAX stands for a frame without a number and for a segment that couldn't be read. It
    // lies beyond any index of the input, so the check counts both as foreign.
    uint32_t seq;
    uint64_t start, end;
    std::vector<uint8_t> bytes;
};

// Whether the log at path says text within ms while pid runs.
bool said_within(const std::string &path, const char *text, pid_t pid, uint64_t ms) {
    // Reads the whole log again at each poll. The text is looked for before the child is polled,
    // so a line written just before it ended still counts. If the child has ended, this reaps it
    // and drops its status, so callers can only report that it didn't start.
    const uint64_t until = now_ms() + ms;
    for (;;) {
        std::ifstream f(path);
        const std::string said(std::istreambuf_iterator<char>(f), {});
        if (said.find(text) != std::string::npos) return true;
        if (now_ms() >= until || wait_for(pid, 0) >= 0) return false;
        nap(10);
    }
}

// Appends to out, so callers pass an empty map. It fails only when the image can't be opened or
// its clusters can't be listed; trouble further down shows in the frames instead. After the kill,
// the recorder must still find the image as the crash left it, which is why the file is opened
// read-only.
bool read_store(const std::string &image, std::map<std::string, std::vector<stored>> &out, std::string &err) {
    smss_dev_ctrl file{};
    file.seg_cache_num = 16;
    file.seg_index_window_num = 64;
    file.cluster_info_cache_num = 64;
    int32_t r = filedev_open(&file, image.c_str(), 0, FILEDEV_READONLY);
    if (r != 0) {
        err = image + ": " + std::strerror(-r);
        return false;
    }
    // The inner block ends the overlay's life before filedev_close, since the overlay is built on
    // file.
    bool ok = false;
    {
        // Look only: the repairs an open makes stay in memory.
        overlay_dev ov(file, filedev_size(&file));
        smss_dev_ctrl ctrl = ov.ctrl();
        smss_dev *dev = smss_create(&ctrl);
        std::vector<smss_cluster_info> all;
        if (dev && list_clusters(dev, all, err)) {
            ok = true;
            for (auto &[name, clusters] : clusters_by_channel(all)) {
                for (const smss_cluster_info &ci : clusters) {
                    std::vector<smss_seg_info> segs;
                    // A cluster whose segments can't be listed adds nothing, so its frames turn up
                    // as lost in the final check.
                    if (list_segments(dev, ci.phy_id, segs) != 0) continue;
                    // If this gives null, the segments are still walked and each counts as
                    // unreadable, rather than vanishing from the result.
                    smss_cluster_hdl *rd = smss_cluster_open(dev, ci.phy_id, 'r');
                    std::vector<uint8_t> payload;
                    std::vector<stored_frame> frames;
                    std::string why;
                    for (const smss_seg_info &s : segs) {
                        // This fs is a local state and hides the filesystem alias of the same
                        // name.
                        const frames_state fs = rd ? read_frames(dev, rd, ci.phy_id, s, payload, frames, why)
                                                   : frames_state::unreadable;
                        // Unchecked frames are accepted, because the final check compares their
                        // bytes with the input anyway.
                        if (fs != frames_state::ok && fs != frames_state::unchecked) {
                            // Counted, with no bytes: the check names it changed.
                            out[name].push_back(stored{UINT32_MAX, s.start_time, s.end_time, {}});
                            continue;
                        }
                        // The bytes are copied because payload is reused for the next segment.
                        for (const stored_frame &f : frames)
                            out[name].push_back(stored{f.has_seq ? f.seq : UINT32_MAX, f.start, f.end,
                                                       std::vector<uint8_t>(payload.begin() + f.offset,
                                                                            payload.begin() + f.offset + f.len)});
                    }
                    if (rd) smss_cluster_close(dev, rd);
                }
            }
        } else if (err.empty()) {
            err = image + ": the store cannot be opened";
        }
        // The device goes after its cluster handles are closed and before the overlay it was
        // created on.
        if (dev) smss_destroy(dev);
    }
    filedev_close(&file);
    return ok;
}

// A null why means --help. The result is the exit status for main: 0 for help, 2 for a bad command
// line.
int usage(const char *why) {
    if (why) {
        std::fprintf(stderr, "orvex_bus_demo: %s (see --help)\n", why);
        return 2;
    }
    std::printf("Usage: orvex_bus_demo [--seed N] [--speed N] [--no-kill] [--down MS] [--trace] [--dir DIR] [--bin DIR]\n"
                "Records the demo streams through the bus: orvex-capture sends every frame to orvex-recorder,\n"
                "which is killed with SIGKILL at a moment picked by the seed and started again MS later\n"
                "(default 500); then orvex-ctl asks for the status and an export, and every frame is checked.\n"
                "--speed N plays the streams N times faster than real time (default 2). --trace starts the\n"
                "trace collector orvex-trace and traces the recorder's first frames and its requests.\nFiles go to DIR "
                "(default %s); the programs are taken from %s or --bin.\n"
                "Exit status: 0 every check passed; 1 a check failed; 2 bad command line.\n", ORVEX_DEMO_OUT "/bus",
                ORVEX_APPS_BIN);
    return 0;
}

// Splits the input itself to know what must be stored, runs the programs, and compares the store
// and the export with its own split. Each failure returns at once and leaves the running children
// to g_env.
bool demo(const options &o) {
    std::string err;
    es_stream s[2];
    // In milliseconds. Capture gets the same value through --base; the stored times are compared
    // exactly, so the two must agree.
    const uint64_t base = 1798000000000ull; // 2026-12-24, fixed so that every run stores the same times
    if (!read_file(o.video, s[0].bytes, err) || !read_file(o.audio, s[1].bytes, err) ||
        !split_h264(s[0], base, 40000, err) || !split_adts(s[1], base, err))
        return fail(err);
    std::printf("input: %s: %zu access units; %s: %zu AAC frames\n", show(o.video).c_str(), s[0].units.size(),
                show(o.audio).c_str(), s[1].units.size());

    fs::create_directories(o.dir);
    const std::string image = o.dir + "/store.img", mp4 = o.dir + "/out.mp4";
    const std::string rec_log = o.dir + "/recorder.log", cap_log = o.dir + "/capture.log",
                      ctl_log = o.dir + "/ctl.log";
    // The logs are appended to and searched for start messages, so text from an earlier run would
    // pass for a start. An old store would add frames to the count.
    for (const std::string &f : {image, mp4, rec_log, cap_log, ctl_log}) std::remove(f.c_str());
    // The pid keeps demos running at the same time on separate buses.
    g_env.key = "orvexdemo" + std::to_string(getpid());
    const std::string rec = o.bin + "/orvex-recorder", cap = o.bin + "/orvex-capture", ctl = o.bin + "/orvex-ctl";
    // Used for both starts, so the second recorder opens the same store on the same bus.
    std::vector<std::string> rec_args = {"--bus", g_env.key, "--store", image, "--size", "8M"};
    const std::string trc_log = o.dir + "/trace.log", trc_out = o.dir + "/trace.txt";
    pid_t tp = -1;
    if (o.trace) {
        std::remove(trc_log.c_str());
        // The collector's standard output goes to trace.txt, which is parsed at the end, and its
        // standard error to trace.log, where the start message is awaited.
        tp = start(o.bin + "/orvex-trace", {"--bus", g_env.key}, trc_log, trc_out);
        // Traces go to its queue: it must be open before anyone traces.
        if (!said_within(trc_log, "collecting", tp, 20000))
            return fail("the trace collector did not start (see " + trc_log + ")");
        rec_args.insert(rec_args.end(), {"--trace", "3"});
        std::printf("trace: the collector serves queue 3; the recorder traces its first 3 frames after each start "
                    "and every request\n");
    }

    pid_t rp = start(rec, rec_args, rec_log);
    // The capture waits for the recorder's queue; no sleep needed.
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", o.speed);
    // Counts for a run without a kill; otherwise it is set again once the recorder serves its
    // queue.
    uint64_t t0 = now_ms();
    pid_t cp = start(cap, {"--bus", g_env.key, "--video", o.video, "--audio", o.audio, "--speed", speed, "--base",
                           std::to_string(base), "--wait", "20"},
                     cap_log);
    if (rp < 0 || cp < 0) return fail("the programs cannot be started from " + o.bin);
    std::printf("bus: key %s: recorder (queue 1, store %s) and capture (queue 2, speed %s) started\n",
                g_env.key.c_str(), show(image).c_str(), speed);

    const double length_ms = static_cast<double>(s[0].units.back().end - base);
    if (o.kill) {
        // The recording starts once the recorder serves its queue: on a loaded
        // machine that may be after the kill moment counted from its start.
        if (!said_within(rec_log, "orvex-recorder: on bus", rp, 20000))
            return fail("the recorder did not start (see " + rec_log + ")");
        t0 = now_ms();
        // Somewhere in the middle 60 % of the recording.
        const uint64_t at = static_cast<uint64_t>(length_ms / (o.speed > 0 ? o.speed : 50) *
                                                  (0.2 + 0.6 * static_cast<double>((o.seed * 2654435761u) % 1000) / 1000.0));
        while (now_ms() - t0 < at && !g_interrupted) nap(5);
        // A recorder that is already gone would make the kill test nothing.
        if (wait_for(rp, 0) >= 0) return fail("the recorder ended before it was killed (see " + rec_log + ")");
        kill(rp, SIGKILL);
        // Reaping it makes sure that the process is gone before its image is read.
        wait_for(rp, 10000);
        std::map<std::string, std::vector<stored>> before;
        if (!read_store(image, before, err)) return fail(err);
        std::printf("kill: SIGKILL to the recorder at %.3f s (seed %" PRIu64 "); its store holds %zu video and %zu "
                    "audio frames\n", static_cast<double>(now_ms() - t0) / 1000.0, o.seed, before["video"].size(),
                    before["audio"].size());
        nap(static_cast<uint32_t>(o.down_ms));
        rp = start(rec, rec_args, rec_log);
        if (rp < 0) return fail("the recorder cannot be started again");
        std::printf("restart: recorder started again after %" PRIu64 " ms; the frames sent meanwhile waited in "
                    "its queue\n", o.down_ms);
    }

    const int cst = wait_for(cp, 120000);
    // The test for -1 comes first, because WIFEXITED can't be asked about a wait that gave no
    // status.
    if (cst < 0 || !WIFEXITED(cst) || WEXITSTATUS(cst) != 0)
        return fail("capture " + how(cst) + " (see " + cap_log + ")");
    // Its own count of what it sent again for the recorder that died.
    unsigned long sent = 0, again = 0;
    {
        // The last matching line wins. A line with the prefix but another form leaves the numbers
        // as they were.
        std::ifstream f(cap_log);
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("orvex-capture: ", 0) == 0) std::sscanf(line.c_str(), "orvex-capture: %lu frames sent (%lu", &sent, &again);
    }
    std::printf("capture: every frame acknowledged after %.3f s; %lu frames sent, %lu of them again\n",
                static_cast<double>(now_ms() - t0) / 1000.0, sent, again);

    // Both requests are answered by the recorder, so they must come before its SIGTERM.
    run_out st = run(ctl, {"--bus", g_env.key, "--timeout", "10000", "status"}, ctl_log, 30000);
    if (st.status != 0) return fail("orvex-ctl status: " + how(st.status) + " (see " + ctl_log + ")");
    for (size_t b = 0, e; b < st.out.size(); b = e + 1) {
        e = st.out.find('\n', b);
        std::printf("status: %s\n", st.out.substr(b, e - b).c_str());
    }
    // Milliseconds from base, as the range computed for the check below.
    const uint64_t from = 1000, to = 3000;
    run_out ex = run(ctl, {"--bus", g_env.key, "--timeout", "30000", "export", "--from", "+" + std::to_string(from),
                           "--to", "+" + std::to_string(to), "--force", mp4},
                     ctl_log, 60000);
    if (ex.status != 0) return fail("orvex-ctl export: " + how(ex.status) + " (see " + ctl_log + ")");
    std::printf("export: %s", ex.out.c_str());

    // The recorder has to end by itself with status 0 before the image is read for the check, so
    // nothing writes to it any more.
    kill(rp, SIGTERM);
    const int rst = wait_for(rp, 20000);
    if (rst < 0 || !WIFEXITED(rst) || WEXITSTATUS(rst) != 0)
        return fail("the recorder " + how(rst) + " at SIGTERM (see " + rec_log + ")");

    if (o.trace) {
        // Stopped after the recorder, so that it still collects during the recorder's shutdown,
        // and waited for, so that the file is complete when it is read.
        kill(tp, SIGTERM);
        const int tst = wait_for(tp, 20000);
        if (tst < 0 || !WIFEXITED(tst) || WEXITSTATUS(tst) != 0)
            return fail("the trace collector " + how(tst) + " (see " + trc_log + ")");
        std::ifstream f(trc_out);
        std::string line;
        uint32_t traps = 0, logs = 0;
        std::vector<std::string> requests;
        while (std::getline(f, line)) {
            if (line.rfind("trap ", 0) == 0) traps++;
            if (line.rfind("log ", 0) == 0) {
                logs++;
                if (line.find(" rec_status ") != std::string::npos || line.find(" rec_export ") != std::string::npos)
                    requests.push_back(line);
            }
        }
        std::printf("trace: %u traps and %u transaction logs in %s\n", traps, logs, show(trc_out).c_str());
        for (const std::string &r : requests) std::printf("trace: %s\n", r.c_str());
        // One status and one export were asked for, so exactly two request lines are expected.
        if (traps == 0 || requests.size() != 2) return fail("the trace misses the requests' logs");
    }

    // Every frame once, in order, with its bytes and times.
    std::map<std::string, std::vector<stored>> in_store;
    if (!read_store(image, in_store, err)) return fail(err);
    bool ok = true;
    std::string summary;
    for (int c = 0; c < 2; ++c) {
        // A channel missing from the store gives an empty list here, and all of its frames count
        // as lost.
        const std::vector<stored> &got = in_store[k_names[c]];
        std::vector<uint32_t> seen(s[c].units.size(), 0);
        uint32_t changed = 0, foreign = 0;
        for (const stored &x : got) {
            // A frame's number is its index in the input's units, so this bound also protects the
            // two lookups below.
            if (x.seq >= seen.size()) {
                foreign++;
                continue;
            }
            seen[x.seq]++;
            const es_unit &u = s[c].units[x.seq];
            // The sizes are compared before memcmp, which therefore reads no further than the
            // stored bytes reach.
            if (x.start != u.start || x.end != u.end || x.bytes.size() != u.len ||
                std::memcmp(x.bytes.data(), s[c].bytes.data() + u.offset, u.len) != 0)
                changed++;
        }
        // twice counts the extra copies: of 100 frames with one missing and one stored three
        // times, the line says 99 of 100, 1 lost, 2 twice.
        uint32_t lost = 0, twice = 0;
        for (uint32_t n : seen) {
            if (n == 0) lost++;
            if (n > 1) twice += n - 1;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%s%s: %zu of %zu frames stored once (%u lost, %u twice, %u changed%s)",
                      c ? "; " : "", k_names[c], s[c].units.size() - lost, s[c].units.size(), lost, twice, changed,
                      foreign ? ", some without a frame number" : "");
        summary += line;
        ok = ok && lost == 0 && twice == 0 && changed == 0 && foreign == 0;
    }
    std::printf("check: %s\n", summary.c_str());
    if (!ok) return fail("the store does not hold every frame exactly once");

    // The export: the input frames from the key frame at or before from to to.
    const uint64_t f = base + from, t = base + to;
    // An export can't begin decoding between key frames, so it starts at the last one not after
    // from. With key frames at 0, 800 and 1600 ms and from = 1000, that is 800. The loop relies on
    // the units being in order of time.
    uint64_t key_start = base;
    for (const es_unit &u : s[0].units)
        if (u.key && u.start <= f) key_start = u.start;
    // Audio is counted from the video's key frame too. The end is exclusive: a frame that starts
    // exactly at 3000 ms is not wanted.
    size_t want[2] = {0, 0};
    for (int c = 0; c < 2; ++c)
        for (const es_unit &u : s[c].units)
            if (u.start >= key_start && u.start < t) want[c]++;
    // Written before the comparison, so the expected range is there even if the check fails. The
    // temporary stream closes the file at the end of the statement.
    std::ofstream(o.dir + "/range.txt") << key_start - base << " " << to << "\n";
    // %31s leaves room for the final null. The || chain keeps stoul from running on empty strings
    // when the line didn't match.
    char got_v[32] = "", got_a[32] = "";
    if (std::sscanf(ex.out.c_str(), "exported %*s %31s video and %31s audio", got_v, got_a) != 2 ||
        std::stoul(got_v) != want[0] || std::stoul(got_a) != want[1])
        return fail("the export should hold " + std::to_string(want[0]) + " video and " + std::to_string(want[1]) +
                    " audio samples");
    // ffmpeg prints nothing but errors at this level, and 2>&1 brings them into the pipe. Any text
    // counts as a failure, even with exit status 0.
    std::string cmd = "ffmpeg -nostdin -v error -i '" + mp4 + "' -f null - 2>&1";
    std::string said;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return fail("ffmpeg cannot be run");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) said += buf;
    // Called after the pipe is read to its end, so ffmpeg can't be cut off while writing. The
    // result is a wait status, which how() can word.
    const int pst = pclose(p);
    if (pst != 0 || !said.empty())
        return fail("ffmpeg does not decode " + mp4 + " cleanly (" + how(pst) + "): " + said);
    std::printf("check: the export holds the %zu video and %zu audio frames from %.3f s to %.3f s; ffmpeg decodes it "
                "without a word\n", want[0], want[1], static_cast<double>(key_start - base) / 1000.0,
                static_cast<double>(to) / 1000.0);
    std::printf("done: play it with: ffplay %s\n", show(mp4).c_str());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    o.bin = ORVEX_APPS_BIN;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = nullptr;
        if (a == "--help" || a == "-h") return usage(nullptr);
        // Options with a value fetch it in one place, so the branches below can use v without a
        // null test.
        if (a == "--seed" || a == "--speed" || a == "--dir" || a == "--bin" || a == "--down" || a == "--video" ||
            a == "--audio") {
            if (!(v = busapp_args::value(argc, argv, i))) return usage((a + " needs a value").c_str());
        }
        if (a == "--seed") {
            if (!busapp_args::parse_u64(v, o.seed)) return usage("--seed takes a whole number");
        } else if (a == "--speed") {
            char *end = nullptr;
            o.speed = std::strtod(v, &end);
            // Refuses an empty value and trailing characters. The range is written as a negated
            // condition so that NaN, for which every comparison is false, is refused too.
            if (!*v || *end || !(o.speed >= 0.25 && o.speed <= 100)) return usage("--speed takes 0.25 to 100");
        } else if (a == "--down") {
            // The limit also keeps the value within the 32 bits that nap takes.
            if (!busapp_args::parse_u64(v, o.down_ms) || o.down_ms > 60000) return usage("--down takes 0 to 60000 ms");
        } else if (a == "--no-kill") o.kill = false;
        else if (a == "--trace") o.trace = true;
        else if (a == "--dir") o.dir = v;
        else if (a == "--bin") o.bin = v;
        else if (a == "--video") o.video = v;
        else if (a == "--audio") o.audio = v;
        else return usage(("unknown argument " + a).c_str());
    }
    // Set before demo() starts a child, so an interrupt leads through the cleanup instead of
    // ending the process with children still running.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool ok = demo(o);
    g_env.cleanup();
    if (g_interrupted) std::fprintf(stderr, "orvex_bus_demo: interrupted\n");
    // An interrupted run counts as failed, even if demo() got through its checks.
    return ok && !g_interrupted ? 0 : 1;
}
