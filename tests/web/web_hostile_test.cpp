// Hostile clients against orvex-web while the demo capture records in real
// time: 1,000 connections at once that send their headers a line at a
// time (slowloris), oversized request lines, headers and bodies, and a
// client that asks for a clip and reads nothing. The server answers or
// refuses every one and closes each by its deadline, its memory stays
// bounded, it serves again once they are gone, and the capture has every
// frame acknowledged with no wait for the recorder longer than 3 s.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>

#include "web_proc.h"

namespace {

using clock_type = std::chrono::steady_clock;

long rss_kib(pid_t p) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int connect_to(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server sent on fd until it closed it or ms passed; closed
// tells which.
std::string read_all(int fd, int ms, bool &closed) {
    std::string got;
    closed = false;
    for (auto end = clock_type::now() + std::chrono::milliseconds(ms); clock_type::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

int status_of(const std::string &answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST(web_hostile, the_server_and_the_recording_outlast_hostile_clients) {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
    ASSERT_GE(nofile.rlim_cur, 1100u) << "the test needs 1,100 descriptors";

    constexpr int k_deadline_ms = 2000;
    webtest::stack s("ho", {"--request-timeout", std::to_string(k_deadline_ms), "--io-timeout", "1500"}, {});
    ASSERT_TRUE(s.ready()) << s.web_log();
    // A first recording, for the clip the silent client asks for.
    ASSERT_EQ(tooltest::run(tooltest::quote(rectest::k_bin + "/orvex-capture") + " --bus " + s.key() +
                            " --speed 0 --base " + std::to_string(webtest::k_base)).code, 0);
    const long rss0 = rss_kib(s.web_pid());
    ASSERT_GT(rss0, 0);

    // The capture in real time through the attack: every frame
    // acknowledged, no wait for the recorder past 3 s.
    const std::string cap_log = s.dir() + "/live.log";
    pid_t cap = rectest::spawn("orvex-capture", {"--bus", s.key(), "--speed", "1", "--wait", "3"}, cap_log);
    ASSERT_GT(cap, 0);

    std::atomic<bool> attacking{true};
    std::atomic<long> rss_peak{rss0};
    std::thread watch([&] {
        while (attacking) {
            rss_peak = std::max(rss_peak.load(), rss_kib(s.web_pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // 1,000 slow clients: each a request line, then a header line every
    // 300 ms, never the blank line that ends the headers.
    std::vector<int> slow;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_to(s.port());
        if (fd < 0) break;
        const std::string line = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    EXPECT_EQ(slow.size(), 1000u);
    const auto attack_start = clock_type::now();

    // The silent client: a clip, its socket's buffer small, nothing read.
    const int silent = connect_to(s.port(), 4096);
    const std::string clip_rq = "GET /api/clip.mp4?channel=video&from=" + std::to_string(webtest::k_base) + "&to=" +
                                std::to_string(webtest::k_base + 5000) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    send(silent, clip_rq.data(), clip_rq.size(), MSG_NOSIGNAL);

    std::vector<bool> open(slow.size(), true);
    std::vector<int> closed_after(slow.size(), -1);
    while (clock_type::now() - attack_start < std::chrono::milliseconds(k_deadline_ms + 2500)) {
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - attack_start).count());
        for (size_t i = 0; i < slow.size(); ++i) {
            if (!open[i]) continue;
            pollfd p{slow[i], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char buf[512];
                if (recv(slow[i], buf, sizeof buf, MSG_DONTWAIT) <= 0 || (p.revents & (POLLHUP | POLLERR))) {
                    open[i] = false;
                    closed_after[i] = ms;
                    continue;
                }
            }
            send(slow[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Every slow client was closed by its deadline (or refused at once).
    size_t late = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
        if (closed_after[i] < 0 || closed_after[i] > k_deadline_ms + 1500) ++late;
        close(slow[i]);
    }
    EXPECT_EQ(late, 0u) << "slow clients the server kept past their deadline";

    // Oversized requests: each answered with its JSON error, or closed.
    struct big {
        std::string request;
        int status;
    };
    const std::string pad(100000, 'a');
    for (const big &b : {big{"GET /api/status?" + pad + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
                         big{"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + pad + "\r\n\r\n", 400},
                         big{"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 10000000\r\n\r\n" + pad, 413}}) {
        int fd = connect_to(s.port());
        ASSERT_GE(fd, 0);
        send(fd, b.request.data(), b.request.size(), MSG_NOSIGNAL);
        bool closed = false;
        const std::string answer = read_all(fd, 3000, closed);
        close(fd);
        EXPECT_TRUE(closed) << b.request.substr(0, 60) << "\n" << answer.substr(0, 200);
        if (!answer.empty()) {
            EXPECT_EQ(status_of(answer), b.status) << answer.substr(0, 200);
            EXPECT_NE(answer.find("{\"error\":{"), std::string::npos) << answer.substr(0, 300);
        }
    }
    {
        // More header lines than allowed.
        std::string rq = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 200; ++i) rq += "X-H" + std::to_string(i) + ": v\r\n";
        rq += "\r\n";
        int fd = connect_to(s.port());
        send(fd, rq.data(), rq.size(), MSG_NOSIGNAL);
        bool closed = false;
        const std::string answer = read_all(fd, 3000, closed);
        close(fd);
        EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 200);
    }
    // The silent client's connection was given up.
    {
        bool closed = false;
        pollfd p{silent, POLLIN, 0};
        // Draining now reads what was sent before the server gave up, then the end.
        int rcv = 1 << 20;
        setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        poll(&p, 1, 0);
        const std::string got = read_all(silent, 3000, closed);
        EXPECT_TRUE(closed) << "the server still holds a client that reads nothing";
        close(silent);
    }

    attacking = false;
    watch.join();
    EXPECT_LT(rss_peak.load() - rss0, 64 * 1024) << "RSS grew from " << rss0 << " KiB to " << rss_peak.load() << " KiB";

    // The recording went on: capture ended with every frame acknowledged.
    EXPECT_EQ(rectest::wait_end(cap, 30000), 0) << tooltest::slurp(cap_log);
    EXPECT_NE(tooltest::slurp(cap_log).find("125 video and 217 audio acknowledged"), std::string::npos)
        << tooltest::slurp(cap_log);

    // And the server serves again, and counted what it refused.
    auto c = s.client();
    int got = 0;
    for (auto end = clock_type::now() + std::chrono::milliseconds(k_deadline_ms * 3);
         clock_type::now() < end && got != 200;) {
        auto r = c.Get("/api/status");
        got = r ? r->status : 0;
        if (got != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, 200);
    auto m = c.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body.find("\norvex_http_refused_connections_total 0\n"), std::string::npos) << m->body;
}

} // namespace
