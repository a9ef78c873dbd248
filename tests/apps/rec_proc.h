// The recording system's programs started as a user starts them: a
// recorder in the background with its lines in a log, bounded waits for
// its readiness and its end, keys no other run shares.
#pragma once

#include "../common/die_with_parent.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace rectest {

inline const std::string k_bin = APPS_BIN, k_out = APPS_OUT;

inline std::string unique_key(const char *what) {
    static int n = 0;
    return "orvra" + std::to_string(getpid()) + "_" + std::to_string(n++) + what;
}

// A program of build/apps started with args, standard error into log,
// env set in its environment.
inline pid_t spawn(const std::string &prog, const std::vector<std::string> &args, const std::string &log,
                   const std::vector<std::pair<std::string, std::string>> &env = {}) {
    const pid_t parent = getpid();
    pid_t p = fork();
    if (p == 0) {
        die_with_parent(parent);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (!freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
        std::vector<char *> argv;
        std::string path = k_bin + "/" + prog;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return p;
}

// Its exit status (128 + signal when killed), or -1 when it did not end
// within ms (it is then killed).
inline int wait_end(pid_t p, int ms) {
    int st = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
        pid_t r = waitpid(p, &st, WNOHANG);
        if (r == p) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(p, SIGKILL);
    waitpid(p, &st, 0);
    return -1;
}

// Stops a program with SIGTERM when the test ends before it did (an
// assertion that returned early); p = -1 once the test stopped it itself.
struct stop_at_end {
    pid_t p;
    ~stop_at_end() {
        if (p <= 0) return;
        kill(p, SIGTERM);
        wait_end(p, 30000);
    }
};

inline tooltest::run_result ctl(const std::string &key, const std::string &args) {
    return tooltest::run(tooltest::quote(k_bin + "/orvex-ctl") + " --bus " + key + " " + args);
}

// True once the recorder on key answers a status request, within ms.
inline bool wait_ready(const std::string &key, pid_t rec, int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
        if (waitpid(rec, nullptr, WNOHANG) == rec) return false;
        if (ctl(key, "--timeout 1000 status").code == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace rectest
