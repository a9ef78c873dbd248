// Threads of one process on one list handle.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pb_test.h"
#include "postbus.h"

namespace {

// Destroys the list when the test ends, which is after the threads using it have been joined.
struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

// Threads of one process on one handle: pickers waiting while savers
// save, the queue events made once under the lock and shared.
TEST(MmqThreads, SaversAndPickersOnOneHandle) {
    list_ptr l(mmq_list_create(nullptr, 0x40000, 8));
    ASSERT_TRUE(l);
    constexpr uint32_t n = 2000;
    // Both queues must exist before any saver starts, because MMQ_SAVE_NO_TRANSFER refuses a queue
    // that is not open.
    ASSERT_TRUE(mmq_open(l.get(), 3) && mmq_open(l.get(), 4));
    std::vector<std::thread> pickers;
    std::atomic<uint32_t> got{0}, bad{0};
    for (uint32_t id : {3u, 4u})
        pickers.emplace_back([&, id] {
            mmq_queue *q = mmq_open(l.get(), id);
            // Starting at -1 lets sequence 0 pass the check below.
            int64_t last = -1;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t size = 0;
                void *m = pb::pick_within(l.get(), q, 20000, &size);
                const int64_t seq = m ? pb::intact_seq(m, size) : -1;
                // A repeated, reordered or damaged message gives seq <= last. A lost one leaves a
                // gap that passes here, but the picker then runs out of messages and its last pick
                // is null.
                if (!m || seq <= last || mmq_free(l.get(), m) != 0) ++bad;
                last = seq;
                ++got;
            }
        });
    std::vector<std::thread> savers;
    for (uint32_t id : {3u, 4u})
        savers.emplace_back([&, id] {
            for (uint32_t i = 0; i < n; ++i) {
                void *m = nullptr;
                while (!(m = mmq_alloc(l.get(), 64, nullptr, 0))) std::this_thread::yield();
                // Reached once there is room. A full buffer is expected, since 4000 messages of 64
                // + 36 bytes exceed 0x40000, so savers yield until pickers free some.
                pb::fill(m, 64, i);
                if (mmq_save(l.get(), id, m, MMQ_SAVE_NO_TRANSFER) != 0) ++bad;
            }
        });
    for (auto &t : savers) t.join();
    for (auto &t : pickers) t.join();
    EXPECT_EQ(got.load(), 2 * n);
    EXPECT_EQ(bad.load(), 0u);
    mmq_info i{};
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    EXPECT_EQ(i.float_msg_counts, 0u);
}

} // namespace
