// The trace tests' collector: a component whose only class takes "ds_set"
// messages and decodes each trap or transaction log with the library's
// shipped defs into plain values, independent of how they were built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postbus.h"

namespace trk {

struct request {
    int32_t comp_id, handle;
    bool operator==(const request &) const = default;
};

// One decoded trace message.
struct got {
    bool is_log = false;
    uint32_t from = 0, from_handle = 0, to = 0, to_handle = 0; // of the message
    uint32_t key[3] = {};
    // trap
    std::string type, comp_name, file, content;
    uint32_t line = 0;
    uint64_t time = 0;
    uint32_t time_us = 0;
    int32_t l_cid = 0, l_handle = 0, r_cid = 0, r_handle = 0;
    // log
    std::string trans_name, end_reason;
    int32_t comp_id = 0, trans_handle = 0, reply_comp_id = 0, reply_trans_handle = 0;
    std::vector<request> reqs;
    uint64_t start_time = 0, end_time = 0;
    uint32_t start_time_us = 0, end_time_us = 0;
    uint32_t traps = 0, recv = 0, sent = 0, errs = 0, infos = 0;
    // The type name of a traced message (content of a "Msg" trap).
    std::string msg_type() const;
};

// Decodes a received "ds_set" message whose data area is already decoded
// (pack_decode with pack_type_ds_set). False with why set on any fault.
bool decode(const void *msg, got &out, std::string &why);

// A component of list serving queue id, collecting what it receives.
struct collector {
    kindreg_table *reg = nullptr;
    trans_table *tbl = nullptr;
    trans_component comp{};
    std::vector<got> items;
    std::string faults;
    collector(mmq_list *list, uint32_t id);
    ~collector();
    // Dispatches until the queue is empty (timeout 0), or waits up to
    // wait_ms in all for at least want items. The items collected.
    size_t drain(size_t want = 0, uint32_t wait_ms = 0);
    std::vector<got> traps() const;
    std::vector<got> logs() const;
};

} // namespace trk
