/*
 * Runs a seeded random mix of queue list calls and predicts their results from plain containers. A
 * message allocated here sits in floating, moves to a deque in queued when saved to an own queue
 * and back when picked, and leaves the model when freed or sent to the other side's inbox. Two
 * sides run at once with mine and other swapped, and take_in checks and frees what arrives. The
 * counters follow this side's calls alone. A mismatch returns its text at once; a good run ends
 * after both end messages are exchanged.
 */
#include "model.h"

#include <deque>
#include <map>
#include <random>
#include <vector>

#include "basekit.h"
#include "pb_test.h"

namespace pb {

namespace {

struct msg {
    void *addr;
    uint32_t seq;
    uint32_t size;
};

// Ordinary numbers start at 1 and stay far below this. intact_seq returns 64 bits, so the value
// reads as 4294967295 and not as a negative damage result.
constexpr uint32_t k_end = 0xffffffffu; // the last message to the other inbox
constexpr uint64_t k_end_wait_ms = 60000;

} // namespace

// The other side's inbox has to be open before the first save to it: those saves use flag 1, which
// a closed queue refuses with -3, and a failed save ends the run.
std::string model_run(mmq_list *l, const model_side &s) {
    std::mt19937 rng(s.seed);
    auto pickn = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::vector<msg> floating;
    std::map<uint32_t, std::deque<msg>> queued; // own queues 1..3 by id
    std::map<uint32_t, mmq_queue *> open;
    uint32_t next_seq = 1, sent = 0, expect_in = 1, alloc = 0, freed = 0, reallocs = 0;
    // Counters and queues left by an earlier run on this handle and map.
    mmq_info start{};
    if (mmq_query(l, &start) != 0) return "query at the start";
    // Results are ignored because these ids may not be open. Closing frees what a queue holds, so
    // the free count is read again afterwards: 10 frees before and 3 messages left in the queues
    // make freed start at 13.
    for (uint32_t id = s.mine + 1; id <= s.mine + 3; ++id) mmq_close(l, id);
    mmq_info after_close{};
    mmq_query(l, &after_close);
    alloc = start.alloc;
    freed = after_close.free;
    reallocs = start.realloc;
    mmq_queue *inbox = mmq_open(l, s.mine);
    mmq_queue *q0 = mmq_open(l, 0);
    if (!inbox || !q0) return "open inbox";
    bool other_done = false;
    // Numbers must rise by one, so a lost, repeated or swapped message shows up. The free counts
    // here although the other side allocated the message, so alloc and freed need not balance.
    const auto take_in = [&](void *m, uint32_t size) -> std::string {
        const int64_t seq = intact_seq(m, size);
        if (seq < 0) return "damaged message in the inbox";
        if (uint32_t(seq) != k_end && uint32_t(seq) != expect_in)
            return "inbox order: got " + std::to_string(seq) + " expected " + std::to_string(expect_in);
        if (uint32_t(seq) != k_end) ++expect_in;
        else other_done = true;
        if (mmq_free(l, m) != 0) return "free picked";
        ++freed;
        return "";
    };
    for (uint32_t step = 0; step < s.steps; ++step) {
        const uint32_t op = pickn(10);
        const uint32_t id = s.mine + 1 + pickn(3);
        std::string err;
        if (op == 0) { // open
            mmq_queue *q = mmq_open(l, id);
            if (!q || (open.count(id) && open[id] != q)) return "open";
            open[id] = q;
        } else if (op == 1 && open.count(id)) { // close frees what it holds
            if (mmq_close(l, id) != 0) return "close";
            freed += uint32_t(queued[id].size());
            queued.erase(id);
            open.erase(id);
        } else if (op <= 3) { // alloc
            // Also reached by op 1 when the queue is not open. Sizes run from 12 to 311.
            const uint32_t size = 12 + pickn(300);
            void *m = mmq_alloc(l, size, "model", int32_t(step));
            if (!m) continue; // full: fine, the model holds nothing new
            fill(m, size, next_seq);
            floating.push_back({m, next_seq++, size});
            ++alloc;
        } else if (op == 4 && !floating.empty()) { // save to own queue or the other's inbox
            const size_t i = pickn(uint32_t(floating.size()));
            msg m = floating[i];
            const uint32_t flag = pickn(2);
            if (pickn(2) == 0) {
                // Renumbered because the receiver expects 1, 2, 3 without gaps, while next_seq
                // also numbers messages that stay here. With sent at 2, message 9 travels as 3.
                fill(m.addr, m.size, sent + 1);
                if (mmq_save(l, s.other, m.addr, 1) != 0) return "save to the other inbox";
                ++sent;
            } else if (open.count(id)) {
                if (mmq_save(l, id, m.addr, flag) != 0) return "save to own queue";
                queued[id].push_back(m);
                if (mmq_free(l, m.addr) != -2) return "free of a queued message";
            } else if (s.transfer && flag == 0) {
                // With flag 0 a save to an unopened id lands in queue 0 with that id as owner. It
                // is picked back at once; if both sides did this, one could take the other's
                // message.
                if (mmq_save(l, id, m.addr, 0) != 0) return "save to the transfer queue";
                uint32_t owner = 0, size = 0;
                void *got = mmq_pick(l, q0, 0, &size, &owner, nullptr);
                if (got != m.addr || owner != id || size != m.size) return "transfer queue";
                continue; // floats again where it was
            } else {
                if (mmq_save(l, id, m.addr, 1) != -3) return "save to a closed queue with flag 1";
                continue;
            }
            floating.erase(floating.begin() + long(i));
        } else if (op == 5 && !queued[id].empty()) { // pick own: FIFO
            // open[id] is valid here: only a save to an open queue adds to queued, and a close
            // erases both entries.
            uint32_t size = 0, owner = 0;
            void *got = mmq_pick(l, open[id], 0, &size, &owner, nullptr);
            const msg want = queued[id].front();
            queued[id].pop_front();
            if (got != want.addr || size != want.size || owner != id || intact_seq(got, size) != want.seq)
                return "own queue order";
            floating.push_back(want);
        } else if (op == 6 && !floating.empty()) { // free
            const size_t i = pickn(uint32_t(floating.size()));
            if (mmq_free(l, floating[i].addr) != 0) return "free";
            floating.erase(floating.begin() + long(i));
            ++freed;
        } else if (op == 7 && !floating.empty()) { // realloc in place
            msg &m = floating[pickn(uint32_t(floating.size()))];
            const uint32_t size = 12 + pickn(300);
            // Counted before the result is known, since a realloc refused with -2 counts too; the
            // message then keeps its old size and content.
            ++reallocs;
            const int32_t r = mmq_realloc(l, m.addr, size);
            if (r == 0) {
                m.size = size;
                fill(m.addr, m.size, m.seq);
            } else if (r != -2) {
                return "realloc";
            }
        } else if (op == 8) { // the inbox
            uint32_t size = 0;
            if (void *got = mmq_pick(l, inbox, 0, &size, nullptr, nullptr)) {
                if (!(err = take_in(got, size)).empty()) return err;
            }
        } else if (op == 9) {
            mmq_info i{};
            if (mmq_query(l, &i) != 0 || i.alloc != alloc || i.free != freed || i.realloc != reallocs)
                return "query counts";
        }
    }
    // The end: everything own is freed, then the last message tells the
    // other side this one's traffic is over.
    for (auto &[id, q] : queued)
        for (msg &m : q) {
            void *got = mmq_pick(l, open[id], 0, nullptr, nullptr, nullptr);
            if (got != m.addr || mmq_free(l, got) != 0) return "drain own queue";
            ++freed;
        }
    for (msg &m : floating) {
        if (mmq_free(l, m.addr) != 0) return "free at the end";
        ++freed;
    }
    // The end is bounded by time, not by picks: every message the other
    // side still sends is picked here first, and on a loaded machine that
    // side may start or finish seconds after this one.
    const uint64_t until = mtime_us() + k_end_wait_ms * 1000u;
    // Rounds down to whole milliseconds: 250900 us left gives 250, less than 1000 us gives 0.
    const auto left_ms = [until] {
        const uint64_t now = mtime_us();
        return now < until ? uint32_t((until - now) / 1000u) : 0u;
    };
    void *end = nullptr;
    // The map may be full of messages waiting in this inbox, so a failed attempt takes one in to
    // make room; two sides that only waited could block each other. The wait is at most 100 ms
    // because frees by the other side also make room but bring no message here.
    while (!(end = mmq_alloc(l, 12, nullptr, 0))) {
        const uint32_t left = left_ms();
        if (left == 0) return "no room for the end message";
        uint32_t size = 0;
        if (void *got = mmq_pick(l, inbox, left < 100u ? left : 100u, &size, nullptr, nullptr)) {
            std::string err = take_in(got, size);
            if (!err.empty()) return err;
        }
    }
    ++alloc;
    fill(end, 12, k_end);
    if (mmq_save(l, s.other, end, 1) != 0) return "save the end";
    while (!other_done) {
        uint32_t size = 0;
        void *got = pick_within(l, inbox, left_ms(), &size);
        if (!got) return "the other side's end did not arrive";
        std::string err = take_in(got, size);
        if (!err.empty()) return err;
    }
    mmq_info i{};
    if (mmq_query(l, &i) != 0 || i.alloc != alloc || i.free != freed) return "final counts";
    return "";
}

} // namespace pb
