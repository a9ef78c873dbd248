// The limit: single-producer single-consumer rings in plain shared memory,
// built and read in place, a futex wake only when the reader sleeps.
// One ring per direction and spoke; each reader has one wake word.
#include "transport.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bus_wire.h"

namespace bus_bench {
namespace {

// Passes messages through one shared memory region with two rings per spoke, one in each
// direction. begin returns an address inside the next free slot, send writes the size and
// publishes the slot by advancing head, recv returns a pointer into the slot at tail, and done
// advances tail to give the slot back. Each head and tail has one writer, so no lock is needed.
// Every message must go through done before the next recv, because taken_ remembers a single ring.
// The hub creates the region and so must come before the spokes.
constexpr uint32_t k_slots = 128;
constexpr uint32_t k_slot = k_max_size + 64; // size word, then the message at +8

// head and tail count messages and are not wrapped to the slot count, so head - tail is the number
// of slots in use, even after uint32_t overflow. The padding keeps them on separate 64-byte lines,
// so the two sides don't keep taking one line from each other.
struct alignas(64) ring_ctl {
    std::atomic<uint32_t> head; // written by the producer
    char pad[60];
    std::atomic<uint32_t> tail; // written by the consumer
    char pad2[60];
};
struct alignas(64) waker {
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> sleeping;
};
// These atomics are shared between processes, where a lock kept inside one process would protect
// nothing.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Region: wakers[spokes + 1] (hub last), ctl[2 * spokes] (to the hub
// first, then to each spoke), slots.
size_t region_size(uint32_t n) {
    return sizeof(waker) * (n + 1) + sizeof(ring_ctl) * 2 * n + size_t(k_slot) * k_slots * 2 * n;
}

class ring_endpoint final : public endpoint {
public:
    ring_endpoint(const std::string &tag, uint32_t spokes, int index) : n_(spokes), index_(index) {
        name_ = "/" + tag + "_ring";
        size_ = region_size(spokes);
        const int fd = index < 0 ? shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)
                                 : shm_open(name_.c_str(), O_RDWR, 0);
        if (fd < 0) sys_fail("shm_open " + name_);
        if (index < 0) owner_ = true;
        // A new shared memory object is empty. ftruncate extends it with zeros, which is the valid
        // starting state of every head, tail and waker.
        if (index < 0 && ftruncate(fd, off_t(size_)) != 0) {
            close(fd);
            sys_fail("ftruncate");
        }
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) sys_fail("mmap");
        base_ = static_cast<unsigned char *>(p);
    }
    ~ring_endpoint() override {
        if (base_) munmap(base_, size_);
        if (owner_) shm_unlink(name_.c_str());
    }

    // Reserves nothing: head moves only in send, so a second begin for the same receiver before
    // send returns the same slot.
    void *begin(uint32_t to, uint32_t) override {
        const uint32_t r = out_ring(to);
        ring_ctl &c = ctl(r);
        const uint32_t h = c.head.load(std::memory_order_relaxed);
        // Full only if the other side stopped reading: yield, bounded.
        for (int spins = 0; h - c.tail.load(std::memory_order_acquire) >= k_slots; ++spins) {
            if (spins > 5000000) throw std::runtime_error("ring full for too long");
            sched_yield();
        }
        return slot(r, h) + 8;
    }
    void send(uint32_t to, void *, uint32_t size) override {
        const uint32_t r = out_ring(to);
        ring_ctl &c = ctl(r);
        const uint32_t h = c.head.load(std::memory_order_relaxed);
        memcpy(slot(r, h), &size, 4);
        c.head.store(h + 1, std::memory_order_release);
        // Keeps the load of sleeping behind the store to head. Without it the load could run
        // first, read 0 and skip the wake for a reader that is just going to sleep.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        waker &w = wake_of(index_ < 0 ? int(to) : -1);
        if (w.sleeping.load(std::memory_order_relaxed)) {
            w.seq.fetch_add(1, std::memory_order_release);
            syscall(SYS_futex, &w.seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }
    }
    const void *recv(uint32_t *size, int ms) override {
        if (const void *m = take(size)) return m;
        waker &w = wake_of(index_);
        // Read before the second take: if a sender raises seq after this, FUTEX_WAIT finds a value
        // other than seen and returns at once instead of sleeping.
        const uint32_t seen = w.seq.load(std::memory_order_acquire);
        w.sleeping.store(1, std::memory_order_seq_cst);
        // Looks again after announcing the sleep, because a message published since the first take
        // may have found sleeping at 0 and sent no wake.
        const void *m = take(size);
        if (!m) {
            const timespec t{ms / 1000, long(ms % 1000) * 1000000};
            // The result isn't needed: after a wake, a time-out, a signal or a changed seq, the
            // take that follows decides what is returned.
            syscall(SYS_futex, &w.seq, FUTEX_WAIT, seen, &t, nullptr, 0);
            m = take(size);
        }
        w.sleeping.store(0, std::memory_order_relaxed);
        return m;
    }
    void done(const void *) override {
        ring_ctl &c = ctl(taken_);
        c.tail.store(c.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    // Rings 0..n-1 carry spoke k to the hub, n..2n-1 the hub to spoke k.
    uint32_t out_ring(uint32_t to) const { return index_ < 0 ? n_ + to : uint32_t(index_); }
    waker &wake_of(int reader) {
        return reinterpret_cast<waker *>(base_)[reader < 0 ? n_ : uint32_t(reader)];
    }
    ring_ctl &ctl(uint32_t r) {
        return reinterpret_cast<ring_ctl *>(base_ + sizeof(waker) * (n_ + 1))[r];
    }
    unsigned char *slot(uint32_t r, uint32_t seq) {
        unsigned char *slots = base_ + sizeof(waker) * (n_ + 1) + sizeof(ring_ctl) * 2 * n_;
        // seq 130 lands in slot 2. 128 divides 2^32, so the slot order has no jump when the
        // counter overflows.
        return slots + (size_t(r) * k_slots + seq % k_slots) * k_slot;
    }
    const void *take(uint32_t *size) {
        // With 3 spokes the hub scans rings 0 to 2 and spoke 1 reads only ring 4, the ring
        // out_ring(1) gives the hub.
        const uint32_t first = index_ < 0 ? 0 : n_ + uint32_t(index_);
        const uint32_t count = index_ < 0 ? n_ : 1;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t r = first + (next_ + i) % count;
            ring_ctl &c = ctl(r);
            const uint32_t t = c.tail.load(std::memory_order_relaxed);
            if (c.head.load(std::memory_order_acquire) == t) continue;
            next_ = (next_ + i + 1) % count;
            taken_ = r;
            memcpy(size, slot(r, t), 4);
            if (*size > k_max_size) throw std::runtime_error("ring slot with a bad size");
            return slot(r, t) + 8;
        }
        return nullptr;
    }
    std::string name_;
    size_t size_ = 0;
    unsigned char *base_ = nullptr;
    bool owner_ = false;
    uint32_t n_;
    int index_;
    uint32_t next_ = 0, taken_ = 0;
};

} // namespace

const transport tr_ring = {"shm ring + futex", available, make_hub<ring_endpoint>, make_spoke<ring_endpoint>};

} // namespace bus_bench
