// The recording system through its programs: the demo driver (recorder
// killed with SIGKILL while capture sends), orvex-ctl's refusals and
// time-out, and a live recorder's replies as JSON.
#include "../common/die_with_parent.h"
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "busapp.h"
#ifndef BUS_ONLY_DEMO
#include "capture_app.h"
#endif
#include "frame_md5.h"
#include "tool_run.h"

using namespace tooltest;

namespace {

const std::string k_bin = BUS_BIN, k_demo = BUS_DEMO, k_data = BUS_DATA, k_out = BUS_OUT;

[[maybe_unused]] std::string unique_key(const char *what) {
    static int n = 0;
    return "orvbt" + std::to_string(getpid()) + "_" + std::to_string(n++) + what;
}

std::vector<std::string> shm_names(const std::string &part) {
    std::vector<std::string> out;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (std::strstr(e->d_name, part.c_str())) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// No name of the key left behind (removed, so one failure stays one).
void expect_no_names(const std::string &key) {
    for (const std::string &n : shm_names(key)) {
        ADD_FAILURE() << "left in /dev/shm: " << n;
        unlink(("/dev/shm/" + n).c_str());
    }
}

[[maybe_unused]] size_t lines_of(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}


class bus_demo : public ::testing::TestWithParam<int> {};

// Every frame in the store once across the crash, and the export equal,
// picture by picture and frame by frame, to the inputs of its range.
TEST_P(bus_demo, no_frame_lost_or_repeated_across_a_killed_recorder) {
    const int seed = GetParam();
    const std::string dir = k_out + "/demo_" + std::to_string(seed);
    // Faster runs for odd seeds: the backlog and the resends differ.
    const std::string speed = seed % 2 ? "4" : "2";
    run_result r = run(quote(k_demo) + " --seed " + std::to_string(seed) + " --speed " + speed +
                       " --dir " + quote(dir));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char *word : {"input:", "bus:", "kill:", "restart:", "capture:", "status:", "export:", "check:", "done:"})
        EXPECT_NE(("\n" + r.out).find(std::string("\n") + word), std::string::npos) << "no " << word << " line:\n" << r.out;
    EXPECT_NE(r.out.find("video: 125 of 125 frames stored once (0 lost, 0 twice, 0 changed); audio: 217 of 217 "
                         "frames stored once (0 lost, 0 twice, 0 changed)"),
              std::string::npos)
        << r.out;
    // The restart costs at most what the recorder lacked when it was killed
    // (each missing frame asked for once), for each time capture heard
    // nothing for long (a slow restart) its probe of at most two frames per
    // channel, and a few sent while it read its queue. Whether the frames
    // that waited in the queue are heard before the recorder asks depends on
    // how fast a loaded machine restarts it, so that is not counted on.
    std::smatch sent;
    ASSERT_TRUE(std::regex_search(r.out, sent, std::regex("capture: .*; (\\d+) frames sent, (\\d+) of them again")))
        << r.out;
    const unsigned long total = std::stoul(sent[1].str()), again = std::stoul(sent[2].str());
    EXPECT_EQ(total - again, 342u) << r.out;
    const std::string cap_log = slurp(dir + "/capture.log");
    size_t probes = 0;
    for (size_t at = 0; (at = cap_log.find("nothing heard from the recorder", at)) != std::string::npos; ++at) probes++;
    std::smatch held;
    ASSERT_TRUE(std::regex_search(r.out, held, std::regex("its store holds (\\d+) video and (\\d+) audio frames")))
        << r.out;
    const unsigned long lacked = 342u - std::stoul(held[1].str()) - std::stoul(held[2].str());
    EXPECT_LE(again, lacked + 4 + 4 * probes) << r.out << cap_log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("bus: key (\\S+):"))) << r.out;
    expect_no_names(m[1].str());

    // range.txt: the export's start (the key frame at or before --from) and end, ms into the recording.
    unsigned start = 0, end = 0;
    std::ifstream(dir + "/range.txt") >> start >> end;
    ASSERT_GT(end, start);
    const std::string mp4 = dir + "/out.mp4";
    const auto video_in = frame_md5(k_data + "/demo.h264", true);
    const auto audio_in = frame_md5(k_data + "/demo.aac", false, true);
    ASSERT_EQ(video_in.size(), 125u);
    ASSERT_EQ(audio_in.size(), 217u);
    // 25 fps; AAC frames of 1024 samples at 44.1 kHz, the first at 0.
    auto audio_at = [](unsigned t) {
        size_t j = 0;
        while (j * 1024 * 1000 / 44100 < t) ++j;
        return j;
    };
    EXPECT_EQ(frame_md5(mp4, true), slice(video_in, start / 40, end / 40));
    EXPECT_EQ(frame_md5(mp4, false), slice(audio_in, audio_at(start), audio_at(end)));
    run_result probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quote(mp4));
    EXPECT_EQ(probe.out, "h264\naac\n");
}

INSTANTIATE_TEST_SUITE_P(seeds, bus_demo, ::testing::Values(BUS_SEEDS));

#ifndef BUS_ONLY_DEMO

// Whether a /dev/shm entry is exactly a name of the bus of key.
bool name_of(const std::string &n, const std::string &key) {
    static const std::regex form("orvex\\.(shm|lock|evnt)\\.(.*)_(shm|lock|evt_[0-9]+)");
    std::smatch m;
    return std::regex_match(n, m, form) && m[2].str() == key;
}

