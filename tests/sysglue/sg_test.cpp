#include "sg_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sg {

stdout_capture::stdout_capture() {
    fflush(stdout);
    saved_ = dup(1);
    char path[] = "/tmp/sgcapXXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    dup2(file_, 1);
}

stdout_capture::~stdout_capture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(file_);
}

std::string stdout_capture::text() {
    fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string run_tag() { return "sgt" + std::to_string(getpid()) + "_"; }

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
    std::vector<std::string> words = {"/proc/self/exe", "--sysglue-peer", role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_peer(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

std::string read_all(sysglue_pipe *p) {
    std::string out;
    char buf[256];
    for (;;) {
        const int32_t n = T.process_pipe_read(p, sizeof buf, buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace sg
