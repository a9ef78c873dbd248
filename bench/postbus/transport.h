// One transport of the bus benchmark: a hub (the measuring process) and
// spokes (its peers). The hub sends to one spoke by index, a spoke sends
// to the hub; each receives from whoever sent. Every failure throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus_wire.h"

namespace bus_bench {

class endpoint {
public:
    virtual ~endpoint() = default;
    // Room for a message of size bytes to spoke to (0 from a spoke), to be
    // built in; in place where the transport allows it.
    virtual void *begin(uint32_t to, uint32_t size) = 0;
    // Sends what begin gave; the hub names the spoke, a spoke passes 0.
    virtual void send(uint32_t to, void *msg, uint32_t size) = 0;
    // The next message, waiting (blocked, not spinning) up to ms; null
    // when none came.
    virtual const void *recv(uint32_t *size, int ms) = 0;
    // The message recv gave is checked and may go.
    virtual void done(const void *msg) = 0;
};

struct transport {
    const char *name;
    // Why it cannot run here, or null.
    const char *(*unavailable)();
    // tag: unique to the run, the start of every name the transport makes.
    std::unique_ptr<endpoint> (*hub)(const std::string &tag, uint32_t spokes);
    std::unique_ptr<endpoint> (*spoke)(const std::string &tag, uint32_t index, uint32_t spokes);
};

// Endpoint E is made from (tag, spokes, index), index -1 for the hub.
template <class E> std::unique_ptr<endpoint> make_hub(const std::string &tag, uint32_t spokes) {
    return std::make_unique<E>(tag, spokes, -1);
}
template <class E> std::unique_ptr<endpoint> make_spoke(const std::string &tag, uint32_t index, uint32_t spokes) {
    return std::make_unique<E>(tag, spokes, int(index));
}
inline const char *available() { return nullptr; }

// A transport that copies: messages are built in, and received into,
// buffers of the endpoint's own.
class copy_endpoint : public endpoint {
public:
    void *begin(uint32_t, uint32_t) override { return out_; }
    void done(const void *) override {}

protected:
    alignas(8) unsigned char out_[k_max_size];
    alignas(8) unsigned char in_[k_max_size];
};

extern const transport tr_mmq;
extern const transport tr_posix_mq;
extern const transport tr_seqpacket;
extern const transport tr_zmq;
extern const transport tr_nng;
extern const transport tr_ring;

// Fails with what and the errno text.
[[noreturn]] void sys_fail(const std::string &what);

} // namespace bus_bench
