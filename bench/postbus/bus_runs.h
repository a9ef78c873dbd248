// The measured exchanges, the hub's side and the spoke's, the same for
// every transport.
#pragma once

#include <cstdint>
#include <vector>

#include "transport.h"

namespace bus_bench {

constexpr uint32_t k_window = 64;   // messages in flight per sender
constexpr uint32_t k_ack_every = 32; // the receiver's credit step

enum class mode { latency, stream };

struct run_counts {
    uint64_t sent = 0, received = 0; // by the hub, every one checked
};

// Each waits for the hello of every spoke, answers all with a go, and ends by sending each
// an end message once all it was due has arrived.
// Latency: one-way nanoseconds (round trip / 2) of each measured round.
run_counts hub_latency(endpoint &ep, uint32_t size, uint32_t warmup, uint32_t rounds,
                       std::vector<double> &one_way_ns);
// Stream: every spoke sends count messages; messages per second.
run_counts hub_stream(endpoint &ep, uint32_t spokes, uint64_t count, double &per_s);

// The spoke's side; throws on any failure.
void spoke_run(endpoint &ep, uint32_t index, mode m, uint32_t size, uint64_t count);

} // namespace bus_bench
