// Helpers of the queue list tests: messages with a sequence number and a
// checksum of their bytes, picks with a deadline, and what peers report
// (peers themselves: tests/common/peer_harness.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postbus.h"

namespace pb {

// Message bytes: seq, length, then bytes derived from both, then the CRC
// of all that. fill writes them into msg of size bytes (size >= 12).
void fill(void *msg, uint32_t size, uint32_t seq);
// The seq of a message whose bytes are intact, or -1.
int64_t intact_seq(const void *msg, uint32_t size);

// A small region beside the list where peers report what was acknowledged.
struct side_block {
    volatile uint32_t ready;
    volatile uint32_t go;
    volatile uint32_t release;
    volatile uint32_t acked_saves; // saves that returned 0, in seq order
    volatile uint32_t acked_picks; // picks that returned a message
    volatile uint32_t acked[16];  // crash script: 1 once the save of seq returned
    volatile uint32_t picked[16]; // crash script: 1 once the pick of 1000 + k returned
};

// Picks with a deadline: a wake-up can be stale (a save whose message was
// taken without waiting), so a null before the deadline means look again.
void *pick_within(mmq_list *l, mmq_queue *q, uint32_t ms, uint32_t *size = nullptr);

// Text with what varies between runs replaced: pointers ("0x..." or
// "(nil)") by "P", times "[YYYY-MM-DD hh:mm:ss.mmm]" by "[T]".
std::string normalised(const std::string &text);
// True when text equals pattern, each '#' of which stands for a run of
// one or more digits.
bool like(const std::string &text, const std::string &pattern);

// Everything queued in a queue, taken out and freed: the seqs in order;
// -1 for a message whose bytes are damaged.
std::vector<int64_t> drain(mmq_list *l, mmq_queue *q);

} // namespace pb
