// Capture reading a camera: a real RTSP server of ours (GStreamer's, on
// loopback) serving files ffmpeg makes here, over TCP and UDP; the store
// checked against the served stream by ffmpeg and ffprobe; a server killed
// and started again; sources that cannot work.
#include "../common/die_with_parent.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each test process has its folder: CTest runs the tests side by side.
const std::string k_dir = k_out + "/capture_source_" + std::to_string(getpid());
const std::string k_server = RTSP_SERVER_SCRIPT;

bool wait_for(const std::function<bool()> &cond, int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// A child process killed (SIGKILL) and reaped if the test leaves it running.
struct child {
    pid_t pid = -1;
    child() = default;
    explicit child(pid_t p) : pid(p) {}
    child(const child &) = delete;
    child(child &&o) noexcept : pid(o.pid) { o.pid = -1; }
    child &operator=(child &&o) noexcept {
        reap();
        pid = o.pid;
        o.pid = -1;
        return *this;
    }
    ~child() { reap(); }
    void reap() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // sig 0: its own end is waited for.
    int stop(int sig, int ms) {
        if (pid <= 0) return -1;
        if (sig) kill(pid, sig);
        const int r = wait_end(pid, ms);
        pid = -1;
        return r;
    }
};

// The RTSP server script with args; its URL once it listens ("" if it
// did not within 20 s).
struct rtsp_server {
    child proc;
    std::string url, log;
    int port = 0;
    bool start(const std::vector<std::string> &args, const std::string &name) {
        log = k_dir + "/" + name + ".server";
        const pid_t parent = getpid();
        pid_t p = fork();
        if (p == 0) {
            die_with_parent(parent);
            if (!freopen((log + ".out").c_str(), "w", stdout) || !freopen((log + ".err").c_str(), "w", stderr)) _exit(126);
            std::vector<char *> argv{const_cast<char *>(k_server.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(k_server.c_str(), argv.data());
            _exit(127);
        }
        proc = child(p);
        std::smatch m;
        const bool ready = wait_for([&] {
            const std::string out = slurp(log + ".out");
            return std::regex_search(out, m, std::regex("ready (rtsp://127\\.0\\.0\\.1:(\\d+)/\\S+)")) ||
                   waitpid(p, nullptr, WNOHANG) == p;
        }, 20000);
        const std::string out = slurp(log + ".out");
        if (!ready || !std::regex_search(out, m, std::regex("ready (rtsp://127\\.0\\.0\\.1:(\\d+)/\\S+)"))) return false;
        url = m[1].str();
        port = std::stoi(m[2].str());
        return true;
    }
};

// A recorder on a bus of its own, into dir/store.img.
struct recorder {
    child proc;
    std::string key, dir, image;
    bool start(const std::string &name) {
        dir = k_dir + "/" + name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        key = unique_key("cs");
        image = dir + "/store.img";
        proc = child(spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "16M"}, dir + "/recorder.log"));
        return wait_ready(key, proc.pid, 30000);
    }
    json segments(const std::string &channel) const {
        json out = json::array();
        run_result cl = run(quote(ORVEX_STORE_TOOL) + " --json clusters " + quote(image));
        json cls = json::parse(cl.out, nullptr, false);
        if (!cls.is_object()) return out;
        std::vector<std::pair<uint64_t, json>> runs;
        for (const json &c : cls["clusters"]) {
            if (c["owner"] != channel) continue;
            run_result s = run(quote(ORVEX_STORE_TOOL) + " --json segments " + quote(image) + " " +
                               std::to_string(c["id"].get<int>()));
            json j = json::parse(s.out, nullptr, false);
            if (j.is_object() && !j["segments"].empty())
                runs.emplace_back(j["segments"][0]["start"]["ms"].get<uint64_t>(), j["segments"]);
        }
        std::sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &r : runs)
            for (json &s : r.second) out.push_back(s);
        return out;
    }
};