std::vector<std::string> names_of(const std::string &key) {
    std::vector<std::string> out;
    for (const std::string &n : shm_names(key))
        if (name_of(n, key)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// A demo's key is "orvexdemo" and its pid: another demo's key may begin
// with it (pid 3000 and 30001) or it with the other's. A demo that ends
// while those buses live removes its own names only: the other buses keep
// their map, lock and events, and the message waiting in them.
TEST(bus_demo_names, an_ending_demo_leaves_the_buses_whose_keys_extend_or_begin_its_own) {
    const std::string demo = k_demo, dir = k_out + "/demo_names";
    const std::string log = k_out + "/demo_names.log";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t parent = getpid();
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        die_with_parent(parent);
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(99);
        FILE *out = std::freopen(log.c_str(), "w", stdout);
        if (!out || dup2(fileno(stdout), 2) < 0) _exit(98);
        execl(demo.c_str(), demo.c_str(), "--no-kill", "--speed", "4", "--dir", dir.c_str(), nullptr);
        _exit(127);
    }
    close(go[0]);
    // The other demos' keys: the pid with one more digit, and without its last.
    const std::string pid = std::to_string(p), mine = "orvexdemo" + pid;
    std::vector<std::string> keys;
    for (char d = '0'; d <= '9' && keys.empty(); ++d)
        if (shm_names(mine + d).empty()) keys.push_back(mine + d);
    const std::string shorter = mine.substr(0, mine.size() - 1);
    if (names_of(shorter).empty()) keys.push_back(shorter);
    struct bus {
        std::string key;
        mmq_list *list = nullptr;
        void *msg = nullptr;
        std::vector<std::string> names;
    };
    std::vector<bus> buses;
    // Whatever fails, the demo and the buses go.
    struct guard {
        pid_t child;
        std::vector<bus> &b;
        ~guard() {
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            for (bus &x : b) {
                if (!x.list) continue;
                mmq_close(x.list, BUSAPP_ID_RECORDER);
                mmq_list_destroy(x.list);
            }
        }
    } g{p, buses};
    for (const std::string &k : keys) {
        bus x;
        x.key = k;
        x.list = mmq_list_create(k.c_str(), 1u << 20, 8);
        ASSERT_NE(x.list, nullptr) << k;
        buses.push_back(x);
        ASSERT_NE(mmq_open(x.list, BUSAPP_ID_RECORDER), nullptr);
        // A message waits in the queue, and a moment's wait on another,
        // empty one gives its event a name.
        ASSERT_NE(x.msg = mmq_alloc(x.list, 64, __FILE__, __LINE__), nullptr);
        std::memset(x.msg, 0x5A, 64);
        ASSERT_EQ(mmq_save(x.list, BUSAPP_ID_RECORDER, x.msg, 0), 0);
        mmq_queue *empty = mmq_open(x.list, 1000);
        ASSERT_NE(empty, nullptr);
        ASSERT_EQ(mmq_pick(x.list, empty, 1, nullptr, nullptr, nullptr), nullptr);
        buses.back() = x;
        buses.back().names = names_of(k);
        ASSERT_EQ(buses.back().names.size(), 3u) << k; // map, lock, the empty queue's event
    }
    ASSERT_EQ(buses.size(), 2u);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int st = 0;
    pid_t w = 0;
    for (int i = 0; i < 1200 && (w = waitpid(p, &st, WNOHANG)) == 0; ++i) usleep(100000);
    ASSERT_EQ(w, p) << "the demo did not end in 120 s:\n" << slurp(log);
    g.child = 0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(log);
    EXPECT_TRUE(names_of(mine).empty());
    for (bus &x : buses) {
        SCOPED_TRACE(x.key);
        EXPECT_EQ(names_of(x.key), x.names);
        EXPECT_EQ(mmq_check(x.list, __FILE__, __LINE__), 0);
        mmq_queue *q = mmq_open(x.list, BUSAPP_ID_RECORDER);
        ASSERT_NE(q, nullptr);
        void *m = mmq_pick(x.list, q, 0, nullptr, nullptr, nullptr);
        ASSERT_EQ(m, x.msg);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(m), static_cast<uint8_t *>(m) + 64),
                  std::vector<uint8_t>(64, 0x5A));
        EXPECT_EQ(mmq_free(x.list, m), 0);
        mmq_close(x.list, BUSAPP_ID_RECORDER);
        mmq_list_destroy(x.list);
        x.list = nullptr;
        EXPECT_TRUE(names_of(x.key).empty());
    }
}

run_result ctl(const std::string &args) { return run(quote(k_bin + "/orvex-ctl") + " " + args); }

