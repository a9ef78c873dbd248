// Request and reply between two components, each message routed by
// trans_dispatch to its transaction object's handler: the hub's object
// asks, the spoke's answers to the hub object's handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bus_bench {

constexpr char k_trans_mode[] = "trans";

struct trans_side;

// The hub's component on a list of its own (names start with tag); the
// spoke's queue is open before the spoke runs.
class trans_hub {
public:
    explicit trans_hub(const std::string &tag);
    ~trans_hub();
    trans_hub(const trans_hub &) = delete;
    trans_hub &operator=(const trans_hub &) = delete;
    // Opens the transaction at the spoke, then measures: one-way
    // nanoseconds (round trip / 2) of each measured round; ends the spoke.
    void run(uint32_t size, uint32_t warmup, uint32_t rounds, std::vector<double> &one_way_ns);

private:
    std::unique_ptr<trans_side> s_;
};

// The spoke's side; throws on any failure.
void trans_spoke_run(const std::string &tag, uint32_t size);

} // namespace bus_bench