// Lines of a program's output with ffmpeg's and ffprobe's view of a file.
std::vector<std::string> lines_of(const std::string &cmd) {
    run_result r = run(cmd);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}
// The md5 of each decoded picture.
std::vector<std::string> picture_md5s(const std::string &file) {
    std::vector<std::string> out;
    for (const std::string &l : lines_of("ffmpeg -v error -i " + quote(file) + " -map 0:v -f framemd5 -"))
        out.push_back(l.substr(l.rfind(',') + 1));
    return out;
}
// Each packet of a stream ("v" or "a") shown from its time 0 on (what an
// edit list cuts is not served): the md5 of its payload, its time in ms.
// all: the cut ones too.
std::vector<std::pair<std::string, long>> packets(const std::string &file, const char *stream, bool all = false) {
    std::vector<std::pair<std::string, long>> out;
    run_result r = run("ffprobe -v error -select_streams " + std::string(stream) +
                       " -show_data_hash md5 -show_entries packet=pts_time,data_hash -of json " + quote(file));
    json j = json::parse(r.out, nullptr, false);
    if (!j.is_object()) return out;
    for (const json &p : j["packets"]) {
        if (!p.contains("pts_time") || !p.contains("data_hash")) continue;
        const double t = std::stod(p["pts_time"].get<std::string>());
        if (t >= 0 || all) out.emplace_back(p["data_hash"].get<std::string>(), std::lround(t * 1000));
    }
    return out;
}

// Frames of channel the recorder on key has stored in this session.
int stored(const std::string &key, const char *channel) {
    run_result st = ctl(key, "--timeout 2000 --json status");
    json j = json::parse(st.out, nullptr, false);
    if (j.is_object())
        for (const json &c : j["channels"])
            if (c["name"] == channel) return c["next_seq"].get<int>();
    return 0;
}

// The served files, made by ffmpeg when a test first needs them: H.264
// with B-frames and AAC ("h264"), a longer one for the outage ("long"),
// H.265 ("h265").
std::string media(const std::string &name) {
    const std::string file = k_dir + "/" + name + ".mp4";
    if (fs::exists(file)) return file;
    const std::string lavfi = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=440:sample_rate=48000 -pix_fmt yuv420p ";
    const std::string how = name == "h264"   ? "-t 3 -c:v libx264 -bf 2 -g 25 -c:a aac -b:a 64k "
                            : name == "long" ? "-t 30 -s 160x120 -c:v libx264 -bf 2 -g 25 -c:a aac -b:a 32k "
                                             : "-t 1 -c:v libx265 -x265-params log-level=error -c:a aac ";
    run_result r = run(lavfi + how + "-f mp4 " + quote(file + ".part"));
    EXPECT_EQ(r.code, 0) << r.err;
    fs::rename(file + ".part", file);
    return file;
}

class capture_source : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fs::create_directories(k_dir); }
    // What a failed test leaves is kept for a look.
    static void TearDownTestSuite() {
        if (!::testing::UnitTest::GetInstance()->failed_test_count()) fs::remove_all(k_dir);
    }
};

