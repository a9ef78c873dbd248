// Log files of the store's modules and the error names and texts.
#include "smss_internal.h"

// Three separate log files give each module its own tag, level and once flag, so setting up one
// leaves the other two untouched. The level starts at 6, which is what the first test in
// smss__log_enabled sees before printf_ex_init has run.
smss__log_file smss__log_module{"lib.orvex.segvault.smss_module",
                                "src/frameworks/lib/orvex/segvault/smss_module", 6, {}};
smss__log_file smss__log_stor{"lib.orvex.segvault.smss_stor",
                              "src/frameworks/lib/orvex/segvault/smss_stor", 6, {}};
smss__log_file smss__log_cluster{"lib.orvex.segvault.smss_cluster",
                                 "src/frameworks/lib/orvex/segvault/smss_cluster", 6, {}};

// The level is tested twice because printf_ex_init receives its address and may change it. A
// message refused by the first test costs no setup. With level 6 and need 4 the first test passes
// and setup runs once; if that lowered the level to 3, the second test returns false.
bool smss__log_enabled(smss__log_file &lf, int32_t need) {
    if (printf_ex_level(&lf.level) < need) return false;
    // Threads that arrive together wait here until the one setup call has finished, so none of
    // them goes on to the second test with a half-made log file.
    std::call_once(lf.once, [&lf] { printf_ex_init(lf.tag, &lf.level); });
    return printf_ex_level(&lf.level) >= need;
}

namespace {
// One row per error code; the code itself is not stored, as the row's position stands for it.
struct err_entry {
    const char *name;
    const char *text;
};
// Row n answers code -n, so -2 picks row 2, smss_err_malloc_fail. Inserting or moving a row in the
// middle shifts the answers of the rows around it; a new code belongs at the end, and the bound in
// err_find and the assertion below must then name it.
const err_entry err_table[] = {
    {"smss_err_ok", "success"},
    {"smss_err_fail", "the operation failed"},
    {"smss_err_malloc_fail", "the device's allocator returned no memory"},
    {"smss_err_seek_fail", "positioning on the device failed"},
    {"smss_err_write_fail", "writing to the device failed"},
    {"smss_err_read_fail", "reading from the device failed or came back short"},
    {"smss_err_illegal_oper", "the operation is not allowed in this state"},
    {"smss_err_invalid_fs", "the device holds no store (blank or not formatted)"},
    {"smss_err_invalid_stor_info", "the store record is damaged"},
    {"smss_err_invalid_fs_type", "the store record is of an unknown type"},
    {"smss_err_invalid_seq_no", "a record's generation number does not match"},
    {"smss_err_invalid_cluster_size", "invalid cluster size"},
    {"smss_err_invalid_partion_info", "invalid partition information"},
    {"smss_err_invalid_pointer", "a required pointer is null"},
    {"smss_err_invalid_dev", "not a store handle"},
    {"smss_err_invalid_format_param", "invalid format parameters"},
    {"smss_err_exceed_end", "the position is past the end of the device"},
    {"smss_err_invalid_cluster_meta", "a cluster record is invalid"},
    {"smss_err_cluster_id_mismatch", "a cluster record names another cluster"},
    {"smss_err_stor_full", "no free cluster left in the store"},
    {"smss_err_invalid_obj", "not a valid object handle"},
    {"smss_err_cluster_full", "the cluster cannot take the segment"},
    {"smss_err_cluster_seg_mismatch", "the cluster's segments disagree with its summary"},
    {"smss_err_cluster_owner_mismatch", "the cluster belongs to another owner"},
    {"smss_err_found_no_segment", "no segment found"},
    {"smss_err_invalid_read_param", "invalid read parameters"},
    {"smss_err_create_cache_fail", "a cache could not be created"},
    {"smss_err_free_fail", "the cluster could not be freed"},
    {"smss_err_no_seg_seeked", "no segment sought yet"},
    {"smss_err_cluster_is_idle", "the cluster is free"},
    {"smss_err_cluster_phy_exception", "the cluster's device area failed"},
    {"smss_err_cluster_locked", "the cluster is locked"},
    {"smss_err_cluster_busy", "the cluster is in use"},
    {"smss_err_seg_index_broken", "a segment index entry is damaged"},
    {"smss_err_seg_meta_broken", "a segment record is damaged"},
    {"smss_err_seg_not_in_cached", "the segment is not in the cache"},
    {"smss_err_seg_no_cache", "no segment cache"},
    {"smss_err_invalid_seg_id", "invalid segment id"},
    {"smss_err_too_many_writers", "too many writers"},
    {"smss_err_invalid_cluster_handle", "not a cluster handle"},
    {"smss_err_not_allow_write", "the handle does not allow writing"},
    {"smss_err_not_allow_read", "the handle does not allow reading"},
    {"smss_err_invalid_opt", "invalid option"},
    {"smss_err_invalid_cluster_id", "invalid cluster id"},
    {"smss_err_invalid_ch", "invalid channel"},
    {"smss_err_type_illegal", "invalid type"},
    {"smss_err_unknow_dev_state", "the store's state is unknown"},
    {"smss_err_invalid_seg_info", "invalid segment description"},
    {"smss_err_lack_seg_flag", "the segment lacks a required flag"},
    {"smss_err_mem_leaked", "memory of the store was not given back"},
    {"smss_err_conflict_seg_flag_type", "conflicting segment flags"},
    {"smss_err_cluster_is_resved", "the cluster is reserved by the store"},
    {"smss_err_cluster_head_broken", "the cluster head record is damaged"},
    {"smss_err_cluster_not_boot_cluster", "the cluster is not a boot cluster"},
    {"smss_err_cluster_meta_broken", "the cluster summary is damaged"},
    {"smss_err_try_format_busy_dev", "the store has open handles and cannot be formatted"},
    {"smss_err_invalid_seg_time", "the segment's times do not fit the device's fields"},
};
// The 57 rows, 0 to 56, require smss_err_invalid_seg_time to be -56, since 1 - (-56) = 57. This
// compares the count alone; the order of the rows has to be kept by hand.
static_assert(sizeof(err_table) / sizeof(err_table[0]) == 1 - smss_err_invalid_seg_time);

// The range is tested before the sign is turned, so the index stays within 0 to 56 and the
// smallest int32_t is not negated. Code 0 gives row 0, -56 the last row, and 1 or -57 give null.
const err_entry *err_find(int32_t code) {
    if (code > 0 || code < smss_err_invalid_seg_time) return nullptr;
    return &err_table[-code];
}
} // namespace

// Codes outside the table (positive ones included) share one answer.
extern "C" const char *smss_err_name(int32_t code) {
    const err_entry *e = err_find(code);
    return e ? e->name : "Invalid error code";
}

// The answer is a string constant that the caller must not free. For example, 0 gives "success"
// and 5 gives "unknown error code".
extern "C" const char *smss_err_str(int32_t code) {
    const err_entry *e = err_find(code);
    return e ? e->text : "unknown error code";
}

// A changed field or alignment that moves the size away from 140 bytes stops the build here.
static_assert(sizeof(smss_cluster_owner) == 140, "owner is stored as 12 + 128 bytes");
