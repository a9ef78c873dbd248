// The service manager's side of Type=notify played by the test: a Unix
// datagram socket handed to the programs as $NOTIFY_SOCKET, on which the
// recorder says READY=1 once it serves its queue, counts what it stored in
// STATUS= lines and says STOPPING=1 on its way out, and capture READY=1
// once on the bus and STOPPING=1 at its end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

struct notify_socket {
    std::string path;
    int fd = -1;
    explicit notify_socket(const std::string &name) : path(k_out + "/" + name + std::to_string(getpid()) + ".sock") {
        fs::remove(path);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) return;
        std::copy(path.begin(), path.end(), a.sun_path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~notify_socket() {
        if (fd >= 0) close(fd);
        fs::remove(path);
    }
    // The messages that came until one holds want (its text last), within ms.
    std::string until(const std::string &want, int ms) {
        std::string all;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return all;
            const std::string msg(buf, static_cast<size_t>(n));
            all += msg + "\n--\n";
            if (("\n" + msg + "\n").find("\n" + want + "\n") != std::string::npos) return all;
        }
    }
};

// A program started with $NOTIFY_SOCKET naming sock.
pid_t spawn_notified(const notify_socket &sock, const std::string &prog, const std::vector<std::string> &args,
                     const std::string &log) {
    setenv("NOTIFY_SOCKET", sock.path.c_str(), 1);
    pid_t p = spawn(prog, args, log);
    unsetenv("NOTIFY_SOCKET");
    return p;
}

TEST(service_notify, recorder_and_capture_say_ready_status_and_stopping) {
    notify_socket sock("rec_notify");
    ASSERT_GE(sock.fd, 0) << sock.path;
    const std::string dir = k_out + "/notify_status", key = unique_key("n"), log = dir + "/recorder.log";
    fs::remove_all(dir);
    fs::create_directories(dir);
    pid_t rec = spawn_notified(sock, "orvex-recorder", {"--bus", key, "--store", dir + "/store.img", "--size", "4M",
                                                        "--flush", "20"}, log);
    const std::string ready = sock.until("READY=1", 30000);
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << slurp(log);
    EXPECT_NE(ready.find("STATUS=recording on bus " + key + " into " + dir + "/store.img"), std::string::npos) << ready;
    // Ready means served: a status request is answered at once.
    EXPECT_EQ(ctl(key, "--timeout 5000 status").code, 0);
    // Capture too, and the recorder's status lines count what it stored.
    pid_t cap = spawn_notified(sock, "orvex-capture", {"--bus", key, "--speed", "0"}, dir + "/capture.log");
    EXPECT_EQ(wait_end(cap, 30000), 0) << slurp(dir + "/capture.log");
    // Capture's STOPPING=1 and the recorder's count come in either order.
    std::string seen = sock.until("STATUS=342 frames stored, 0 store failures", 30000);
    if (("\n" + seen).find("\nSTOPPING=1\n") == std::string::npos) seen += sock.until("STOPPING=1", 30000);
    EXPECT_NE(seen.find("READY=1\nSTATUS=sending to the recorder on bus " + key), std::string::npos) << seen;
    EXPECT_NE(("\n" + seen).find("\nSTOPPING=1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("STATUS=342 frames stored, 0 store failures"), std::string::npos) << seen;
    kill(rec, SIGTERM);
    const std::string stopping = sock.until("STOPPING=1", 30000);
    EXPECT_NE(("\n" + stopping).find("\nSTOPPING=1\n"), std::string::npos) << stopping;
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(log);
}

} // namespace
