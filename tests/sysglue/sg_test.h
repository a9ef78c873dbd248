// Helpers for the sysglue tests: the table, the block the counting and
// dying peers share, and the common peer harness under short names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "peer_harness.h"
#include "sysglue.h"

namespace sg {

inline const sysglue_table &T = sysglue_obj;

// The start of the region the counting and dying peers share with a test.
struct shared_block {
    volatile uint64_t counter;
    volatile uint32_t ready;     // set by the peer once it is set up
    volatile uint32_t go;        // set by the test to start both together
    volatile uint64_t peer_base; // where the peer mapped the region
};

using orvex_test::expect_no_names_left;
using orvex_test::run_tag;
using orvex_test::shm_entries;
using orvex_test::spawn_peer;
using orvex_test::stderr_capture;
using orvex_test::unique_name;
using orvex_test::wait_peer;

// A count of 2 n steps by this process and a peer, each step under a lock
// made for it and destroyed after it: the count must come out exact. As
// many other pairs of peers churn keys of their own at the same time.
void churn_case(uint32_t n, uint32_t other_pairs = 0);

// Reads the whole output of a pipe child until end of file.
std::string read_all(sysglue_pipe *p);

} // namespace sg
