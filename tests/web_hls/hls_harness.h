// A store image opened as orvex-web opens it (read-only, repairs kept in
// memory), and an HTTP listener on 127.0.0.1 answering /api/hls/NAME with
// hls_request, for ffmpeg to read playlists and segments from.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "filedev.h"
#include "hls_http.h"
#include "overlay_dev.h"

namespace hlstest {

class look_store {
public:
    explicit look_store(const std::string &path) {
        file_.seg_index_window_num = 64;
        file_.cluster_info_cache_num = 64;
        if (filedev_open(&file_, path.c_str(), 0, FILEDEV_READONLY) != 0) return;
        opened_ = true;
        overlay_ = std::make_unique<orvex_rec::overlay_dev>(file_, filedev_size(&file_));
        ctrl_ = overlay_->ctrl();
        dev_ = smss_create(&ctrl_);
    }
    ~look_store() {
        if (dev_) smss_destroy(dev_);
        if (opened_) filedev_close(&file_);
    }
    look_store(const look_store &) = delete;
    look_store &operator=(const look_store &) = delete;
    smss_dev *dev() const { return dev_; }

private:
    smss_dev_ctrl file_{}, ctrl_{};
    bool opened_ = false;
    std::unique_ptr<orvex_rec::overlay_dev> overlay_;
    smss_dev *dev_ = nullptr;
};

// The wall clock in ms since 1970, as the store's times.
inline uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

inline std::map<std::string, std::string> params(const httplib::Request &req) {
    std::map<std::string, std::string> q;
    for (const auto &[k, v] : req.params) q[k] = v;
    return q;
}

// Each request opens the image anew, so it sees what a writer added.
class hls_listener {
public:
    explicit hls_listener(std::string image) : image_(std::move(image)) {
        srv_.Get(R"(/api/hls/([A-Za-z0-9._]+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> hold(lock_);
            look_store s(image_);
            const orvex_web::hls_response r = orvex_web::hls_request(s.dev(), req.matches[1], params(req));
            res.status = r.status;
            res.set_content(r.body, r.type.c_str());
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        // Bound and listening: connections wait in the backlog until the loop runs.
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        // A stop before the loop runs would be lost: wait (bounded) for it.
        for (int i = 0; i < 5000 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~hls_listener() {
        srv_.stop();
        thread_.join();
    }
    // GET /api/hls/NAME?QUERY: the body, empty unless 200.
    std::string get(const std::string &name_and_query) const {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(10, 0);
        auto r = cli.Get(("/api/hls/" + name_and_query).c_str());
        return r && r->status == 200 ? r->body : std::string();
    }
    std::string url(const std::string &name_and_query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/api/hls/" + name_and_query;
    }

private:
    std::string image_;
    std::mutex lock_;
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace hlstest
