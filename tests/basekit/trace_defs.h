/* The bus's trace records as C mirrors of their defs (trace_defs.c). */
#ifndef ORVEX_TESTS_TRACE_DEFS_H
#define ORVEX_TESTS_TRACE_DEFS_H

#include "basekit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message records are 4-aligned: the 64-bit dates may sit at 4 mod 8. */
#pragma pack(push, 4)
typedef struct trace_pack_rec {
    uint32_t type;
    pack_slot comp_name;
    pack_slot file;
    uint32_t line;
    /* Under the pack of 4 this field follows line directly, even at an offset of 4 mod 8. Natural
       8-byte alignment could put padding here and shift the fields after it away from the def. */
    uint64_t time;
    uint32_t time_us;
    int32_t l_cid;
    int32_t l_handle;
    int32_t r_cid;
    int32_t r_handle;
    pack_slot content;
} trace_pack_rec;

typedef struct trace_trap_rec {
    pack_slot trace_pack;
} trace_trap_rec;

typedef struct trace_request_rec {
    int32_t comp_id;
    int32_t trans_handle;
} trace_request_rec;

typedef struct trace_trans_log_rec {
    pack_slot comp_name;
    int32_t comp_id;
    pack_slot trans_name;
    int32_t trans_handle;
    int32_t reply_comp_id;
    int32_t reply_trans_handle;
    pack_slot req_trans;
    pack_slot end_reason;
    uint64_t start_time;
    /* A date and its _us part take 12 bytes together, so end_time begins right behind this field
       with no gap. */
    uint32_t start_time_us;
    uint64_t end_time;
    uint32_t end_time_us;
    uint32_t total_trap_counts;
    uint32_t recv_msg_counts;
    uint32_t send_msg_counts;
    uint32_t err_log_counts;
    uint32_t info_log_counts;
} trace_trans_log_rec;
#pragma pack(pop)

/* Needs C linkage, since C++ tests refer to objects that a C file defines. */
extern const pack_def_list trace_def_list;
extern const pack_def pack_type_trace_pack;
extern const pack_def pack_type_trace_trap;
extern const pack_def pack_type_trace_trans_log;

#ifdef __cplusplus
}
#endif

#endif
