/* The trace definition list: the basic types and the four trace records,
 * written with the def macros in C (basekit's tests compile it both as C
 * and as C++). */
#include "postbus.h"

/* Describes the records that trace() and trans_trace_stop fill in, so that the pack code can
   serialize them by field type and offset. Strings, byte blocks and arrays each take a 12-byte
   slot and dates 8 bytes, with no padding: comp_name at 4 is followed by file at 16 and line at
   28. Offsets and sizes must match the C structs exactly. The list at the end makes the
   definitions findable by name. */
PACK_RECORD(trace_pack, TRACE_PACK_MAGIC, 72,
    PACK_FIELD(type, uint32, 0, "Trace type, such as msg, info, err"),
    PACK_FIELD(comp_name, lenstr, 4, "Trace send component name"),
    PACK_FIELD(file, lenstr, 16, "Trace trig file name"),
    PACK_FIELD(line, uint32, 28, "Trace trig line"),
    PACK_FIELD(time, date, 32, "Trace trig time"),
    PACK_FIELD(time_us, uint32, 40, "time us"),
    PACK_FIELD(l_cid, int32, 44, "Local componenet id"),
    PACK_FIELD(l_handle, int32, 48, "Local trans handle"),
    PACK_FIELD(r_cid, int32, 52, "Remote componenet id"),
    PACK_FIELD(r_handle, int32, 56, "Remote trans handle"),
    PACK_FIELD(content, bytes, 60, "Trace content, can be string or binarary message"));

/* At least one record is required; trace() puts exactly one in each trap. */
PACK_RECORD(trace_trap, TRACE_TRAP_MAGIC, 12,
    PACK_FIELD_RECORD_ARRAY(trace_pack, pack_type_trace_pack, 0, 1, TRACE_TRAP_MAX, ""));

/* Element type of req_trans below, 8 bytes for each listed request. */
PACK_RECORD_AS(pack_type_trace_request, "", TRACE_REQUEST_MAGIC, 8,
    PACK_FIELD(comp_id, int32, 0, "the component id"),
    PACK_FIELD(trans_handle, int32, 4, "the transaction handle, if ZERO, means delete all"));

/* req_trans may be empty, and its upper limit is the one trans_trace_msg keeps its list to.
   end_time stands at 76, right after a 4-byte field, so the struct must be packed. */
PACK_RECORD(trace_trans_log, TRACE_TRANS_LOG_MAGIC, 108,
    PACK_FIELD(comp_name, lenstr, 0, "component name"),
    PACK_FIELD(comp_id, int32, 12, "component id"),
    PACK_FIELD(trans_name, lenstr, 16, "transaction name"),
    PACK_FIELD(trans_handle, int32, 28, "transaction handle"),
    PACK_FIELD(reply_comp_id, int32, 32, "reply component id"),
    PACK_FIELD(reply_trans_handle, int32, 36, "reply trans handle"),
    PACK_FIELD_RECORD_ARRAY(req_trans, pack_type_trace_request, 40, 0, TRACE_REQUEST_MAX, "request tran list"),
    PACK_FIELD(end_reason, lenstr, 52, "end reasone, OK,FAIL,TIME_OUT"),
    PACK_FIELD(start_time, date, 64, "start time"),
    PACK_FIELD(start_time_us, uint32, 72, "time us tick"),
    PACK_FIELD(end_time, date, 76, "end time"),
    PACK_FIELD(end_time_us, uint32, 84, "time us tick"),
    PACK_FIELD(total_trap_counts, uint32, 88, "total trace trap counts"),
    PACK_FIELD(recv_msg_counts, uint32, 92, "recv message counts"),
    PACK_FIELD(send_msg_counts, uint32, 96, "send message counts"),
    PACK_FIELD(err_log_counts, uint32, 100, "error log counts"),
    PACK_FIELD(info_log_counts, uint32, 104, "info log counts"));

/* trace_cb_create looks up trace_trap and trace_trans_log here and fails without them; the basic
   types their fields use are listed as well. */
PACK_DEF_LIST(trace_def_list,
    &pack_type_int8, &pack_type_int16, &pack_type_int32, &pack_type_int64,
    &pack_type_uint8, &pack_type_uint16, &pack_type_uint32, &pack_type_uint64,
    &pack_type_float32, &pack_type_float64, &pack_type_bytes, &pack_type_lenstr,
    &pack_type_date, &pack_type_ip,
    &pack_type_trace_pack, &pack_type_trace_trap, &pack_type_trace_request, &pack_type_trace_trans_log);
