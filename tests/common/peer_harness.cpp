/*
 * Starts the running executable again as a helper process and turns its end into one number.
 * spawn_peer passes a marker argument, a role name and the role's arguments; in the child, the
 * constructor peer_main looks the role up in a table that earlier constructors filled and exits
 * with the role's result, so main is not reached there. wait_peer collects that result under a
 * deadline. Other helpers build names tagged with the process id, find leftovers in /dev/shm, and
 * divert standard error into an unlinked temporary file.
 */
#include "peer_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace orvex_test {

namespace {

constexpr char peer_flag[] = "--orvex-peer";

// Constant-initialised: filled by constructors that run before any other.
struct role {
    const char *name;
    int args;
    peer_fn run;
};
role g_roles[64];
int g_role_count;

} // namespace

void peer_register(const char *name, int args, peer_fn fn) {
    if (g_role_count == static_cast<int>(sizeof g_roles / sizeof g_roles[0])) abort();
    g_roles[g_role_count++] = {name, args, fn};
}

std::string run_tag() { return "orvt" + std::to_string(getpid()) + "_"; }

std::string unique_name(const char *what) {
    static std::atomic<int> n{0};
    return run_tag() + std::to_string(n.fetch_add(1)) + "_" + what;
}

std::vector<std::string> shm_entries(const std::string &part) {
    std::vector<std::string> out;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, part.c_str())) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

void expect_no_names_left() {
    for (const std::string &n : shm_entries(run_tag())) {
        ADD_FAILURE() << "left in /dev/shm: " << n;
        unlink(("/dev/shm/" + n).c_str());
    }
}

pid_t spawn_peer(const std::string &role, const std::vector<std::string> &args) {
    std::vector<std::string> words = {"/proc/self/exe", peer_flag, role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken after words is complete; a later insertion could reallocate it and leave
    // them dangling.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_peer(pid_t pid, int timeout_ms) {
    if (pid <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        // Checked after waitpid found nothing, so even a zero timeout still collects a peer that
        // has already exited.
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

peer_process::~peer_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int peer_process::wait(int timeout_ms) {
    const int r = wait_peer(pid_, timeout_ms);
    // Forgets the pid so that the destructor cannot signal a reaped number that the system may
    // have given to another process.
    pid_ = -1;
    return r;
}

stderr_capture::stderr_capture() {
    fflush(stderr);
    saved_ = dup(2);
    char path[] = "/tmp/orvcapXXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    dup2(file_, 2);
}

stderr_capture::~stderr_capture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string stderr_capture::text() {
    fflush(stderr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // Descriptor 2 shares its file offset with file_ through dup2; pread leaves that offset
        // alone, so later output still lands at the end.
        const ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

namespace {

// glibc passes the program's arguments to constructors.
__attribute__((constructor)) void peer_main(int argc, char **argv, char **) {
    if (argc < 3 || strcmp(argv[1], peer_flag) != 0) return;
    // Different mapping addresses from the test's.
    void *spacer = mmap(nullptr, (1u + static_cast<unsigned>(getpid()) % 7) << 16, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)spacer;
    // A role with two arguments needs argc 5. A known name with the wrong count falls through to
    // 99, like an unknown name.
    for (int i = 0; i < g_role_count; ++i)
        if (strcmp(argv[2], g_roles[i].name) == 0 && argc == 3 + g_roles[i].args)
            _exit(g_roles[i].run(argv + 3));
    _exit(99);
}

} // namespace

} // namespace orvex_test
