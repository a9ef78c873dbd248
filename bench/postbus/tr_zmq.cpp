// ZeroMQ PAIR over ipc:// on abstract addresses: one pair per spoke,
// copied in and out.
#include "transport.h"

#include <cerrno>
#include <stdexcept>
#include <vector>
#include <zmq.h>

#include "bus_wire.h"

namespace bus_bench {
namespace {

// Carries messages over ZeroMQ PAIR sockets, one per spoke: the hub binds each address and the
// spoke with that index connects to it. Recv polls all the sockets for the whole wait, then takes
// one message without blocking into in_, where it stays until the next recv. zmq_fail throws with
// the text for zmq_errno, so it has to be called before another zmq call can change that value.
[[noreturn]] void zmq_fail(const char *what) { throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno())); }

class zmq_endpoint final : public copy_endpoint {
public:
    zmq_endpoint(const std::string &tag, uint32_t spokes, int index) : index_(index) {
        ctx_ = zmq_ctx_new();
        if (!ctx_) zmq_fail("zmq_ctx_new");
        const uint32_t first = index < 0 ? 0 : uint32_t(index);
        const uint32_t count = index < 0 ? spokes : 1;
        for (uint32_t k = first; k < first + count; ++k) {
            void *s = zmq_socket(ctx_, ZMQ_PAIR);
            if (!s) zmq_fail("zmq_socket");
            socks_.push_back(s);
            // Bounded: a stuck peer fails the run; what is sent last still
            // leaves before the socket closes.
            const int send_ms = 5000, linger_ms = 2000;
            zmq_setsockopt(s, ZMQ_SNDTIMEO, &send_ms, sizeof send_ms);
            zmq_setsockopt(s, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
            const std::string at = "ipc://@" + tag + "_zq" + std::to_string(k);
            if ((index < 0 ? zmq_bind(s, at.c_str()) : zmq_connect(s, at.c_str())) != 0)
                zmq_fail(index < 0 ? "zmq_bind" : "zmq_connect");
        }
        polls_.resize(socks_.size());
    }
    ~zmq_endpoint() override {
        for (void *s : socks_) zmq_close(s);
        // Comes after the closes, since it waits for every socket of the context to be closed. It
        // can then block until unsent messages have left or their 2 second linger has run out.
        zmq_ctx_term(ctx_);
    }

    void send(uint32_t to, void *msg, uint32_t size) override {
        if (zmq_send(socks_[index_ < 0 ? to : 0], msg, size, 0) != int(size)) zmq_fail("zmq_send");
    }
    const void *recv(uint32_t *size, int ms) override {
        // Entry i stands for socks_[i], so one index serves both arrays below.
        for (size_t i = 0; i < socks_.size(); ++i) polls_[i] = {socks_[i], 0, ZMQ_POLLIN, 0};
        const int n = zmq_poll(polls_.data(), int(polls_.size()), ms);
        if (n < 0 && zmq_errno() != EINTR) zmq_fail("zmq_poll");
        if (n <= 0) return nullptr;
        for (size_t i = 0; i < polls_.size(); ++i) {
            const size_t k = (next_ + i) % polls_.size();
            if (!(polls_[k].revents & ZMQ_POLLIN)) continue;
            // May equal the number of sockets; the modulo above brings it back to 0 on the next
            // call.
            next_ = k + 1;
            const int got = zmq_recv(socks_[k], in_, sizeof in_, ZMQ_DONTWAIT);
            if (got < 0) {
                if (zmq_errno() == EAGAIN) return nullptr;
                zmq_fail("zmq_recv");
            }
            // zmq_recv cuts a long message to the buffer but returns its full length, so a larger
            // got means that in_ holds only the start of it.
            if (size_t(got) > sizeof in_) throw std::runtime_error("zmq message larger than any sent");
            *size = uint32_t(got);
            return in_;
        }
        return nullptr;
    }

private:
    void *ctx_ = nullptr;
    std::vector<void *> socks_;
    std::vector<zmq_pollitem_t> polls_;
    size_t next_ = 0;
    int index_;
};

} // namespace

const transport tr_zmq = {"ZeroMQ PAIR", available, make_hub<zmq_endpoint>, make_spoke<zmq_endpoint>};

} // namespace bus_bench
