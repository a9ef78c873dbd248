// Unix-domain SOCK_SEQPACKET on an abstract address (no file to remove):
// one connection per spoke, the spoke's index its first packet.
#include "transport.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "bus_wire.h"

namespace bus_bench {
namespace {

// Carries messages over Unix SOCK_SEQPACKET connections, which keep packet boundaries, so one send
// is one message and no length header is needed. The hub binds and listens; a spoke connects in
// its constructor and sends its index as a 4-byte packet. The hub accepts inside recv, one
// connection per call, so it has to keep calling recv until a spoke has joined before it can send
// to it. Null from recv can therefore mean a new connection as well as a time-out.
sockaddr_un address_of(const std::string &tag, socklen_t *len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = tag + "_sp";
    if (name.size() + 2 > sizeof a.sun_path) throw std::runtime_error("socket name too long");
    // The length given back stops at the last byte of the name, because in an abstract address
    // every counted byte, zeros included, is part of the name.
    memcpy(a.sun_path + 1, name.data(), name.size()); // sun_path[0] = 0: abstract
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// Limits each blocking send and receive to 5 seconds. On the hub this also covers the wait for a
// new connection's index packet.
void set_timeouts(int fd) {
    const timeval t{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

class sp_endpoint final : public copy_endpoint {
public:
    sp_endpoint(const std::string &tag, uint32_t spokes, int index) : index_(index) {
        socklen_t len = 0;
        const sockaddr_un a = address_of(tag, &len);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) sys_fail("socket");
        if (index < 0) {
            listen_ = fd;
            if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) sys_fail("bind");
            // The backlog lets the spokes connect before the hub first calls recv.
            if (listen(fd, int(spokes)) != 0) sys_fail("listen");
            peers_.assign(spokes, -1);
        } else {
            peers_.assign(1, fd);
            if (connect(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) sys_fail("connect");
            set_timeouts(fd);
            unsigned char id[4];
            put_le32(id, uint32_t(index));
            if (::send(fd, id, 4, 0) != 4) sys_fail("send of the index");
        }
    }
    ~sp_endpoint() override {
        for (int fd : peers_)
            if (fd >= 0) close(fd);
        if (listen_ >= 0) close(listen_);
    }

    void send(uint32_t to, void *msg, uint32_t size) override {
        const int fd = peers_[index_ < 0 ? to : 0];
        if (fd < 0) throw std::runtime_error("send to a spoke not connected");
        if (::send(fd, msg, size, 0) != ssize_t(size)) sys_fail("send");
    }
    const void *recv(uint32_t *size, int ms) override {
        std::vector<pollfd> p;
        // The list is rebuilt on each call because peers_ fills up as spokes join; on the hub the
        // listener is entry 0.
        if (listen_ >= 0) p.push_back({listen_, POLLIN, 0});
        for (int fd : peers_)
            if (fd >= 0) p.push_back({fd, POLLIN, 0});
        const int n = poll(p.data(), p.size(), ms);
        if (n < 0 && errno != EINTR) sys_fail("poll");
        if (n <= 0) return nullptr;
        // Start after the one served last, so no spoke starves.
        for (size_t i = 0; i < p.size(); ++i) {
            const pollfd &e = p[(next_ + i) % p.size()];
            // Hang-ups and errors count as ready too, so that the recv below meets the lost peer
            // and throws instead of the loop passing it over.
            if (!(e.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            next_ = (next_ + i + 1) % p.size();
            if (e.fd == listen_) {
                take_connection();
                return nullptr;
            }
            const ssize_t got = ::recv(e.fd, in_, sizeof in_, 0);
            if (got <= 0) sys_fail("recv (peer gone)");
            *size = uint32_t(got);
            return in_;
        }
        return nullptr;
    }

private:
    void take_connection() {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) sys_fail("accept");
        set_timeouts(fd);
        unsigned char id[4];
        // A failed or short read becomes ~0u, which the range check rejects along with other bad
        // indexes. That check must come first, as it guards the access to peers_[k].
        const uint32_t k = ::recv(fd, id, 4, 0) == 4 ? get_le32(id) : ~0u;
        if (k >= peers_.size() || peers_[k] >= 0) {
            close(fd);
            throw std::runtime_error("a connection without a free spoke index");
        }
        peers_[k] = fd;
    }
    int listen_ = -1;
    std::vector<int> peers_;
    size_t next_ = 0;
    int index_;
};

} // namespace

const transport tr_seqpacket = {"Unix seqpacket", available, make_hub<sp_endpoint>, make_spoke<sp_endpoint>};

} // namespace bus_bench