// A one-line reason and the exit code a script can tell apart.
TEST(bus_ctl, refuses_a_bad_command_line_in_one_line) {
    struct row {
        const char *args;
        int code;
        const char *says;
    } rows[] = {
        {"", 2, "a command is needed"},
        {"stats", 2, "unknown command stats"},
        {"--bogus status", 2, "unknown option --bogus"},
        {"--timeout", 2, "--timeout needs a value"},
        {"--timeout 0 status", 2, "--timeout takes milliseconds"},
        {"--timeout 12x status", 2, "--timeout takes milliseconds"},
        {"status extra", 2, "unexpected argument extra"},
        {"status --from +1s", 2, "status takes no --from"},
        {"export out.mp4", 2, "export needs --from T and --to T"},
        {"export --from +1s --to +2s", 2, "export needs an OUT.mp4"},
        {"export --from +1s --to +2s -", 2, "export needs an OUT.mp4"},
        {"export --from soon --to +2s o.mp4", 2, "--from takes ms"},
        {"export --from +3s --to +2s o.mp4", 2, "--to must lie after --from"},
        {"export --from +1s --to +2s /tmp", 2, "is a directory"},
        {"export --from +1s --to +2s /no/such/dir/o.mp4", 3, "/no/such/dir: no such directory"},
    };
    for (const row &x : rows) {
        run_result r = ctl("--bus " + unique_key("u") + " " + x.args);
        EXPECT_EQ(r.code, x.code) << x.args << ": " << r.err;
        EXPECT_EQ(lines_of(r.err), 1u) << x.args << ": " << r.err;
        EXPECT_NE(r.err.find(x.says), std::string::npos) << x.args << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << x.args;
    }
    for (const std::string &prog : {k_bin + "/orvex-ctl", k_bin + "/orvex-recorder", k_bin + "/orvex-capture",
                                   k_bin + "/orvex-trace", k_demo}) {
        run_result h = run(quote(prog) + " --help");
        EXPECT_EQ(h.code, 0) << prog;
        EXPECT_EQ(h.out.rfind("Usage: ", 0), 0u) << prog << ": " << h.out;
        run_result bad = run(quote(prog) + " --no-such-option");
        EXPECT_EQ(bad.code, 2) << prog;
        EXPECT_EQ(lines_of(bad.err), 1u) << prog << ": " << bad.err;
    }
    run_result rec = run(quote(k_bin + "/orvex-recorder") + " --bus " + unique_key("r"));
    EXPECT_EQ(rec.code, 2);
    EXPECT_NE(rec.err.find("--store IMAGE is required"), std::string::npos) << rec.err;
}

// No bus; a bus without a recorder; a recorder queue nobody serves (a
// recorder killed): three different one-line answers, none of them a hang.
TEST(bus_ctl, tells_an_unreachable_recorder_from_a_silent_one) {
    const std::string key = unique_key("t");
    run_result none = ctl("--bus " + key + " status");
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(none.err, "orvex-ctl: no bus of key \"" + key + "\" on this machine\n");
    expect_no_names(key); // looking made no bus

    mmq_list *list = mmq_list_create(key.c_str(), 1u << 20, 8);
    ASSERT_NE(list, nullptr);
    run_result no_rec = ctl("--bus " + key + " status");
    EXPECT_EQ(no_rec.code, 3);
    EXPECT_EQ(no_rec.err, "orvex-ctl: no recorder on bus \"" + key + "\"\n");

    ASSERT_NE(mmq_open(list, BUSAPP_ID_RECORDER), nullptr); // the queue a dead recorder leaves
    for (const char *cmd : {"status", "export --from +0 --to +1s /tmp/never.mp4"}) {
        run_result silent = ctl("--bus " + key + " --timeout 300 " + cmd);
        EXPECT_EQ(silent.code, 4) << cmd;
        EXPECT_EQ(silent.err, "orvex-ctl: no reply from the recorder on bus \"" + key + "\" within 300 ms\n") << cmd;
    }
    // A damaged map is refused, not rebuilt (that would empty the queue
    // a recorder comes back to).
    const std::string map = "/dev/shm/orvex.shm." + key + "_shm";
    char magic[4] = {0};
    {
        std::fstream f(map, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.read(magic, 4)) << map;
        ASSERT_EQ(std::string(magic, 4), "msgq");
        f.seekp(0);
        f.write("XXXX", 4);
    }
    run_result damaged = ctl("--bus " + key + " status");
    EXPECT_EQ(damaged.code, 3);
    EXPECT_EQ(damaged.err, "orvex-ctl: a damaged bus of key \"" + key + "\"\n");
    {
        std::fstream f(map, std::ios::in | std::ios::out | std::ios::binary);
        char now[4] = {0};
        ASSERT_TRUE(f.read(now, 4));
        EXPECT_EQ(std::string(now, 4), "XXXX"); // left as it was
        f.seekp(0);
        f.write(magic, 4);
    }

    // The requests wait for a recorder; the client's own queue is gone.
    mmq_info info{};
    ASSERT_EQ(mmq_query(list, &info), 0);
    EXPECT_EQ(info.counts, 2u); // the transfer queue and the recorder's
    mmq_close(list, BUSAPP_ID_RECORDER);
    mmq_list_destroy(list);
    expect_no_names(key);
}

// The collector prints every trap and log of the traced transactions: the
// first frames (received, acknowledged) and both requests with their replies.
TEST(bus_trace, collects_the_traps_and_logs_of_traced_transactions) {
    const std::string dir = k_out + "/trace";
    run_result r = run(quote(k_demo) + " --no-kill --trace --speed 8 --dir " + quote(dir));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("trace: 8 traps and 5 transaction logs in "), std::string::npos) << r.out;
    const std::string text = slurp(dir + "/trace.txt");
    for (const char *want : {"trap Msg recorder 1:1 (peer 2:0) msg_transaction:", "\"frame\" 2:0 -> 1:0",
                             "\"frame_ack\" 1:1 -> 2:0", "log recorder 1 rec_frame handle 1 for 2:0: ok after ",
                             "1 received, 1 sent, 2 traps, 0 errors", "\"status_reply\" 1:", "\"export_reply\" 1:",
                             "log recorder 1 rec_status handle ", "log recorder 1 rec_export handle "})
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in:\n" << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("bus: key (\\S+):"))) << r.out;
    expect_no_names(m[1].str());
}

