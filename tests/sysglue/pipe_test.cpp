// Child processes with pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include "sg_test.h"
#include "sysglue_internal.h"

using sg::T;

namespace {

// True when pid is gone for good (reaped), within a few seconds.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool alive(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    if (!(st >> pid_s >> comm >> state)) return false;
    return state != "Z";
}

// Access mode of a descriptor, from its fdinfo.
std::string access_of(pid_t pid, const char *fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string word;
    while (in >> word)
        if (word == "flags:" && in >> word) return (std::stoi(word, nullptr, 8) & 3) ? " w" : " r";
    return " ?";
}

// What a process's descriptors point at, with their direction
// ("pipe:[123] w"): the two ends of one pipe differ only in that.
std::set<std::string> fd_targets(pid_t pid, const std::vector<int> &only = {}) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!only.empty() && std::find(only.begin(), only.end(), atoi(e->d_name)) == only.end())
            continue;
        char buf[256];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
        if (n > 0) out.emplace(std::string(buf, static_cast<size_t>(n)) + access_of(pid, e->d_name));
    }
    closedir(d);
    return out;
}

} // namespace

TEST(SysgluePipe, SplitsCommandLinesLikeAShellWithoutExpanding) {
    struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"echo a b", {"echo", "a", "b"}},
        {"  echo\t a  ", {"echo", "a"}},
        {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
        {"echo a;rm -rf x", {"echo", "a;rm", "-rf", "x"}},
        {"echo $HOME `id` $(id)", {"echo", "$HOME", "`id`", "$(id)"}},
        {"echo \"q\\\"x\\\\y\" 'no\\esc'", {"echo", "q\"x\\y", "no\\esc"}},
        {"echo a\\ b ''", {"echo", "a b", ""}},
        {"echo x\"y\"'z'", {"echo", "xyz"}},
        // '\r' is no blank: a CRLF line keeps it in its last word.
        {"echo a\rb c\r\n", {"echo", "a\rb", "c\r"}},
        {"\r", {"\r"}},
        {"echo \\\r", {"echo", "\r"}},
        // Backslash-newline joins lines, in a word, between words and in
        // double quotes; single quotes keep it.
        {"echo ab\\\ncd", {"echo", "abcd"}},
        {"echo a \\\n b", {"echo", "a", "b"}},
        {"\\\necho", {"echo"}},
        {"echo \\\n", {"echo"}},
        {"echo \"x\\\ny\"", {"echo", "xy"}},
        {"echo 'x\\\ny'", {"echo", "x\\\ny"}},
        {"echo \\\\\n", {"echo", "\\"}},
    };
    for (auto &c : cases) {
        std::vector<std::string> words;
        EXPECT_TRUE(sysglue__split_command(c.line, words)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
    for (const char *bad : {"echo 'open", "echo \"open", "echo trailing\\"}) {
        std::vector<std::string> words;
        EXPECT_FALSE(sysglue__split_command(bad, words)) << bad;
    }
}

TEST(SysgluePipe, RoundTripWithCat) {
    sysglue_pipe *p = T.process_pipe_create("cat");
    ASSERT_NE(p, nullptr);
    const std::string msg = "hello through the pipe\n";
    ASSERT_EQ(T.process_pipe_write(p, static_cast<uint32_t>(msg.size()), msg.data()),
              static_cast<int32_t>(msg.size()));
    std::string got;
    char buf[64];
    while (got.size() < msg.size()) {
        const int32_t n = T.process_pipe_read(p, sizeof buf, buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, msg);
    EXPECT_EQ(T.process_pipe_destroy(p), 0);
}

TEST(SysgluePipe, LargeWritesGoOutWhole) {
    // More than a pipe holds: write returns only once all of it is out.
    sysglue_pipe *p = T.process_pipe_create("cat");
    ASSERT_NE(p, nullptr);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        while (got.size() < data.size()) {
            const int32_t n = T.process_pipe_read(p, sizeof buf, buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(T.process_pipe_write(p, static_cast<uint32_t>(data.size()), data.data()),
              static_cast<int32_t>(data.size()));
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(T.process_pipe_destroy(p), 0);
}

TEST(SysgluePipe, RunsWithoutAShellAndEndsWithEndOfFile) {
    struct {
        const char *command;
        const char *output;
    } cases[] = {
        {"echo a;echo b $HOME", "a;echo b $HOME\n"},
        {"printf '%s|' \"a b\" c", "a b|c|"},
        // A shell is the job here: its standard error reaches us too.
        {"sh -c 'echo out; echo err >&2'", "out\nerr\n"},
    };
    for (auto &c : cases) {
        sysglue_pipe *p = T.process_pipe_create(c.command);
        ASSERT_NE(p, nullptr) << c.command;
        EXPECT_EQ(sg::read_all(p), c.output) << c.command;
        char more[8];
        EXPECT_EQ(T.process_pipe_read(p, sizeof more, more), 0); // still at end of file
        EXPECT_EQ(T.process_pipe_destroy(p), 0);
    }
}

TEST(SysgluePipe, WritingToAnExitedChildFailsWithoutSigpipe) {
    sysglue_pipe *p = T.process_pipe_create("true");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sg::read_all(p), "");
    // End of output can come before the child's input is closed: wait
    // until it is a zombie (reaping it is destroy's job).
    for (int i = 0; i < 500 && alive(p->pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(alive(p->pid));
    signal(SIGPIPE, SIG_DFL);        // a SIGPIPE would end this test binary
    const char data[] = "nobody reads this";
    EXPECT_EQ(T.process_pipe_write(p, sizeof data, data), -2);
    EXPECT_EQ(T.process_pipe_write(p, sizeof data, data), -2);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(T.process_pipe_destroy(p), 0);
}

TEST(SysgluePipe, DestroyLeavesNoZombie) {
    // One child exits once its input closes, one a little after destroy.
    for (const char *command : {"cat", "sleep 0.3"}) {
        sysglue_pipe *p = T.process_pipe_create(command);
        ASSERT_NE(p, nullptr);
        const pid_t pid = p->pid;
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(T.process_pipe_destroy(p), 0);
        EXPECT_TRUE(gone_soon(pid)) << command;
    }
}

TEST(SysgluePipe, ASecondChildHoldsNoneOfTheFirstsEnds) {
    sysglue_pipe *a = T.process_pipe_create("cat");
    ASSERT_NE(a, nullptr);
    sysglue_pipe *b = T.process_pipe_create("cat");
    ASSERT_NE(b, nullptr);
    // Our ends of both children: neither child may hold any of them, or
    // end of file would never come.
    const std::set<std::string> ours =
        fd_targets(getpid(), {a->fds[1], a->fds[2], b->fds[1], b->fds[2]});
    ASSERT_EQ(ours.size(), 4u);
    for (const std::string &t : fd_targets(b->pid)) EXPECT_EQ(ours.count(t), 0u) << t;
    for (const std::string &t : fd_targets(a->pid)) EXPECT_EQ(ours.count(t), 0u) << t;
    // Its standard streams are its own two pipes: input, and output = error.
    EXPECT_EQ(fd_targets(b->pid, {0, 1, 2}).size(), 2u);
    const pid_t pa = a->pid, pb = b->pid;
    EXPECT_EQ(T.process_pipe_destroy(a), 0);
    EXPECT_TRUE(gone_soon(pa)); // end of file reached the first cat
    EXPECT_TRUE(alive(pb));
    EXPECT_EQ(T.process_pipe_destroy(b), 0);
    EXPECT_TRUE(gone_soon(pb));
}

TEST(SysgluePipe, BadCommandsAndObjectsAreRefused) {
    struct {
        const char *command;
        const char *line;
    } cases[] = {
        {nullptr, "sysglue_win32_process_pipe_create()  failed with invalid param. "},
        {"", "sysglue_win32_process_pipe_create()  failed with invalid param. "},
        {"   ", "sysglue_win32_process_pipe_create(   )  failed with invalid param. "},
        {"echo 'open", "sysglue_win32_process_pipe_create(echo 'open)  failed with invalid param. "},
        {"/nonexistent/program x",
         "sysglue_win32_process_pipe_create(/nonexistent/program x)  failed when CreateProcess() "
         "with LastError[2]. "},
    };
    for (auto &c : cases) {
        sg::stderr_capture cap;
        EXPECT_EQ(T.process_pipe_create(c.command), nullptr);
        EXPECT_NE(cap.text().find(std::string("err: ") + c.line), std::string::npos) << cap.text();
    }

    // An object already destroyed carries "PIPE".
    sysglue_pipe dead{};
    memcpy(dead.tag, "PIPE", 4);
    char buf[4];
    sg::stderr_capture cap;
    EXPECT_EQ(T.process_pipe_destroy(&dead), -1);
    EXPECT_EQ(T.process_pipe_destroy(nullptr), -1);
    EXPECT_EQ(T.process_pipe_read(&dead, sizeof buf, buf), -1);
    EXPECT_EQ(T.process_pipe_write(&dead, sizeof buf, buf), -1);
    const std::string out = cap.text();
    EXPECT_NE(out.find("[PIPE]}]) failed with invalid param. "), std::string::npos) << out;
    EXPECT_NE(out.find("err: process_pipe_destroy(pipe[{(nil)[]}]) failed with invalid param. "),
              std::string::npos);
    EXPECT_NE(out.find("[PIPE]}], buf_size[4], buf["), std::string::npos);
    EXPECT_NE(out.find("[PIPE]}], data_len[4], data["), std::string::npos);

    sysglue_pipe *p = T.process_pipe_create("cat");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(T.process_pipe_read(p, 0, buf), -1);
    EXPECT_EQ(T.process_pipe_read(p, sizeof buf, nullptr), -1);
    EXPECT_EQ(T.process_pipe_write(p, 0, buf), -1);
    EXPECT_EQ(T.process_pipe_write(p, sizeof buf, nullptr), -1);
    EXPECT_EQ(T.process_pipe_destroy(p), 0);
}