// The frames stored from an RTSP stream are the stream's: every picture
// decodes to the source's, every AAC frame carries the source's bytes, at
// the source's times; H.264 and H.265 with reordered pictures, over RTP
// on the RTSP connection and over UDP, a password given in a file and
// never printed.
TEST_F(capture_source, the_store_holds_the_served_stream_frame_for_frame) {
    const std::string secret = "s3cr:t/pw";
    struct served {
        const char *transport, *codec;
        bool password;
    };
    for (const served &c : {served{"tcp", "h264", true}, served{"udp", "h264", true}, served{"tcp", "h265", false}}) {
        const std::string name = std::string("served_") + c.transport + "_" + c.codec;
        SCOPED_TRACE(name);
        rtsp_server srv;
        std::vector<std::string> srv_args = {"--media", media(c.codec), "--video", c.codec};
        if (c.password) srv_args.insert(srv_args.end(), {"--user", "cam", "--password", secret});
        ASSERT_TRUE(srv.start(srv_args, name)) << slurp(srv.log + ".err");
        recorder rec;
        ASSERT_TRUE(rec.start(name));
        {
            std::ofstream(rec.dir + "/password") << secret << "\n";
        }
        const std::string user_url =
            c.password ? std::regex_replace(srv.url, std::regex("rtsp://"), "rtsp://cam@") : srv.url;
        std::vector<std::string> args = {"--bus", rec.key, "--name", "front", "--input", user_url,
                                         "--rtsp-transport", c.transport};
        if (c.password) args.insert(args.end(), {"--password-file", rec.dir + "/password"});
        child cap(spawn("orvex-capture", args, rec.dir + "/capture.log"));
        // The served file ends: capture says so; once its frames are stored
        // it is stopped before it reconnects.
        ASSERT_TRUE(wait_for([&] { return slurp(rec.dir + "/capture.log").find("the stream ended") != std::string::npos; },
                             30000)) << slurp(rec.dir + "/capture.log");
        const auto src_v = packets(media(c.codec), "v");
        auto src_a = packets(media(c.codec), "a");
        const long duration = std::string(c.codec) == "h265" ? 1000 : 3000;
        while (!src_a.empty() && src_a.back().second + 21 > duration) src_a.pop_back(); // past the file's end: not served
        EXPECT_TRUE(wait_for([&] {
            return stored(rec.key, "front.video") >= int(src_v.size()) && stored(rec.key, "front.audio") >= int(src_a.size());
        }, 10000));
        EXPECT_EQ(cap.stop(SIGTERM, 10000), 0);
        EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0) << slurp(rec.dir + "/recorder.log");
        const std::string log = slurp(rec.dir + "/capture.log");
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_NE(log.find("reading " + user_url + (std::string(c.codec) == "h265" ? ": H.265" : ": H.264") +
                           " video and AAC audio"),
                  std::string::npos) << log;

        const std::string out = rec.dir + "/out.mp4";
        run_result ex = run(quote(ORVEX_STORE_TOOL) + " export " + quote(rec.image) + " " + quote(out) +
                            " --video-channel front.video --audio-channel front.audio");
        ASSERT_EQ(ex.code, 0) << ex.err;
        const auto want = picture_md5s(media(c.codec)), got = picture_md5s(out);
        ASSERT_EQ(want.size(), std::string(c.codec) == "h265" ? 25u : 75u);
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(want.size())), want);
        for (const char *stream : {"v", "a"}) {
            const auto &src = *stream == 'v' ? src_v : src_a;
            const auto rec_pk = packets(out, stream);
            ASSERT_GE(rec_pk.size(), src.size()) << stream;
            for (size_t i = 0; i < src.size(); ++i) {
                if (*stream == 'a') {
                    EXPECT_EQ(rec_pk[i].first, src[i].first) << "audio frame " << i;
                }
                EXPECT_NEAR(rec_pk[i].second - rec_pk[0].second, src[i].second - src[0].second, 2)
                    << stream << " packet " << i;
            }
        }
    }
}

// A transport stream on standard input (Annex B video, ADTS audio as they
// come): every picture and AAC frame stored, capture ending at its end.
TEST_F(capture_source, standard_input_is_read_to_its_end) {
    recorder rec;
    ASSERT_TRUE(rec.start("stdin"));
    run_result cap = run("(ffmpeg -v error -i " + quote(media("h264")) + " -c copy -f mpegts - | " +
                         quote(k_bin + "/orvex-capture") + " --bus " + rec.key + " --name pipe --input -)");
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_NE(cap.err.find("75 video and 142 audio acknowledged"), std::string::npos) << cap.err;
    EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0);
    const std::string out = rec.dir + "/out.mp4";
    run_result ex = run(quote(ORVEX_STORE_TOOL) + " export " + quote(rec.image) + " " + quote(out) +
                        " --video-channel pipe.video --audio-channel pipe.audio");
    ASSERT_EQ(ex.code, 0) << ex.err;
    EXPECT_EQ(picture_md5s(out), picture_md5s(media("h264")));
    std::vector<std::string> want, got;
    for (const auto &p : packets(media("h264"), "a", true)) want.push_back(p.first);
    for (const auto &p : packets(out, "a")) got.push_back(p.first);
    EXPECT_EQ(got, want);
}