// A recorder on key with a fresh store in dir (its lines in recorder.log),
// or with the store dir holds.
pid_t start_recorder(const std::string &key, const std::string &dir, bool fresh = true,
                     std::vector<std::string> args = {"--flush", "50"}) {
    if (fresh) std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/store.img", bin = k_bin + "/orvex-recorder";
    args.insert(args.begin(), {"orvex-recorder", "--bus", key, "--store", image, "--size", "4M"});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t rec = fork();
    if (rec == 0) {
        die_with_parent(parent);
        if (!freopen((dir + "/recorder.log").c_str(), fresh ? "w" : "a", stderr)) _exit(126);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return rec;
}

void stop_recorder(pid_t rec) {
    kill(rec, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(rec, &status, 0), rec);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A recorder and capture without the driver: status and export as JSON,
// and a stop by SIGTERM that leaves the store whole.
TEST(bus_live, answers_status_and_export_as_json) {
    const std::string key = unique_key("j"), dir = k_out + "/live";
    const std::string mp4 = dir + "/clip.mp4";
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 4 --base 1000 --wait 60");
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;

    run_result st = ctl("--bus " + key + " --json --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    std::ofstream(dir + "/status.json") << st.out;
    run_result parsed = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                            "print(sorted((c[\"name\"], c[\"kind\"], c[\"next_seq\"], c[\"first\"][\"ms\"], 0 < c[\"segments\"] < c[\"next_seq\"]) "
                            "for c in d[\"channels\"]), d[\"result\"])' " + quote(dir + "/status.json"));
    // Frames share segments (packs): fewer segments than frames.
    EXPECT_EQ(parsed.out, "[('audio', 'aac', 217, 1000, True), ('video', 'h264', 125, 1000, True)] 0\n")
        << st.out << parsed.err;

    run_result ex = ctl("--bus " + key + " --json --timeout 30000 export --from 2000 --to +3s " + quote(mp4));
    EXPECT_EQ(ex.code, 0) << ex.err;
    std::ofstream(dir + "/export.json") << ex.out;
    run_result ej = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(d[\"result\"], d[\"video_samples\"], d[\"audio_samples\"], d[\"first\"][\"ms\"], d[\"path\"])' " +
                        quote(dir + "/export.json"));
    EXPECT_EQ(ej.out, "0 50 86 2000 " + mp4 + "\n") << ex.out << ej.err;
    // An existing file is replaced only when asked.
    run_result again = ctl("--bus " + key + " --timeout 30000 export --from 2000 --to 3000 " + quote(mp4));
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists (replace it with --force)"), std::string::npos) << again.err;

    stop_recorder(rec);
    // Paced at 4x, the recording outlasts several 50 ms periods of the timer.
    std::smatch m;
    const std::string log = slurp(dir + "/recorder.log");
    ASSERT_TRUE(std::regex_search(log, m, std::regex("the timer flushed (\\d+) writers"))) << log;
    EXPECT_GT(std::stoul(m[1].str()), 0u) << log;
    expect_no_names(key);
}

// H.265 with reordered pictures from a file through capture, the bus and
// the recorder (channel kind h265) to an export as hvc1: every picture
// decodes as the source's, in presentation order.
TEST(bus_live, h265_goes_from_capture_to_an_hvc1_export_picture_for_picture) {
    const std::string key = unique_key("h"), dir = k_out + "/h265";
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    const std::string src = dir + "/cam.h265", mp4 = dir + "/cam.mp4";
    run_result enc = run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 50 -c:v libx265 "
                         "-x265-params log-level=error:bframes=3:b-pyramid=1:keyint=25:min-keyint=25:scenecut=0 "
                         "-f hevc -y " + quote(src));
    ASSERT_EQ(enc.code, 0) << enc.err;
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --video " + quote(src) + " --audio " +
                         quote(k_data + "/demo.aac") + " --speed 0 --base 1000 --wait 60");
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_NE(cap.err.find("50 video and 217 audio acknowledged"), std::string::npos) << cap.err;

    run_result st = ctl("--bus " + key + " --json --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    std::ofstream(dir + "/status.json") << st.out;
    // Frames (next_seq of the run), not segments: a segment holds a pack of them.
    run_result parsed = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                            "print(sorted((c[\"name\"], c[\"kind\"], c[\"next_seq\"]) for c in d[\"channels\"]))' " +
                            quote(dir + "/status.json"));
    EXPECT_EQ(parsed.out, "[('audio', 'aac', 217), ('video', 'h265', 50)]\n") << st.out << parsed.err;

    run_result ex = ctl("--bus " + key + " --timeout 30000 export --from 0 --to 100000 " + quote(mp4));
    EXPECT_EQ(ex.code, 0) << ex.err;
    run_result p = run("ffprobe -v error -select_streams v -show_entries stream=codec_name,codec_tag_string,nb_frames,"
                       "avg_frame_rate -of csv=p=0 " + quote(mp4));
    EXPECT_EQ(p.out, "hevc,hvc1,25/1,50\n") << p.err;
    EXPECT_EQ(frame_md5(mp4, true), frame_md5(src, true));
    stop_recorder(rec);

    // A recorder started again on that store goes on with H.265 there.
    rec = start_recorder(key, dir, false);
    ASSERT_GT(rec, 0);
    cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --video " + quote(src) + " --audio " +
              quote(k_data + "/demo.aac") + " --speed 0 --base 10000 --wait 60");
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_NE(cap.err.find("50 video and 217 audio acknowledged"), std::string::npos) << cap.err;
    st = ctl("--bus " + key + " --json --timeout 20000 status");
    std::ofstream(dir + "/status.json") << st.out;
    parsed = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                 "print(sorted((c[\"name\"], c[\"kind\"], c[\"next_seq\"]) for c in d[\"channels\"]))' " +
                 quote(dir + "/status.json"));
    EXPECT_EQ(parsed.out, "[('audio', 'aac', 217), ('video', 'h265', 50)]\n") << st.out << parsed.err;
    run_result all = ctl("--bus " + key + " --timeout 30000 export --from 0 --to 100000 " + quote(dir + "/both.mp4"));
    EXPECT_NE(all.out.find(": 100 video and 434 audio samples"), std::string::npos) << all.out << all.err;
    stop_recorder(rec);
    expect_no_names(key);
}

