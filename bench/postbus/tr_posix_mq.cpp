// POSIX message queues: one per receiver, copied in and out by the kernel.
#include "transport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bus_wire.h"

namespace bus_bench {
namespace {

// Carries messages through POSIX message queues, one per spoke and then one for the hub. The hub
// creates them all and so must be constructed before any spoke, which opens them by name without
// O_CREAT. The names are recorded in made_ only by the hub, so only its destructor unlinks them.
// Waits are given as absolute times: after_ms adds the wait to CLOCK_REALTIME, the clock the
// mq_timed calls use, and carries a full second of nanoseconds into tv_sec.
timespec after_ms(int ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

// Depth: the window if the system allows it, else its limit.
long queue_depth() {
    // 10 stands when the file can't be opened or parsed. A limit of 256 gives a depth of 64, a
    // limit of 10 gives 10.
    long max = 10;
    if (FILE *f = fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
        if (fscanf(f, "%ld", &max) != 1) max = 10;
        fclose(f);
    }
    return max < 64 ? max : 64;
}

class mq_endpoint final : public copy_endpoint {
public:
    mq_endpoint(const std::string &tag, uint32_t spokes, int index) : index_(index) {
        for (uint32_t k = 0; k < spokes; ++k) names_.push_back("/" + tag + "_s" + std::to_string(k));
        names_.push_back("/" + tag + "_h");
        if (index < 0) {
            mq_attr a{};
            a.mq_maxmsg = queue_depth();
            a.mq_msgsize = k_max_size;
            for (const std::string &n : names_) {
                // O_EXCL turns an existing queue of this name into an error, so the hub never
                // joins one that may still hold messages.
                const mqd_t q = mq_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &a);
                if (q == mqd_t(-1)) sys_fail("mq_open " + n);
                made_.push_back(n);
                queues_.push_back(q);
            }
        } else {
            for (const std::string &n : names_) {
                const mqd_t q = mq_open(n.c_str(), O_RDWR);
                if (q == mqd_t(-1)) sys_fail("mq_open " + n);
                queues_.push_back(q);
            }
        }
        // The hub's queue is last: with 3 spokes the hub reads queues_[3] and spoke 1 reads
        // queues_[1].
        own_ = queues_[index < 0 ? queues_.size() - 1 : size_t(index)];
    }
    ~mq_endpoint() override {
        for (mqd_t q : queues_) mq_close(q);
        for (const std::string &n : made_) mq_unlink(n.c_str());
    }

    void send(uint32_t to, void *msg, uint32_t size) override {
        const mqd_t q = index_ < 0 ? queues_[to] : queues_.back();
        const timespec until = after_ms(5000);
        if (mq_timedsend(q, static_cast<const char *>(msg), size, 0, &until) != 0) sys_fail("mq_timedsend");
    }
    const void *recv(uint32_t *size, int ms) override {
        const timespec until = after_ms(ms);
        // The buffer must be at least mq_msgsize long or the call fails with EMSGSIZE; both are
        // k_max_size, so they have to change together.
        const ssize_t n = mq_timedreceive(own_, reinterpret_cast<char *>(in_), sizeof in_, nullptr, &until);
        if (n < 0) {
            if (errno == ETIMEDOUT || errno == EINTR) return nullptr;
            sys_fail("mq_timedreceive");
        }
        *size = uint32_t(n);
        return in_;
    }

private:
    std::vector<std::string> names_, made_;
    std::vector<mqd_t> queues_;
    mqd_t own_ = mqd_t(-1);
    int index_;
};

// Null means the transport can run; otherwise the text is the reason it can't.
const char *mq_unavailable() {
    return access("/dev/mqueue", F_OK) == 0 ? nullptr : "/dev/mqueue is missing (no mqueue file system here)";
}

} // namespace

const transport tr_posix_mq = {"POSIX mq", mq_unavailable, make_hub<mq_endpoint>, make_spoke<mq_endpoint>};

} // namespace bus_bench
