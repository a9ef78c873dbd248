// A child process whose standard input and output are pipes to us.
#include "sysglue_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr char k_file[] = SYSGLUE_SRC("sysglue_pipe");

enum { child_in = 0, parent_in = 1, parent_out = 2, child_out = 3 };

void close_fd(int &fd) {
    if (fd >= 0) close(fd); // closed even when interrupted
    fd = -1;
}

bool valid(const sysglue_pipe *p) { return p && memcmp(p->tag, "pipe", 4) == 0; }

// The first four bytes of an object for reports; nothing for null.
const char *tag_of(const sysglue_pipe *p) { return p ? p->tag : ""; }

// Keeps our ends clear of 0..2, where dup2 onto itself would leave the
// close-on-exec flag set and the child without that stream.
bool lift(int &fd) {
    if (fd > 2) return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

void *reap(void *arg) {
    const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Reaps the child now when it has exited, else from a detached thread
// once it does: the child is never stopped and never left a zombie.
void reap_later(pid_t pid) {
    if (pid <= 0) return;
    pid_t r;
    do {
        r = waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return; // reaped, or not ours to reap (ECHILD)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN > 65536 ? PTHREAD_STACK_MIN : 65536);
    pthread_t t;
    pthread_create(&t, &attr, reap, reinterpret_cast<void *>(static_cast<intptr_t>(pid)));
    pthread_attr_destroy(&attr);
}

int spawn(sysglue_pipe *p, std::vector<std::string> &words) {
    std::vector<char *> argv;
    try {
        argv.reserve(words.size() + 1); // the pipes are open: no exception from here on
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    int e = posix_spawn_file_actions_init(&fa);
    if (e) return e;
    e = posix_spawnattr_init(&attr);
    if (e) {
        posix_spawn_file_actions_destroy(&fa);
        return e;
    }
    // The child gets only its own ends; ours are close-on-exec.
    if (!e) e = posix_spawn_file_actions_adddup2(&fa, p->fds[child_in], 0);
    if (!e) e = posix_spawn_file_actions_adddup2(&fa, p->fds[child_out], 1);
    if (!e) e = posix_spawn_file_actions_adddup2(&fa, p->fds[child_out], 2);
    // A child starts with default signal handling, whatever we ignore.
    sigset_t none, pipe_sig;
    sigemptyset(&none);
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = posix_spawnattr_setsigdefault(&attr, &pipe_sig);
    if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!e) e = posix_spawnp(&p->pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return e;
}

} // namespace

sysglue_pipe *sysglue__process_pipe_create(const char *command) try {
    std::vector<std::string> words;
    if (!command || !sysglue__split_command(command, words) || words.empty()) {
        sysglue__err("err: sysglue_win32_process_pipe_create(%s)  failed with invalid param. "
                     "%s:%d\r\n",
                     command ? command : "", k_file, __LINE__);
        return nullptr;
    }
    auto *p = static_cast<sysglue_pipe *>(calloc(1, sizeof(sysglue_pipe)));
    if (!p) {
        sysglue__err("err: sysglue_win32_process_pipe_create(%s)  failed when malloc pipe object. "
                     "%s:%d\r\n",
                     command, k_file, __LINE__);
        return nullptr;
    }
    memcpy(p->tag, "pipe", 4);
    for (int &fd : p->fds) fd = -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    bool ok = pipe2(in, O_CLOEXEC) == 0;
    if (ok) {
        p->fds[child_in] = in[0];
        p->fds[parent_in] = in[1];
        ok = pipe2(out, O_CLOEXEC) == 0;
    }
    if (ok) {
        p->fds[parent_out] = out[0];
        p->fds[child_out] = out[1];
        for (int &fd : p->fds) ok = ok && lift(fd);
    }
    if (!ok) {
        sysglue__err("err: sysglue_win32_process_pipe_create(%s)  failed when CreatePipe() with "
                     "LastError[%ld]. %s:%d\r\n",
                     command, static_cast<long>(errno), k_file, __LINE__);
        for (int &fd : p->fds) close_fd(fd);
        free(p);
        return nullptr;
    }
    if (int e = spawn(p, words)) {
        sysglue__err("err: sysglue_win32_process_pipe_create(%s)  failed when CreateProcess() with "
                     "LastError[%ld]. %s:%d\r\n",
                     command, static_cast<long>(e), k_file, __LINE__);
        for (int &fd : p->fds) close_fd(fd);
        free(p);
        return nullptr;
    }
    close_fd(p->fds[child_in]);
    close_fd(p->fds[child_out]);
    return p;
} SYSGLUE__CATCH(nullptr)

int32_t sysglue__process_pipe_destroy(sysglue_pipe *pipe) {
    if (!valid(pipe)) {
        sysglue__err("err: process_pipe_destroy(pipe[{%p[%.4s]}]) failed with invalid param. "
                     "%s:%d\r\n",
                     static_cast<void *>(pipe), tag_of(pipe), k_file, __LINE__);
        return -1;
    }
    memcpy(pipe->tag, "PIPE", 4);
    // Closing its input first lets a child that reads to the end exit.
    for (int &fd : pipe->fds) close_fd(fd);
    reap_later(pipe->pid);
    free(pipe);
    return 0;
}

int32_t sysglue__process_pipe_read(sysglue_pipe *pipe, uint32_t size, void *buf) {
    if (!valid(pipe) || !size || !buf) {
        sysglue__err("err: process_pipe_read(pipe[{%p[%.4s]}], buf_size[%ld], buf[%p]) failed with "
                     "invalid param. %s:%d\r\n",
                     static_cast<void *>(pipe), tag_of(pipe), static_cast<long>(size), buf, k_file,
                     __LINE__);
        return -1;
    }
    const size_t want = size > INT32_MAX ? INT32_MAX : size;
    for (;;) {
        const ssize_t n = read(pipe->fds[parent_out], buf, want);
        if (n >= 0) return static_cast<int32_t>(n); // 0: the child closed its output
        if (errno != EINTR) return -2;
    }
}

int32_t sysglue__process_pipe_write(sysglue_pipe *pipe, uint32_t length, const void *data) {
    if (!valid(pipe) || !length || !data) {
        sysglue__err("err: process_pipe_write(pipe[{%p[%.4s]}], data_len[%ld], data[%p])  failed "
                     "with invalid param. %s:%d\r\n",
                     static_cast<void *>(pipe), tag_of(pipe), static_cast<long>(length), data,
                     k_file, __LINE__);
        return -1;
    }
    // A child that has gone raises SIGPIPE, whose default ends the whole
    // process: hold it back for this thread and swallow the one we caused.
    sigset_t pipe_sig, old, pending;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);

    const size_t want = length > INT32_MAX ? INT32_MAX : length;
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    int err = 0;
    while (done < want) {
        const ssize_t n = write(pipe->fds[parent_in], p + done, want - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (err == EPIPE && !was_pending) {
        const timespec zero {};
        while (sigtimedwait(&pipe_sig, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (done == 0 && err) {
        errno = err;
        return -2;
    }
    return static_cast<int32_t>(done);
}