// A bus whose map holds a few frames only: capture waits for room again
// and again and still every frame is stored, once.
TEST(bus_live, a_full_bus_makes_capture_wait_and_lose_nothing) {
    const std::string key = unique_key("f"), dir = k_out + "/full";
    mmq_list *list = mmq_list_create(key.c_str(), 0x10000 + 64, 8); // about the smallest map; the programs take it as it is
    ASSERT_NE(list, nullptr);
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 60");
    EXPECT_EQ(cap.code, 0) << cap.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cap.err, m, std::regex("again, (\\d+) waited for room on the bus\\), 125 video and "
                                                         "217 audio acknowledged"))) << cap.err;
    EXPECT_GT(std::stoul(m[1].str()), 0u) << "the bus never filled up:\n" << cap.err;
    run_result st = ctl("--bus " + key + " --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    EXPECT_NE(st.out.find("next frame 217"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("next frame 125"), std::string::npos) << st.out;
    stop_recorder(rec);
    mmq_list_destroy(list);
    expect_no_names(key);
}

// What the test's own capture heard from the recorder.
struct heard_log {
    std::vector<busapp_frame_want> wants;
    std::vector<busapp_frame_ack> acks;
    uint32_t acked[BUSAPP_CHANNELS] = {0, 0}; // one past the highest seq acknowledged
    int32_t refused = 0;
};
heard_log g_heard;

void send_frame(busapp_comp &cap, uint32_t seq, uint32_t session = 1, uint64_t base = 1000) {
    const uint8_t bytes[4] = {0, 0, 1, static_cast<uint8_t>(seq)};
    busapp_frame f{};
    f.channel = 0;
    f.flags = seq == 0 ? BUSAPP_FRAME_KEY : 0;
    f.seq = seq;
    f.session = session;
    f.start = base + 40 * uint64_t(seq);
    f.end = f.start + 40;
    pack_slot_set(&f.data, sizeof bytes, bytes);
    ASSERT_EQ(busapp_send(&cap, &pack_type_frame, &f, sizeof bytes, BUSAPP_ID_RECORDER, 0, 0, 5000, 0), 0) << seq;
}

// Steps the test's capture until done() holds; false after 30 s.
template <class F> bool step_until(busapp_comp &cap, F done) {
    const uint32_t start = mtime_tick();
    while (!done())
        if (busapp_step(&cap, 20) < 0 || static_cast<uint32_t>(mtime_tick() - start) > 30000) return false;
    return true;
}

// A restarted recorder's queue: frames past one a killed recorder took
// (one of them twice; more than its window holds). The recorder keeps
// them, asks for what it lacks only (and, of audio, which it heard nothing
// of, for all), and stores each frame once; the test's capture answers
// each want with the frames asked for.
TEST(bus_live, a_gap_costs_the_frames_it_lacks_only) {
    struct row {
        uint32_t frames;                      // video 0 .. frames - 1, all but 3 queued before the start
        std::vector<uint32_t> twice;          // queued twice
        std::vector<std::vector<uint32_t>> wants; // {channel, next_seq, end_seq}, sorted
        const char *log;
    } rows[] = {
        {12, {7}, {{0, 3, 4}, {1, 0, BUSAPP_WANT_ALL}}, "12 frames stored, 0 repeated, 9 past a gap (0 of them dropped, the window full), 2 wants"},
        {1101, {}, {{0, 3, 4}, {0, 1028, 1101}, {1, 0, BUSAPP_WANT_ALL}},
         "1101 frames stored, 0 repeated, 1097 past a gap (73 of them dropped, the window full), 3 wants"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.frames);
        const std::string key = unique_key("g"), dir = k_out + "/gap";
        busapp_comp cap{};
        char err[256];
        ASSERT_EQ(busapp_open(&cap, key.c_str(), BUSAPP_ID_CAPTURE, "capture", capture_registry(), 0, err, sizeof err),
                  0) << err;
        ASSERT_NE(mmq_open(cap.list, BUSAPP_ID_RECORDER), nullptr); // the queue a killed recorder leaves
        g_heard = heard_log{};
        for (uint32_t seq = 0; seq < x.frames; ++seq) {
            if (seq == 3) continue;
            send_frame(cap, seq);
            if (std::count(x.twice.begin(), x.twice.end(), seq)) send_frame(cap, seq);
        }
        pid_t rec = start_recorder(key, dir);
        ASSERT_GT(rec, 0);
        size_t answered = 0;
        const uint32_t frames = x.frames;
        EXPECT_TRUE(step_until(cap, [&] {
            for (; answered < g_heard.wants.size(); ++answered) {
                const busapp_frame_want w = g_heard.wants[answered];
                if (w.channel == 0)
                    for (uint32_t seq = w.next_seq; seq < std::min(w.end_seq, frames); ++seq) send_frame(cap, seq);
            }
            return (g_heard.acked[0] >= frames && g_heard.wants.size() >= x.wants.size()) || g_heard.refused;
        })) << g_heard.wants.size() << " wants, video acknowledged to " << g_heard.acked[0];
        EXPECT_EQ(g_heard.refused, 0);
        std::vector<std::vector<uint32_t>> wants;
        for (const busapp_frame_want &w : g_heard.wants) wants.push_back({w.channel, w.next_seq, w.end_seq});
        std::sort(wants.begin(), wants.end());
        EXPECT_EQ(wants, x.wants);

        run_result st = ctl("--bus " + key + " --timeout 20000 status");
        EXPECT_EQ(st.code, 0) << st.err;
        EXPECT_NE(st.out.find("next frame " + std::to_string(x.frames)), std::string::npos) << st.out;
        stop_recorder(rec);
        const std::string log = slurp(dir + "/recorder.log");
        EXPECT_NE(log.find(x.log), std::string::npos) << log;
        mmq_close(cap.list, BUSAPP_ID_RECORDER);
        busapp_close(&cap, 1);
        expect_no_names(key);
    }
}

