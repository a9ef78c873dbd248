#include "pb_test.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "basekit.h"

extern char **environ;

namespace pb {

std::string unique_key(const char *what) {
    static std::atomic<int> n{0};
    return "pbt" + std::to_string(getpid()) + "_" + std::to_string(n.fetch_add(1)) + "_" + what;
}

void fill(void *msg, uint32_t size, uint32_t seq) {
    auto *b = static_cast<uint8_t *>(msg);
    memcpy(b, &seq, 4);
    memcpy(b + 4, &size, 4);
    for (uint32_t i = 8; i + 4 < size; ++i) b[i] = uint8_t(seq * 31 + i);
    const uint32_t crc = mcrc_32(0, b, size - 4);
    memcpy(b + size - 4, &crc, 4);
}

int64_t intact_seq(const void *msg, uint32_t size) {
    const auto *b = static_cast<const uint8_t *>(msg);
    uint32_t seq, len, crc;
    if (size < 12) return -1;
    memcpy(&seq, b, 4);
    memcpy(&len, b + 4, 4);
    memcpy(&crc, b + size - 4, 4);
    if (len != size || crc != mcrc_32(0, b, size - 4)) return -1;
    return seq;
}

pid_t spawn(const std::string &role, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> words = {"/proc/self/exe", "--sysglue-peer", role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

int wait_peer_for(pid_t pid, uint32_t ms) {
    for (uint32_t waited = 0;; waited += 5) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
            return -1;
        }
        if (r < 0) return -1;
        if (waited >= ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        const timespec t{0, 5 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
}

void *pick_within(mmq_list *l, mmq_queue *q, uint32_t ms, uint32_t *size) {
    const uint64_t until = mtime_us() + uint64_t(ms) * 1000;
    for (;;) {
        const uint64_t now = mtime_us();
        const uint32_t left = now < until ? uint32_t((until - now) / 1000) : 0;
        if (void *m = mmq_pick(l, q, left, size, nullptr, nullptr)) return m;
        if (left == 0) return nullptr;
    }
}

std::vector<int64_t> drain(mmq_list *l, mmq_queue *q) {
    std::vector<int64_t> out;
    for (;;) {
        uint32_t size = 0;
        void *m = mmq_pick(l, q, 0, &size, nullptr, nullptr);
        if (!m) break;
        out.push_back(intact_seq(m, size));
        mmq_free(l, m);
    }
    return out;
}

} // namespace pb
