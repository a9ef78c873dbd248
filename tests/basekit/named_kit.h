// What the basekit named-object tests share: the block a test shares with
// its peer, and a lock try from a thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "basekit.h"

namespace bk_cross {

// The start of the region a test shares with its peer.
struct block {
    volatile uint64_t counter;
    volatile uint32_t ready;     // set by the peer once it is set up
    volatile uint32_t go;        // set by the test to start both together
    volatile uint64_t peer_base; // where the peer mapped the region
    alignas(8) unsigned char lock_map[64]; // a lock map both processes use
};

// The result of a wait of ms on the lock of key by a thread of its own
// (which holds nothing), through basekit; the lock is let go again.
inline int32_t try_elsewhere(const std::string &key, uint32_t ms) {
    int32_t r = -100;
    std::thread([&] {
        mlock_obj *l = mlock_create(nullptr, key.c_str());
        r = mlock_wait(l, ms);
        if (r >= 0) mlock_release(l);
        mlock_destroy(l);
    }).join();
    return r;
}

} // namespace bk_cross
