// SIGINT and SIGTERM stop capture and the recorder: capture stops sending,
// the recorder seals its clusters; each prints one summary line and exits
// 0, and the store holds what was acknowledged.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// A newline at the end adds no empty entry, so a log of one finished line gives one element and an
// empty log gives none. A blank line in between does count, which lets the caller use the size as
// a strict count of what was printed.
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(signals, capture_and_recorder_stop_with_one_summary_line_and_exit_0) {
    for (int sig : {SIGINT, SIGTERM}) {
        const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        // Both passes use a folder named after the signal and a new bus key, so the SIGTERM pass
        // can't find the store or the bus of the SIGINT pass.
        const std::string dir = k_out + "/signal_" + name, image = dir + "/store.img", key = unique_key("s");
        fs::remove_all(dir);
        fs::create_directories(dir);
        pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M"}, dir + "/recorder.log");
        ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
        pid_t cap = spawn("orvex-capture", {"--bus", key, "--speed", "1", "--wait", "30"}, dir + "/capture.log");
        // Once some frames are stored (paced at 1x, most are still to come).
        bool some = false;
        // Polls up to 1000 times with 20 ms of sleep between, so it gives up after 20 s or more.
        // The pattern ends in [1-9], so a count of 0 doesn't match; a status call that fails has
        // no matching text and is simply tried again.
        for (int i = 0; i < 1000 && !some; ++i) {
            run_result st = ctl(key, "--timeout 2000 status");
            some = std::regex_search(st.out, std::regex("video \\(h264\\): \\d+ clusters, [1-9]"));
            if (!some) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(some) << slurp(dir + "/capture.log");
        kill(cap, sig);
        EXPECT_EQ(wait_end(cap, 10000), 0) << name << ": " << slurp(dir + "/capture.log");
        // Capture has ended by now, so its log is complete. It must be exactly one line: a warning
        // or a progress line beside the summary would fail the size check.
        const auto cl = lines(slurp(dir + "/capture.log"));
        ASSERT_EQ(cl.size(), 1u) << slurp(dir + "/capture.log");
        std::smatch m;
        // EXPECT, not ASSERT: if the summary doesn't match, the test still goes on to stop the
        // recorder. The match is then empty, which the code below tests before it reads a group.
        EXPECT_TRUE(std::regex_search(cl[0], m, std::regex(std::string("stopped by ") + name +
                                                           ": \\d+ frames sent .* (\\d+) video and (\\d+) audio "
                                                           "acknowledged")))
            << cl[0];
        // The whole demo is 125 video frames, so fewer acknowledged means the signal cut the
        // sending short. Without a match the count is 0.
        const unsigned video = m.empty() ? 0 : std::stoul(m[1].str());
        EXPECT_LT(video, 125u) << "capture was not stopped early";
        // The recorder is stopped after capture has exited, so the acknowledged counts are final
        // and nothing is being sent while the store is sealed.
        kill(rec, sig);
        EXPECT_EQ(wait_end(rec, 30000), 0) << name << ": " << slurp(dir + "/recorder.log");
        const auto rl = lines(slurp(dir + "/recorder.log"));
        // back() on an empty vector is undefined, so an empty log must end the test here. Unlike
        // capture, the recorder may log other lines before its summary, which has to be the last
        // one.
        ASSERT_FALSE(rl.empty());
        EXPECT_NE(rl.back().find("orvex-recorder: stopped: "), std::string::npos) << rl.back();
        // Sealed: no cluster left open; every acknowledged frame is there.
        run_result cls = run(quote(ORVEX_STORE_TOOL) + " --json clusters " + quote(image));
        EXPECT_EQ(cls.code, 0) << cls.err;
        EXPECT_EQ(cls.out.find("\"write_permit\": 1"), std::string::npos) << cls.out;
        run_result info = run(quote(ORVEX_STORE_TOOL) + " info " + quote(image));
        EXPECT_EQ(info.code, 0) << info.err;
        if (!m.empty()) {
            // Frames, not segments: a segment may hold a pack of them.
            run_result chk = run(quote(ORVEX_STORE_TOOL) + " --json check " + quote(image));
            EXPECT_EQ(chk.code, 0) << chk.out << chk.err;
            std::smatch f;
            ASSERT_TRUE(std::regex_search(chk.out, f, std::regex("\"frames\": (\\d+)"))) << chk.out;
            // At least, not equal: a frame can be in the store without capture having counted its
            // acknowledgement before it stopped. With 40 video and 70 audio acknowledged, the
            // check must report 110 frames or more.
            EXPECT_GE(std::stoull(f[1].str()), video + std::stoull(m[2].str())) << chk.out;
        }
    }
}

// Under systemd (Type=notify) the recorder says when it records and when
// it stops.
TEST(signals, the_recorder_tells_systemd_ready_and_stopping) {
    const std::string dir = k_out + "/notify", image = dir + "/store.img", key = unique_key("n");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string sock = dir + "/notify.sock";
    // The socket has to be bound before the recorder starts, or its first message would have no
    // receiver. SOCK_CLOEXEC keeps this descriptor out of the programs started from here.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes: the path and its terminating
    // NUL.
    ASSERT_LT(sock.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Returns one datagram, or an empty string on a timeout or an error, so that a missing message
    // fails the caller's comparison instead of blocking the test. Datagrams keep their boundaries,
    // so two messages sent in quick succession still arrive as two strings.
    auto next_message = [&](int ms) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::string();
        char buf[512];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    // Set just around the spawn: the recorder takes the variable from the environment it is
    // started with, and programs started later by this test don't see it.
    setenv("NOTIFY_SOCKET", sock.c_str(), 1);
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M"}, dir + "/recorder.log");
    unsetenv("NOTIFY_SOCKET");
    // Taking this message off the socket first matters for the end of the test, where the next one
    // must be exactly STOPPING=1. Another notification sent in between would fail that comparison.
    const std::string ready = next_message(30000);
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << slurp(dir + "/recorder.log");
    EXPECT_NE(ready.find("STATUS=recording on bus " + key), std::string::npos) << ready;
    EXPECT_TRUE(wait_ready(key, rec, 30000));
    kill(rec, SIGTERM);
    EXPECT_EQ(next_message(30000), "STOPPING=1");
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    close(s);
}

} // namespace
