// The queue list: built in place in the shared buffer, never copied.
#include "transport.h"

#include <stdexcept>
#include <vector>

#include "postbus.h"

namespace bus_bench {
namespace {

// Passes messages as blocks of an mmq list: the hub reads queue 1 and spoke i reads queue 100 + i.
// A sender builds its message in the block that begin allocates, and send files that same pointer
// under the receiver's queue id. The receiver gets a pointer from recv and has to hand it to done,
// which frees the block in the list. A failed call throws, except that a null from the pick is
// passed on as "no message".
constexpr uint32_t k_hub_queue = 1;
constexpr uint32_t k_spoke_queue = 100; // + index
constexpr uint32_t k_map_size = 16u << 20;

class mmq_endpoint final : public endpoint {
public:
    mmq_endpoint(const std::string &tag, uint32_t spokes, int index) : index_(index) {
        list_ = mmq_list_create((tag + "_mmq").c_str(), k_map_size, 16);
        if (!list_) throw std::runtime_error("mmq_list_create failed");
        // The hub opens every queue before a spoke runs, so nothing sent
        // early lands in the transfer queue.
        if (index < 0)
            for (uint32_t k = 0; k < spokes; ++k) open(k_spoke_queue + k);
        own_ = open(index < 0 ? k_hub_queue : k_spoke_queue + uint32_t(index));
    }
    ~mmq_endpoint() override { mmq_list_destroy(list_); }

    void *begin(uint32_t, uint32_t size) override {
        void *m = mmq_alloc(list_, size, __FILE__, __LINE__);
        if (!m) throw std::runtime_error("mmq_alloc failed");
        return m;
    }
    void send(uint32_t to, void *msg, uint32_t) override {
        // For the hub, to is a spoke index, so 2 goes to queue 102; a spoke's to is ignored, as
        // its one destination is the hub.
        const uint32_t q = index_ < 0 ? k_spoke_queue + to : k_hub_queue;
        if (mmq_save(list_, q, msg, MMQ_SAVE_NO_TRANSFER) != 0) throw std::runtime_error("mmq_save failed");
    }
    const void *recv(uint32_t *size, int ms) override {
        // ms must not be negative: the cast would turn -1 into 4294967295.
        return mmq_pick(list_, own_, uint32_t(ms), size, nullptr, nullptr);
    }
    void done(const void *msg) override {
        if (mmq_free(list_, const_cast<void *>(msg)) != 0) throw std::runtime_error("mmq_free failed");
    }

private:
    mmq_queue *open(uint32_t id) {
        mmq_queue *q = mmq_open(list_, id);
        if (!q) throw std::runtime_error("mmq_open failed");
        return q;
    }
    mmq_list *list_ = nullptr;
    mmq_queue *own_ = nullptr;
    int index_;
};

} // namespace

const transport tr_mmq = {"queue list", available, make_hub<mmq_endpoint>, make_spoke<mmq_endpoint>};

} // namespace bus_bench
