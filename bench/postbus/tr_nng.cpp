// nng pair (version 1) over ipc:// on abstract addresses: one pair per
// spoke, copied in and out; several are waited on through their
// receive descriptors.
#include "transport.h"

#include <cerrno>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <poll.h>
#include <stdexcept>
#include <vector>

#include "bus_wire.h"

namespace bus_bench {
namespace {

// Carries messages over nng pair1 sockets, one per spoke: the hub listens on each address and a
// spoke dials the one ending in its index. With a single socket recv blocks in nng itself; with
// several it polls their receive descriptors and then reads one socket without blocking. What recv
// returns points at in_, so it holds only until the next recv. Failures while opening, sending or
// receiving go through nng_check, which throws with nng's text, while a receive that times out or
// finds nothing returns null.
void nng_check(int rv, const char *what) {
    if (rv != 0) throw std::runtime_error(std::string(what) + ": " + nng_strerror(rv));
}

class nng_endpoint final : public copy_endpoint {
public:
    nng_endpoint(const std::string &tag, uint32_t spokes, int index) : index_(index) {
        // The hub opens sockets 0 to spokes - 1. A spoke with index 2 gets first = 2 and count =
        // 1, so its one socket sits at position 0 of socks_.
        const uint32_t first = index < 0 ? 0 : uint32_t(index);
        const uint32_t count = index < 0 ? spokes : 1;
        for (uint32_t k = first; k < first + count; ++k) {
            nng_socket s;
            nng_check(nng_pair1_open(&s), "nng_pair1_open");
            socks_.push_back(s);
            nng_check(nng_socket_set_ms(s, NNG_OPT_SENDTIMEO, 5000), "nng send time-out");
            // Room for the window both ways: the default buffers hold none.
            nng_check(nng_socket_set_int(s, NNG_OPT_SENDBUF, 128), "nng send buffer");
            nng_check(nng_socket_set_int(s, NNG_OPT_RECVBUF, 128), "nng receive buffer");
            const std::string at = "abstract://" + tag + "_nn" + std::to_string(k);
            if (index < 0)
                nng_check(nng_listen(s, at.c_str(), nullptr, 0), "nng_listen");
            else
                nng_check(nng_dial(s, at.c_str(), nullptr, 0), "nng_dial");
            int fd = -1;
            // The descriptor belongs to nng and only signals that a message is ready; it is polled
            // here, not read or closed.
            nng_check(nng_socket_get_int(s, NNG_OPT_RECVFD, &fd), "nng receive descriptor");
            fds_.push_back({fd, POLLIN, 0});
        }
    }
    ~nng_endpoint() override {
        for (nng_socket s : socks_) nng_close(s);
    }

    void send(uint32_t to, void *msg, uint32_t size) override {
        nng_check(nng_send(socks_[index_ < 0 ? to : 0], msg, size, 0), "nng_send");
    }
    const void *recv(uint32_t *size, int ms) override {
        if (socks_.size() == 1) { // one pair: nng's own blocking receive
            // recv_ms_ remembers the time-out last set, so the option is set again only when ms
            // changes. A hub with one spoke takes this path too.
            if (ms != recv_ms_) nng_check(nng_socket_set_ms(socks_[0], NNG_OPT_RECVTIMEO, ms), "nng receive time-out");
            recv_ms_ = ms;
            size_t got = sizeof in_;
            const int rv = nng_recv(socks_[0], in_, &got, 0);
            if (rv == NNG_ETIMEDOUT) return nullptr;
            nng_check(rv, "nng_recv");
            *size = uint32_t(got);
            return in_;
        }
        const int n = poll(fds_.data(), fds_.size(), ms);
        if (n < 0 && errno != EINTR) sys_fail("poll");
        if (n <= 0) return nullptr;
        for (size_t i = 0; i < fds_.size(); ++i) {
            // The search starts after the socket served last, so a busy spoke can't shut out the
            // others: with 3 sockets and next_ = 2 the order is 2, 0, 1.
            const size_t k = (next_ + i) % fds_.size();
            if (!(fds_[k].revents & POLLIN)) continue;
            next_ = k + 1;
            size_t got = sizeof in_;
            const int rv = nng_recv(socks_[k], in_, &got, NNG_FLAG_NONBLOCK);
            if (rv == NNG_EAGAIN) return nullptr;
            nng_check(rv, "nng_recv");
            *size = uint32_t(got);
            return in_;
        }
        return nullptr;
    }

private:
    std::vector<nng_socket> socks_;
    std::vector<pollfd> fds_;
    size_t next_ = 0;
    int recv_ms_ = -1;
    int index_;
};

} // namespace

const transport tr_nng = {"nng pair", available, make_hub<nng_endpoint>, make_spoke<nng_endpoint>};

} // namespace bus_bench
