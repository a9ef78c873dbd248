// orvex-web on the bus: one thread owns the component (its queue, its
// transactions) and asks the recorder on behalf of the HTTP workers, who
// wait for the answer with a bound. Asks that come while one is out share
// its answer, so a crowd of clients costs the recorder one request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busapp.h"

namespace orvex_web {

struct channel_figures {
    std::string name, kind;
    uint32_t clusters = 0, segments = 0, next_seq = 0;
    uint32_t reopens = 0; // runs ended by a source reopened, since the recorder started
    uint32_t clock_steps = 0; // frames marked after a wall-clock step, since the recorder started
    uint64_t bytes = 0, first = 0, last = 0;
};

struct protected_figures {
    std::string channel;
    uint64_t first = 0, last = 0, bytes = 0;
    uint32_t clusters = 0;
};

struct protect_result {
    int32_t result = 0;
    uint32_t clusters = 0, changed = 0;
    uint64_t bytes = 0, first = 0, last = 0;
    std::string message;
};

struct recorder_status {
    int32_t result = 0;
    uint32_t clusters_total = 0, clusters_free = 0, recycled = 0, clock_steps = 0;
    uint64_t holds_ms = 0;
    std::string store;
    std::vector<channel_figures> channels;
    std::vector<protected_figures> protected_ranges;
    std::string refusing; // why the recorder refuses frames now, or empty
};

struct bus_figures {
    uint32_t map_size = 0, queues = 0, float_msgs = 0, alloc_fails = 0;
    int32_t overload = 0;
};

class bus_link {
public:
    bus_link() = default;
    bus_link(const bus_link &) = delete;
    bus_link &operator=(const bus_link &) = delete;
    ~bus_link() { stop(); }

    // Attaches to the bus of key (never makes one) as BUSAPP_ID_WEB and
    // starts the thread; a bus not there yet is attached when it comes.
    // 0, or busapp_open's code with err (-5: another orvex-web serves it).
    int32_t start(const std::string &key, std::string &err);
    void stop();

    // The recorder's status, asked now (it flushes its writers first, so
    // the store holds every frame acknowledged before the ask). false with
    // err when no answer came within ms.
    bool status(recorder_status &out, uint32_t ms, std::string &err);
    bus_figures figures();
    // Has the recorder lock (or with undo unlock) every cluster holding
    // part of [from, to) of channel (empty: every channel). One at a time;
    // false with err when no answer came within ms.
    bool protect(const std::string &channel, uint64_t from, uint64_t to, bool undo, protect_result &out, uint32_t ms,
                 std::string &err);

    // Called on the bus thread by the reply's handler.
    void on_status(const busapp_status_reply &r);
    void on_protect(const busapp_protect_reply &r);

private:
    void run();
    int32_t attach(std::string &err);

    std::string key_;
    busapp_comp comp_{};
    bool open_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool want_ = false;       // an ask waits to be sent
    bool out_ = false;        // an ask was sent, its answer not yet in
    uint32_t sent_at_ = 0;
    uint64_t generation_ = 0; // answers so far (failed ones too)
    bool ok_ = false;
    std::string why_;
    recorder_status last_;
    bus_figures figures_;
    // The protect request being made: callers take turns (protect_mu_).
    std::mutex protect_mu_;
    bool protect_want_ = false, protect_out_ = false, protect_done_ = false;
    uint32_t protect_sent_at_ = 0;
    std::string protect_channel_;
    busapp_protect_req protect_req_{};
    protect_result protect_res_;
};

} // namespace orvex_web