// A picture larger than a frame may be (8 MiB) is dropped with a line; the
// stream goes on after it.
TEST_F(capture_source, an_oversized_picture_is_dropped_with_a_line) {
    recorder rec;
    ASSERT_TRUE(rec.start("oversized"));
    const std::string es = rec.dir + "/in.h264";
    ASSERT_EQ(run("ffmpeg -v error -i " + quote(media("h264")) + " -c:v copy -an -bsf:v h264_mp4toannexb -f h264 " +
                  quote(es)).code, 0);
    {
        // An IDR slice of 9 MiB after the stream: 0xAB bytes hold no start code.
        std::ofstream f(es, std::ios::binary | std::ios::app);
        const char head[] = {0, 0, 0, 1, 0x65};
        f.write(head, sizeof head);
        f << std::string(9u << 20, '\xAB');
    }
    run_result cap = run("(cat " + quote(es) + " | " + quote(k_bin + "/orvex-capture") + " --bus " + rec.key +
                         " --name big --input -)");
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_TRUE(std::regex_search(cap.err, std::regex("-: a video frame of \\d+ bytes is larger than the 8388608 a "
                                                      "frame may have: dropped\n")))
        << cap.err;
    EXPECT_NE(cap.err.find("75 video and 0 audio acknowledged"), std::string::npos) << cap.err;
    EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0);
}

// Cameras side by side on one bus: each capture its channels, one capture
// per name, a name that does not fit the store's 12 bytes refused.
TEST_F(capture_source, each_camera_has_its_own_channels) {
    recorder rec;
    ASSERT_TRUE(rec.start("cameras"));
    const std::string file = media("h264");
    std::vector<child> caps;
    for (const char *cam : {"front", "back", "yard-2"})
        caps.emplace_back(spawn("orvex-capture", {"--bus", rec.key, "--name", cam, "--input", file},
                                rec.dir + "/" + cam + ".log"));
    // While front's capture runs, a second one of its name is refused.
    ASSERT_TRUE(wait_for([&] { return slurp(rec.dir + "/front.log").find("reading ") != std::string::npos; }, 20000));
    run_result twice = run(quote(k_bin + "/orvex-capture") + " --bus " + rec.key + " --name front --input " + quote(file));
    for (child &c : caps) EXPECT_EQ(c.stop(0, 60000), 0);
    EXPECT_EQ(twice.code, 3) << twice.err;
    EXPECT_NE(twice.err.find("is served by pid"), std::string::npos) << twice.err;
    EXPECT_NE(twice.err.find("(orvex-capture): one capture of camera front per bus"), std::string::npos) << twice.err;
    run_result st = ctl(rec.key, "status");
    for (const char *cam : {"front", "back", "yard-2"}) {
        const std::string log = slurp(rec.dir + "/" + cam + ".log");
        EXPECT_NE(log.find("75 video and 142 audio acknowledged"), std::string::npos) << log;
        EXPECT_NE(st.out.find(std::string(cam) + ".video (h264): "), std::string::npos) << st.out;
        EXPECT_NE(st.out.find(std::string(cam) + ".audio (aac): "), std::string::npos) << st.out;
    }
    EXPECT_EQ(st.out.find("\nvideo ("), std::string::npos) << st.out;
    // An export names its camera once there are several.
    run_result one = ctl(rec.key, "--timeout 20000 export --from +0 --to +60s --camera back " + quote(rec.dir + "/back.mp4"));
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_NE(one.out.find("75 video and 142 audio samples"), std::string::npos) << one.out;
    EXPECT_EQ(picture_md5s(rec.dir + "/back.mp4"), picture_md5s(file));
    run_result which = ctl(rec.key, "--timeout 20000 export --from +0 --to +60s " + quote(rec.dir + "/any.mp4"));
    EXPECT_EQ(which.code, 1);
    EXPECT_NE(which.err.find("several video channels (back.video, front.video, yard-2.video): name the one to export"),
              std::string::npos) << which.err;
    run_result none = ctl(rec.key, "--timeout 20000 export --from +0 --to +60s --camera side " + quote(rec.dir + "/s.mp4"));
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("the store holds no channel of camera side"), std::string::npos) << none.err;
    for (const char *bad : {"seventh", "a.b", "\"\""}) {
        run_result r = run(quote(k_bin + "/orvex-capture") + " --bus " + rec.key + " --name " + bad + " --input x");
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_EQ(r.err, "orvex-capture: --name takes 1 to 6 letters, digits, - or _ (a channel's name, NAME.video, "
                         "holds at most 12 bytes) (see --help)\n");
    }
    EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0);
}

