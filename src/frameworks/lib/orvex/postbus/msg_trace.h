// Inside the trace: the per-transaction log a traced object points to, and
// the dispatcher's record of a message it could not deliver.
#pragma once

#include <cstdint>

#include "postbus.h"

// Starts with room for this many requests; doubles up to TRACE_REQUEST_MAX.
constexpr uint32_t trace__first_requests = 50;

struct trace__log {
    uint32_t traps;      // traps sent for the transaction
    uint32_t capacity;   // of reqs
    uint32_t count;      // requests listed
    uint32_t unlisted;   // requests beyond TRACE_REQUEST_MAX, counted only
    trace_request_rec *reqs;
    uint64_t start_date;
    uint32_t start_us;
    uint64_t end_date;
    uint32_t end_us;
    uint32_t recv;
    uint32_t sent;
    uint32_t errs;
    uint32_t infos;
};

// An "Err" record of a message comp could not deliver (why: the reason
// and the message's print form), when comp's trace flags ask for it.
void trace__dispatch_failure(const trans_component *comp, const void *msg, uint32_t avail, const char *why,
                             const char *file, int32_t line);
