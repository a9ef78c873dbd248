// Runs a program and keeps what it printed and how it ended.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tooltest {

// Output passes through temporary files: run sends both streams of a shell command to files, reads
// them back with slurp and deletes them. Arguments with special characters go through quote before
// joining the command.
struct run_result {
    int code = -1;   // exit status, or 128 + signal
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string quote(const std::string &s) {
    std::string q = "'";
    // A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline run_result run(const std::string &cmd) {
    // With the process id, the counter keeps names from successive calls apart.
    static int n = 0;
    const std::string base = "/tmp/tooltest_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    const std::string full = cmd + " >" + base + ".out 2>" + base + ".err </dev/null";
    int st = std::system(full.c_str());
    run_result r;
    // If neither test holds, code stays -1.
    if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.code = 128 + WTERMSIG(st);
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

} // namespace tooltest