// Frames that wait in the recorder's queue are acknowledged in runs: an
// ack once 16 frames or more wait for one (a pack's frames are acknowledged
// together once it is written; these, 40 ms apart, pack 12 to a segment),
// or when the queue has run empty, each one covering every frame below it;
// every frame is stored once.
TEST(bus_live, a_backlog_is_acknowledged_in_runs) {
    constexpr uint32_t k_frames = 400;
    const std::string key = unique_key("b"), dir = k_out + "/batch";
    busapp_comp cap{};
    char err[256];
    ASSERT_EQ(busapp_open(&cap, key.c_str(), BUSAPP_ID_CAPTURE, "capture", capture_registry(), 0, err, sizeof err), 0)
        << err;
    ASSERT_NE(mmq_open(cap.list, BUSAPP_ID_RECORDER), nullptr);
    g_heard = heard_log{};
    for (uint32_t seq = 0; seq < k_frames; ++seq) send_frame(cap, seq);
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    EXPECT_TRUE(step_until(cap, [&] { return g_heard.acked[0] >= k_frames || g_heard.refused; }))
        << "video acknowledged to " << g_heard.acked[0];
    EXPECT_EQ(g_heard.refused, 0);
    std::vector<uint32_t> video;
    for (const busapp_frame_ack &a : g_heard.acks)
        if (a.channel == 0) video.push_back(a.seq);
    EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
    EXPECT_GE(video.size(), k_frames / (15 + 12));
    EXPECT_LT(video.size(), k_frames / 4) << "not acknowledged in runs";
    for (size_t i = 1; i < video.size(); ++i) EXPECT_LE(video[i] - video[i - 1], 15u + 12u) << i;
    run_result st = ctl("--bus " + key + " --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    EXPECT_NE(st.out.find("next frame " + std::to_string(k_frames)), std::string::npos) << st.out;
    stop_recorder(rec);
    const std::string log = slurp(dir + "/recorder.log");
    EXPECT_NE(log.find(std::to_string(k_frames) + " frames stored, 0 repeated"), std::string::npos) << log;
    mmq_close(cap.list, BUSAPP_ID_RECORDER);
    busapp_close(&cap, 1);
    expect_no_names(key);
}

// Frames waiting in the recorder's open pack are not acknowledged: a
// recorder killed while they wait leaves capture holding them, and the
// next one asks for them. A copy of a frame in the open pack is dropped
// (acknowledged with the pack), one of a frame in a written pack is
// acknowledged as stored before; every frame is stored once. A want is
// never sent past a frame that waits in a pack.
TEST(bus_live, frames_in_an_open_pack_are_acknowledged_only_once_it_is_written) {
    const std::string key = unique_key("p"), dir = k_out + "/pack";
    busapp_comp cap{};
    char err[256];
    ASSERT_EQ(busapp_open(&cap, key.c_str(), BUSAPP_ID_CAPTURE, "capture", capture_registry(), 0, err, sizeof err), 0)
        << err;
    mmq_queue *rq = mmq_open(cap.list, BUSAPP_ID_RECORDER);
    ASSERT_NE(rq, nullptr);
    g_heard = heard_log{};
    // Packs of up to 10 s, no timer flush: only a status or the end writes one.
    const std::vector<std::string> slow = {"--pack", "10000", "--flush", "600000"};
    pid_t rec = start_recorder(key, dir, true, slow);
    ASSERT_GT(rec, 0);
    for (uint32_t seq = 0; seq < 5; ++seq) send_frame(cap, seq);
    EXPECT_TRUE(step_until(cap, [&] { return !mmq_queue_has_msg(cap.list, rq); })) << "the frames were not picked";
    kill(rec, SIGKILL);
    waitpid(rec, nullptr, 0);
    while (busapp_step(&cap, 0) > 0) {
    }
    EXPECT_TRUE(g_heard.acks.empty()) << "acknowledged up to " << g_heard.acks.back().seq << " before it was stored";

    // The next recorder has nothing of them, asks for all and stores each once.
    g_heard = heard_log{};
    rec = start_recorder(key, dir, false, slow);
    ASSERT_GT(rec, 0);
    EXPECT_TRUE(step_until(cap, [&] { return !g_heard.wants.empty(); }));
    ASSERT_FALSE(g_heard.wants.empty());
    EXPECT_EQ(g_heard.wants.front().next_seq, 0u);
    for (uint32_t seq : {0u, 1u, 2u, 2u, 3u, 4u}) send_frame(cap, seq); // 2 twice: the copy waits in the pack
    EXPECT_TRUE(step_until(cap, [&] { return !mmq_queue_has_msg(cap.list, rq); }));
    EXPECT_TRUE(g_heard.acks.empty());
    run_result st = ctl("--bus " + key + " --timeout 20000 status"); // writes the pack
    EXPECT_NE(st.out.find("1 segments, "), std::string::npos) << st.out;
    EXPECT_TRUE(step_until(cap, [&] { return g_heard.acked[0] >= 5; }));
    // A copy of a frame of the written pack: stored before.
    g_heard.acks.clear();
    send_frame(cap, 3);
    EXPECT_TRUE(step_until(cap, [&] { return !g_heard.acks.empty(); }));
    if (!g_heard.acks.empty()) {
        EXPECT_EQ(g_heard.acks.back().result, 1);
        EXPECT_EQ(g_heard.acks.back().seq, 4u);
    }
    stop_recorder(rec);
    const std::string log = slurp(dir + "/recorder.log");
    EXPECT_NE(log.find("5 frames stored, 2 repeated"), std::string::npos) << log;

    // A want tells capture that every frame before its next_seq is stored:
    // the frames waiting in the pack are written (and acknowledged) first,
    // so a kill right after it loses none of them.
    g_heard = heard_log{};
    rec = start_recorder(key, dir, false, slow);
    ASSERT_GT(rec, 0);
    for (uint32_t seq : {5u, 6u, 8u}) send_frame(cap, seq); // 7 is missing
    uint32_t acked_at_want = 0;
    EXPECT_TRUE(step_until(cap, [&] {
        for (const busapp_frame_want &w : g_heard.wants)
            if (w.channel == 0 && w.next_seq == 7) {
                acked_at_want = g_heard.acked[0];
                return true;
            }
        return false;
    }));
    EXPECT_GE(acked_at_want, 7u) << "a want ran ahead of what was stored";
    kill(rec, SIGKILL);
    waitpid(rec, nullptr, 0);
    rec = start_recorder(key, dir, false, slow);
    ASSERT_GT(rec, 0);
    EXPECT_TRUE(step_until(cap, [&] {
        return slurp(dir + "/recorder.log").find("next frames video 7 ") != std::string::npos;
    })) << slurp(dir + "/recorder.log");
    stop_recorder(rec);
    mmq_close(cap.list, BUSAPP_ID_RECORDER);
    busapp_close(&cap, 1);
    expect_no_names(key);
}

// Capture run twice against one recorder, the second run a day after the
// first: each run is a session of its own, so the second one's frames are
// stored after the first one's (not taken for them), both acknowledged in
// full, and an export of the whole store holds both recordings.
TEST(bus_live, a_second_capture_is_stored_after_the_first) {
    const std::string key = unique_key("s"), dir = k_out + "/sessions";
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    for (const char *base : {"1000", "86401000"}) {
        SCOPED_TRACE(base);
        run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --base " + base +
                             " --wait 60");
        EXPECT_EQ(cap.code, 0) << cap.err;
        EXPECT_NE(cap.err.find("(0 of them again, "), std::string::npos) << cap.err;
        EXPECT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
    }
    run_result st = ctl("--bus " + key + " --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    const std::string mp4 = dir + "/both.mp4";
    run_result ex = ctl("--bus " + key + " --timeout 30000 export --from +0 --to +172800s " + quote(mp4));
    EXPECT_EQ(ex.code, 0) << ex.err;
    EXPECT_NE(ex.out.find(": 250 video and 434 audio samples"), std::string::npos) << ex.out;
    auto twice = [](const std::vector<std::string> &v) {
        std::vector<std::string> w = v;
        w.insert(w.end(), v.begin(), v.end());
        return w;
    };
    EXPECT_EQ(frame_md5(mp4, true), twice(frame_md5(k_data + "/demo.h264", true)));
    EXPECT_EQ(frame_md5(mp4, false), twice(frame_md5(k_data + "/demo.aac", false, true)));
    stop_recorder(rec);
    EXPECT_NE(slurp(dir + "/recorder.log").find("684 frames stored, 0 repeated, 0 past a gap (0 of them dropped, the "
                                                "window full), 0 wants, 4 new sessions"),
              std::string::npos)
        << slurp(dir + "/recorder.log");
    expect_no_names(key);
}

// A capture that reconnects starts its sequence again in a new session:
// the new frames are stored after the old ones; a late copy of an old
// session's frame is recognised as stored, also by a recorder killed and
// started again, which goes on with the new session where it stopped.
TEST(bus_live, a_reconnect_with_a_restarted_sequence_is_stored_after_the_first_session) {
    const std::string key = unique_key("c"), dir = k_out + "/reconnect";
    busapp_comp cap{};
    char err[256];
    ASSERT_EQ(busapp_open(&cap, key.c_str(), BUSAPP_ID_CAPTURE, "capture", capture_registry(), 0, err, sizeof err), 0)
        << err;
    ASSERT_NE(mmq_open(cap.list, BUSAPP_ID_RECORDER), nullptr); // frames wait for the recorder
    g_heard = heard_log{};
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    // The result the recorder gave for (session, seq), once it came.
    auto ack_of = [](uint32_t session, uint32_t seq, int32_t &result) {
        for (const busapp_frame_ack &a : g_heard.acks)
            if (a.session == session && (a.seq == seq || a.result == 1)) {
                result = a.result;
                return true;
            }
        return false;
    };
    struct step {
        uint32_t session, seq;
        int32_t result; // 0 stored, 1 stored before
        uint32_t acked_seq; // what the acknowledgement names
    };
    auto play = [&](const std::vector<step> &steps) {
        for (const step &x : steps) {
            SCOPED_TRACE(std::to_string(x.session) + ":" + std::to_string(x.seq));
            g_heard.acks.clear();
            send_frame(cap, x.seq, x.session, x.session == 7 ? 1000 : 60000);
            int32_t result = -99;
            ASSERT_TRUE(step_until(cap, [&] { return ack_of(x.session, x.seq, result); }));
            EXPECT_EQ(result, x.result);
            EXPECT_EQ(g_heard.acks.back().seq, x.acked_seq);
        }
    };
    play({{7, 0, 0, 0}, {7, 1, 0, 1}, {7, 2, 0, 2}, {7, 3, 0, 3},        // the first session
          {9, 0, 0, 0}, {9, 1, 0, 1}, {9, 2, 0, 2},                      // reconnected: from 0 again
          {7, 2, 1, 3}, {9, 1, 1, 2}});                                  // late copies
    kill(rec, SIGKILL);
    waitpid(rec, nullptr, 0);
    rec = start_recorder(key, dir, false);
    ASSERT_GT(rec, 0);
    play({{9, 2, 1, 2}, {7, 1, 1, 3}, {9, 3, 0, 3}, {9, 4, 0, 4}});
    for (const busapp_frame_want &w : g_heard.wants)
        if (w.channel == 0) {
            EXPECT_EQ(w.session, 9u); // the store's last session, not the first
        }

    run_result st = ctl("--bus " + key + " --timeout 20000 status");
    EXPECT_EQ(st.code, 0) << st.err;
    EXPECT_NE(st.out.find("next frame 5"), std::string::npos) << st.out;
    stop_recorder(rec);
    mmq_close(cap.list, BUSAPP_ID_RECORDER);
    busapp_close(&cap, 1);
    expect_no_names(key);
}

// orvex-ctl export names every segment the recorder could not export and
// ends with status 5, as orvex-store export ends with 4: a byte changed in
// a stored payload fails its CRC-32.
TEST(bus_live, an_export_without_a_damaged_segment_says_so_and_fails) {
    const std::string key = unique_key("d"), dir = k_out + "/damaged";
    pid_t rec = start_recorder(key, dir);
    ASSERT_GT(rec, 0);
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --base 1000 --wait 60");
    EXPECT_EQ(cap.code, 0) << cap.err;
    stop_recorder(rec);
    const std::string img = dir + "/store.img";
    std::string image = slurp(img);
    const std::string video = slurp(k_data + "/demo.h264"), piece = video.substr(30000, 32);
    const size_t at = image.find(piece);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(piece, at + 1), std::string::npos);
    image[at + 16] ^= 0x5a;
    std::ofstream(img, std::ios::binary | std::ios::trunc) << image;
    rec = start_recorder(key, dir, false);
    ASSERT_GT(rec, 0);
    // Up once it answers (bounded: 20 s).
    for (int i = 0; i < 200 && ctl("--bus " + key + " --timeout 5000 status").code == 3; ++i) usleep(100000);
    const std::string mp4 = dir + "/out.mp4";
    run_result ex = ctl("--bus " + key + " --timeout 30000 export --from +0 --to +86400s " + quote(mp4));
    EXPECT_EQ(ex.code, 5) << ex.out << ex.err;
    // The segment is a pack of video frames: all of them are left out.
    std::smatch got;
    ASSERT_TRUE(std::regex_search(ex.out, got, std::regex(": (\\d+) video and 217 audio samples"))) << ex.out;
    EXPECT_LT(std::stoul(got[1].str()), 125u) << ex.out;
    EXPECT_GE(std::stoul(got[1].str()), 125u - 12u) << ex.out;
    EXPECT_NE(ex.err.find("orvex-ctl: warning: segment "), std::string::npos) << ex.err;
    EXPECT_NE(ex.err.find("is damaged: its payload fails its CRC-32; left out"), std::string::npos) << ex.err;
    EXPECT_NE(ex.err.find("orvex-ctl: 1 segments of the range could not be exported (see above)\n"),
              std::string::npos)
        << ex.err;
    stop_recorder(rec);
    expect_no_names(key);
}

#endif

} // namespace

#ifndef BUS_ONLY_DEMO
extern "C" {

int capture_default_on_msg(trans_obj *o) {
    trans_destroy_obj(o, 0);
    return 1;
}

int cap_ack_on_frame_ack(trans_obj *o) {
    auto *a = static_cast<const busapp_frame_ack *>(busapp_data(o));
    g_heard.acks.push_back(*a);
    if (a->result < 0) g_heard.refused = a->result;
    else if (a->channel < BUSAPP_CHANNELS && a->seq + 1 > g_heard.acked[a->channel]) g_heard.acked[a->channel] = a->seq + 1;
    trans_destroy_obj(o, 0);
    return 1;
}

int cap_want_on_frame_want(trans_obj *o) {
    g_heard.wants.push_back(*static_cast<const busapp_frame_want *>(busapp_data(o)));
    trans_destroy_obj(o, 0);
    return 1;
}

} // extern "C"
#endif