// A server killed in mid-stream and started again on its port (over TCP:
// the connection drops), or stopped and let go on (over UDP: the stream
// goes silent past --stall-timeout and the server does not answer while
// stopped): capture reconnects, the store holds one gap of about the
// outage, every frame once, no time going back.
TEST_F(capture_source, a_lost_source_is_one_gap_of_the_outage) {
    struct outage {
        const char *name, *transport;
        bool stop; // SIGSTOP and SIGCONT instead of a kill and a new server
        const char *lost;
    };
    for (const outage &c : {outage{"killed", "tcp", false, ": the stream ended; reconnecting"},
                            outage{"silent", "udp", true, ": no packet for 1000 ms; reconnecting"}}) {
        SCOPED_TRACE(c.name);
        rtsp_server srv;
        ASSERT_TRUE(srv.start({"--media", media("long")}, std::string("outage_") + c.name)) << slurp(srv.log + ".err");
        recorder rec;
        ASSERT_TRUE(rec.start(std::string("outage_") + c.name));
        const std::string log = rec.dir + "/capture.log";
        child cap(spawn("orvex-capture", {"--bus", rec.key, "--name", "yard", "--input", srv.url, "--rtsp-transport",
                                          c.transport, "--stall-timeout", "1000", "--open-timeout", "1000",
                                          "--retry-max", "1000"},
                        log));
        auto stored = [&](const char *channel) { return ::stored(rec.key, channel); };
        ASSERT_TRUE(wait_for([&] { return stored("yard.video") >= 40; }, 30000)) << slurp(log);
        const auto lost = std::chrono::steady_clock::now();
        rtsp_server again;
        if (c.stop) {
            kill(srv.proc.pid, SIGSTOP);
        } else {
            ASSERT_EQ(srv.proc.stop(SIGKILL, 5000), 128 + SIGKILL);
        }
        ASSERT_TRUE(wait_for([&] { return slurp(log).find("cannot open") != std::string::npos; }, 20000)) << slurp(log);
        if (c.stop) {
            kill(srv.proc.pid, SIGCONT);
        } else {
            ASSERT_TRUE(again.start({"--media", media("long"), "--port", std::to_string(srv.port)}, "outage_again"))
                << slurp(again.log + ".err");
        }
        ASSERT_TRUE(wait_for([&] { return slurp(log).find("reconnected to") != std::string::npos; }, 20000))
            << slurp(log);
        const double outage_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lost).count();
        const int before = stored("yard.video");
        ASSERT_TRUE(wait_for([&] { return stored("yard.video") >= before + 40; }, 30000)) << slurp(log);
        EXPECT_EQ(cap.stop(SIGTERM, 10000), 0) << slurp(log);
        run_result st = ctl(rec.key, "status");
        EXPECT_NE(st.out.find("yard.video (h264)"), std::string::npos) << st.out;
        EXPECT_EQ(count(st.out, "1 gap (the source was reopened)"), 2u) << st.out;
        EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0) << slurp(rec.dir + "/recorder.log");
        const std::string text = slurp(log);
        // One line per change of state, not one per attempt.
        EXPECT_EQ(count(text, "reconnecting"), 1u) << text;
        EXPECT_EQ(count(text, srv.url + c.lost), 1u) << text;
        EXPECT_EQ(count(text, "cannot open"), 1u) << text;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("(\\d+) video and (\\d+) audio acknowledged"))) << text;
        for (const char *channel : {"yard.video", "yard.audio"}) {
            SCOPED_TRACE(channel);
            const json segs = rec.segments(channel);
            size_t frames = 0; // a segment holds a pack of them
            for (const json &s : segs) frames += s["frames"].is_number() ? s["frames"].get<size_t>() : 0;
            EXPECT_EQ(frames, std::stoul(m[std::string(channel) == "yard.video" ? 1 : 2].str())) << "each frame once";
            std::vector<long> gaps;
            for (size_t i = 1; i < segs.size(); ++i) {
                const long start = segs[i]["start"]["ms"].get<long>(), prev_end = segs[i - 1]["end"]["ms"].get<long>();
                ASSERT_GE(start, prev_end) << "segment " << i << " starts before the one before it ends";
                if (start - prev_end > 200) gaps.push_back(start - prev_end);
            }
            ASSERT_EQ(gaps.size(), 1u);
            // Frames stop at the loss and start again at the reconnect.
            EXPECT_GT(gaps[0], outage_ms * 0.5 - 500) << "outage " << outage_ms << " ms";
            EXPECT_LT(gaps[0], outage_ms + 1000) << "outage " << outage_ms << " ms";
        }
    }
}

