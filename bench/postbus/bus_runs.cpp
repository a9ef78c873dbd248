/*
 * Plays both halves of a checked message exchange over an endpoint. Spokes announce themselves
 * with a hello, the hub answers with go once all are present, and an end message closes the run.
 * In between, latency mode alternates one ping and one pong, while stream mode sends data against
 * credits: a spoke stops at k_window unacknowledged messages, and the hub's acks carry the running
 * count it has received. A wrong kind or number, or a long silence, throws.
 */
#include "bus_runs.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "bus_wire.h"

namespace bus_bench {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto k_silence = std::chrono::seconds(20); // no message for this long: the run fails
constexpr int k_wait_ms = 1000;

// A received message, checked for its kind and given back when it goes.
struct received {
    endpoint &ep;
    const void *msg;
    head h;
    received(endpoint &e, kind want) : ep(e), msg(nullptr) {
        uint32_t size = 0;
        const auto until = clock_type::now() + k_silence;
        // Short waits are repeated until k_silence has passed, so a single empty recv is no
        // failure.
        while (!(msg = ep.recv(&size, k_wait_ms)))
            if (clock_type::now() >= until) throw std::runtime_error("nothing received for 20 s");
        try {
            h = check(msg, size, want);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the message
            // is given back here.
            ep.done(msg);
            throw;
        }
    }
    // A failed give-back fails the run, unless it is already failing.
    ~received() noexcept(false) {
        // Throwing while another exception unwinds would end the process, so in that case the
        // error is swallowed.
        if (std::uncaught_exceptions() == 0) {
            ep.done(msg);
            return;
        }
        try {
            ep.done(msg);
        } catch (...) {
        }
    }
    received(const received &) = delete;
    received &operator=(const received &) = delete;
};

void post(endpoint &ep, uint32_t to, uint32_t size, kind k, uint32_t from, uint64_t seq) {
    void *m = ep.begin(to, size);
    build(m, size, k, from, seq);
    ep.send(to, m, size);
}

// Takes one hello per spoke, in whatever order they come. The go messages wait for the last of
// them, which keeps process start-up out of the timings.
void hellos(endpoint &ep, uint32_t spokes) {
    std::vector<bool> seen(spokes);
    for (uint32_t n = 0; n < spokes;) {
        received r(ep, k_hello);
        if (r.h.from >= spokes || seen[r.h.from]) throw std::runtime_error("a hello from an unknown spoke");
        seen[r.h.from] = true;
        ++n;
    }
    for (uint32_t k = 0; k < spokes; ++k) post(ep, k, k_ack_size, k_go, 0, 0);
}

void ends(endpoint &ep, uint32_t spokes) {
    for (uint32_t k = 0; k < spokes; ++k) post(ep, k, k_ack_size, k_end, 0, 0);
}

} // namespace

run_counts hub_latency(endpoint &ep, uint32_t size, uint32_t warmup, uint32_t rounds,
                       std::vector<double> &one_way_ns) {
    run_counts c;
    hellos(ep, 1);
    one_way_ns.clear();
    one_way_ns.reserve(rounds);
    for (uint64_t i = 0; i < uint64_t(warmup) + rounds; ++i) {
        const auto t0 = clock_type::now();
        post(ep, 0, size, k_ping, 0, i);
        ++c.sent;
        {
            // The inner scope gives the pong back before t1 is taken, so its check and its release
            // count toward the round trip.
            received r(ep, k_pong);
            if (r.h.seq != i) throw std::runtime_error("pong " + std::to_string(r.h.seq) + " for ping " + std::to_string(i));
        }
        const auto t1 = clock_type::now();
        ++c.received;
        if (i >= warmup) one_way_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / 2);
    }
    ends(ep, 1);
    return c;
}

run_counts hub_stream(endpoint &ep, uint32_t spokes, uint64_t count, double &per_s) {
    run_counts c;
    hellos(ep, spokes);
    std::vector<uint64_t> next(spokes, 0);
    const uint64_t total = count * spokes;
    const auto t0 = clock_type::now();
    while (c.received < total) {
        uint32_t from = 0;
        {
            received r(ep, k_data);
            from = r.h.from;
            if (from >= spokes || r.h.seq != next[from])
                throw std::runtime_error("data " + std::to_string(r.h.seq) + " from spoke " + std::to_string(from) +
                                         " out of order");
        }
        ++c.received;
        const uint64_t got = ++next[from];
        // The second test acknowledges the last partial batch: a count of 50 gets acks at 32 and
        // 50. Without it the spoke would wait for its final ack until it timed out.
        if (got % k_ack_every == 0 || got == count) {
            post(ep, from, k_ack_size, k_ack, 0, got);
            ++c.sent;
        }
    }
    const auto t1 = clock_type::now();
    per_s = double(total) / std::chrono::duration<double>(t1 - t0).count();
    ends(ep, spokes);
    return c;
}

void spoke_run(endpoint &ep, uint32_t index, mode m, uint32_t size, uint64_t count) {
    post(ep, 0, k_ack_size, k_hello, index, 0);
    { received go(ep, k_go); }
    if (m == mode::latency) {
        for (uint64_t i = 0; i < count; ++i) {
            {
                received r(ep, k_ping);
                if (r.h.seq != i) throw std::runtime_error("ping " + std::to_string(r.h.seq) + " where " + std::to_string(i) + " was due");
            }
            post(ep, 0, size, k_pong, index, i);
        }
    } else {
        uint64_t acked = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // With nothing acknowledged, messages 0 to 63 go out and 64 waits; an ack of 32 then
            // allows up to 95. The window must not be smaller than the ack step, or both sides
            // would wait for each other.
            while (i - acked >= k_window) {
                received r(ep, k_ack);
                if (r.h.seq <= acked || r.h.seq > i) throw std::runtime_error("ack out of order");
                acked = r.h.seq;
            }
            post(ep, 0, size, k_data, index, i);
        }
        while (acked < count) {
            received r(ep, k_ack);
            if (r.h.seq <= acked || r.h.seq > count) throw std::runtime_error("ack out of order");
            acked = r.h.seq;
        }
    }
    // Keeps the endpoint open until the hub has taken everything it was due.
    received end(ep, k_end);
}

} // namespace bus_bench
