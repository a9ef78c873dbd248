// One side of the request and reply exchange: the client or the server
// component of this process, its table over the chosen registry, and what
// its handlers found wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trans_rr_app.h"

namespace rr {

constexpr uint32_t k_client_id = 2, k_server_id = 1;

enum class registry { runtime, exported };
const char *registry_word(registry r);
bool registry_of(const char *word, registry *r);

struct side {
    bool server = false;
    uint32_t txns = 0;
    kindreg_table *own_reg = nullptr; // the run-time one, destroyed with the side
    const kindreg_table *reg = nullptr;
    trans_table *tbl = nullptr;
    trans_component comp{};
    std::string failures;
    std::vector<trans_obj *> objs; // server: by transaction number, while alive
    std::vector<uint32_t> handles; // by transaction number, this side's own
    uint32_t opened = 0, finished = 0, destroyed = 0, max_live = 0;

    side(bool is_server, mmq_list *list, uint32_t n, registry r);
    ~side();
    side(const side &) = delete;
    side &operator=(const side &) = delete;
    // Client: one rr_start per transaction into its own queue.
    bool start();
    // Dispatches until every transaction ended on this side or ms passed.
    void serve(int ms);
    // The counts of the class control blocks once all ended.
    void check_end();
};

} // namespace rr