// A UDP port that answers with garbage, sent by the test until it ends.
struct udp_garbage {
    int fd = -1, port = 0;
    std::atomic<bool> stop{false};
    std::thread t;
    udp_garbage() {
        // The port: one the system picks, given up for capture to take.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        close(probe);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        t = std::thread([this, a] {
            uint8_t buf[1316];
            uint32_t x = 12345;
            while (!stop) {
                for (uint8_t &b : buf) b = uint8_t((x = x * 1103515245u + 12345u) >> 8);
                sendto(fd, buf, sizeof buf, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~udp_garbage() {
        stop = true;
        t.join();
        close(fd);
    }
};

// A TCP port that takes connections and never says a word; counts them.
struct silent_port {
    int fd = -1, port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread t;
    std::vector<int> held;
    silent_port() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    const int c = accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        held.push_back(c);
                        accepted++;
                    }
                }
            }
        });
    }
    ~silent_port() {
        stop = true;
        t.join();
        for (int c : held) close(c);
        close(fd);
    }
};

// Sources that cannot be recorded: one line with the reason each, then
// the end (a fault of the source) or attempts again (a source that may
// come back), never a crash.
TEST_F(capture_source, a_bad_source_is_told_in_one_line) {
    recorder rec;
    ASSERT_TRUE(rec.start("bad"));
    int n = 0;
    auto capture = [&](const std::vector<std::string> &args, const std::string &name) {
        std::vector<std::string> all = {"--bus", rec.key, "--name", "bad" + std::to_string(n++)};
        all.insert(all.end(), args.begin(), args.end());
        return spawn("orvex-capture", all, rec.dir + "/" + name + ".log");
    };
    {
        // Wrong password: the end, exit 1, the password never shown.
        rtsp_server srv;
        ASSERT_TRUE(srv.start({"--media", media("h264"), "--user", "cam", "--password", "right"}, "auth"));
        std::ofstream(rec.dir + "/wrong") << "wrong-pw\n";
        const std::string url = std::regex_replace(srv.url, std::regex("rtsp://"), "rtsp://cam@");
        child cap(capture({"--input", url, "--password-file", rec.dir + "/wrong"}, "auth"));
        EXPECT_EQ(wait_end(cap.pid, 20000), 1);
        cap.pid = -1;
        const std::string log = slurp(rec.dir + "/auth.log");
        EXPECT_NE(log.find("cannot open " + url + ": Server returned 401 Unauthorized (authorization failed): check the "
                           "user and password"), std::string::npos) << log;
        EXPECT_EQ(log.find("wrong-pw"), std::string::npos) << log;
        // The password in the URL is masked too.
        const std::string in_url = std::regex_replace(srv.url, std::regex("rtsp://"), "rtsp://cam:wrong-pw@");
        child cap2(capture({"--input", in_url}, "auth_url"));
        EXPECT_EQ(wait_end(cap2.pid, 20000), 1);
        cap2.pid = -1;
        const std::string log2 = slurp(rec.dir + "/auth_url.log");
        EXPECT_EQ(log2.find("wrong-pw"), std::string::npos) << log2;
        EXPECT_NE(log2.find("rtsp://cam:***@127.0.0.1"), std::string::npos) << log2;
    }
    {
        // A stream of a codec the recorder does not store: the end, exit 1.
        rtsp_server srv;
        ASSERT_TRUE(srv.start({"--launch", "( audiotestsrc ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay "
                                           "name=pay0 )"},
                              "no_codec"))
            << slurp(srv.log + ".err");
        child cap(capture({"--input", srv.url}, "no_codec"));
        EXPECT_EQ(wait_end(cap.pid, 30000), 1);
        cap.pid = -1;
        EXPECT_EQ(slurp(rec.dir + "/no_codec.log"),
                  "orvex-capture: cannot open " + srv.url + ": no H.264, H.265 or AAC stream in it (it has pcm_mulaw)\n"
                  "orvex-capture: 0 frames sent (0 of them again, 0 waited for room on the bus), 0 video and 0 audio "
                  "acknowledged\n");
    }
    {
        // A camera that takes the connection and never answers: attempts
        // again and again, told once; SIGTERM ends it.
        silent_port port;
        child cap(capture({"--input", "rtsp://127.0.0.1:" + std::to_string(port.port) + "/cam", "--open-timeout", "200",
                           "--retry-max", "500"},
                          "silent"));
        ASSERT_TRUE(wait_for([&] { return port.accepted >= 3; }, 20000));
        EXPECT_EQ(cap.stop(SIGTERM, 10000), 0);
        const std::string log = slurp(rec.dir + "/silent.log");
        EXPECT_EQ(count(log, "cannot open rtsp://127.0.0.1:" + std::to_string(port.port) +
                                 "/cam: no answer within 200 ms; trying again"), 1u) << log;
    }
    {
        // Garbage on a UDP port: not a stream, told once, tried again.
        udp_garbage garbage;
        child cap(capture({"--input", "udp://127.0.0.1:" + std::to_string(garbage.port), "--open-timeout", "1000",
                           "--retry-max", "500"},
                          "garbage"));
        const std::string log = rec.dir + "/garbage.log";
        ASSERT_TRUE(wait_for([&] { return slurp(log).find("orvex-capture: ") != std::string::npos; }, 20000));
        const int code = cap.stop(SIGTERM, 10000);
        const std::string text = slurp(log);
        EXPECT_TRUE(code == 0 || code == 1) << code << ": " << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("cannot open udp://127\\.0\\.0\\.1:\\d+: [^\\n]+\\n"))) << text;
    }
    EXPECT_EQ(rec.proc.stop(SIGTERM, 30000), 0);
}

} // namespace
