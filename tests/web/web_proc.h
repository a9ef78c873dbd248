// orvex-web started as a user starts it, beside a recorder fed by the
// demo capture: real processes, a key of their own, bounded waits, and an
// HTTP client of the same library.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rec_proc.h"

namespace webtest {

using json = nlohmann::json;

// The demo capture's first frame, and the length of its streams.
constexpr uint64_t k_base = 1766400000000, k_demo_ms = 5000;

// The port orvex-web printed in its log, within ms; 0 when it did not.
inline int wait_listening(const std::string &log, pid_t p, int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
        const std::string text = tooltest::slurp(log);
        const size_t at = text.find("listening on http://");
        if (at != std::string::npos) {
            const size_t colon = text.find(':', at + 20), nl = text.find('\n', at);
            if (colon != std::string::npos && nl != std::string::npos) return std::stoi(text.substr(colon + 1, nl - colon - 1));
        }
        if (waitpid(p, nullptr, WNOHANG) == p) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A recorder on a fresh store, the demo's streams stored through the bus,
// and orvex-web on the same bus.
class stack {
public:
    // feeds: the base times (ms) of the demo captures sent one after the
    // other (each 5 s of video and audio); none leaves the store empty.
    explicit stack(const std::string &name, std::vector<std::string> web_args = {},
                   std::vector<uint64_t> feeds = {k_base})
        : key_(rectest::unique_key(name.c_str())), dir_(rectest::k_out + "/" + key_) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = dir_ + "/store.img";
        rec_ = rectest::spawn("orvex-recorder", {"--bus", key_, "--store", store_, "--size", "64M"}, dir_ + "/rec.log");
        ready_ = rectest::wait_ready(key_, rec_, 20000);
        for (uint64_t base : feeds)
            if (ready_)
                ready_ = tooltest::run(tooltest::quote(rectest::k_bin + "/orvex-capture") + " --bus " + key_ +
                                       " --speed 0 --base " + std::to_string(base)).code == 0;
        if (!ready_) return;
        std::vector<std::string> args = {"--bus", key_, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), web_args.begin(), web_args.end());
        web_ = rectest::spawn("orvex-web", args, dir_ + "/web.log");
        port_ = wait_listening(dir_ + "/web.log", web_, 20000);
        ready_ = port_ > 0;
    }
    ~stack() {
        if (web_ > 0) {
            kill(web_, SIGTERM);
            // A clean stop: under the sanitizers a leak or a fault ends it otherwise.
            const int rc = rectest::wait_end(web_, 20000);
            if (rc != 0) ADD_FAILURE() << "orvex-web ended with " << rc << ":\n" << web_log();
        }
        if (rec_ > 0) {
            kill(rec_, SIGTERM);
            rectest::wait_end(rec_, 20000);
        }
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t web_pid() const { return web_; }
    const std::string &key() const { return key_; }
    const std::string &dir() const { return dir_; }
    const std::string &store() const { return store_; }
    std::string web_log() const { return tooltest::slurp(dir_ + "/web.log"); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(20);
        return c;
    }

private:
    std::string key_, dir_, store_;
    pid_t rec_ = -1, web_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

// The frames of a file as ffmpeg decodes them: every line of its framemd5
// (times, sizes, digests) but the comments.
inline std::vector<std::string> framemd5(const std::string &file) {
    auto r = tooltest::run("ffmpeg -nostdin -v error -i " + tooltest::quote(file) + " -f framemd5 -");
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream ss(r.out);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline json body_json(const httplib::Result &r) {
    return r ? json::parse(r->body, nullptr, false) : json();
}

// A file readable by its owner only holding text.
inline std::string secret_file(const std::string &dir, const std::string &text) {
    const std::string p = dir + "/token";
    std::ofstream(p) << text << "\n";
    chmod(p.c_str(), 0600);
    return p;
}

} // namespace webtest
