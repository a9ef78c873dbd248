// What the basekit cross-process tests share with their peers.
#pragma once

#include <cstdint>

namespace bk_cross {

// The start of the region a test shares with its peer.
struct block {
    volatile uint64_t counter;
    volatile uint32_t ready;     // set by the peer once it is set up
    volatile uint32_t go;        // set by the test to start both together
    volatile uint64_t peer_base; // where the peer mapped the region
    alignas(8) unsigned char lock_map[64]; // a lock map both processes use
};

} // namespace bk_cross
