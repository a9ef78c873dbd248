/*
 * Starts the running executable again as a child process, waits for it with a deadline, and clears
 * away shared-memory names a run left. A peer owns its child: pid_ is positive from the spawn
 * until wait has reaped it, and the destructor kills and reaps a child that is still owned.
 */
#include "bus_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "transport.h"

extern char **environ;

namespace bus_bench {

[[noreturn]] void sys_fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

int names_left(const std::string &base) {
    int left = 0;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, base.c_str())) {
                fprintf(stderr, "FAIL: left in /dev/shm: %s\n", e->d_name);
                unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
                ++left;
            }
        closedir(d);
    }
    return left;
}

peer::peer(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"/proc/self/exe", k_peer_flag};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into words, which is not changed again before the spawn.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int e = posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (e != 0) {
        pid_ = -1;
        // posix_spawn returns its error instead of setting errno, which sys_fail reads.
        errno = e;
        sys_fail("posix_spawn");
    }
}

peer::~peer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int peer::wait(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) return -1; // the destructor kills
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The child is reaped and its number may be reused, so the destructor must not signal it.
    pid_ = -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // A child ended by SIGSEGV, signal 11, gives 139.
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

} // namespace bus_bench
