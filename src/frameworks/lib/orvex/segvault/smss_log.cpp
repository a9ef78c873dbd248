// Log files of the store's modules and the error-name table.
#include "smss_internal.h"

smss__log_file smss__log_module{"lib.orvex.segvault.smss_module",
                                "src/frameworks/lib/orvex/segvault/smss_module", 6, {}};
smss__log_file smss__log_stor{"lib.orvex.segvault.smss_stor",
                              "src/frameworks/lib/orvex/segvault/smss_stor", 6, {}};
smss__log_file smss__log_cluster{"lib.orvex.segvault.smss_cluster",
                                 "src/frameworks/lib/orvex/segvault/smss_cluster", 6, {}};

bool smss__log_enabled(smss__log_file &lf, int32_t need) {
    if (printf_ex_level(&lf.level) < need) return false;
    std::call_once(lf.once, [&lf] { printf_ex_init(lf.tag, &lf.level); });
    return printf_ex_level(&lf.level) >= need;
}

namespace {
const char *const err_names[] = {
    "smss_err_ok",
    "smss_err_fail",
    "smss_err_malloc_fail",
    "smss_err_seek_fail",
    "smss_err_write_fail",
    "smss_err_read_fail",
    "smss_err_illegal_oper",
    "smss_err_invalid_fs",
    "smss_err_invalid_stor_info",
    "smss_err_invalid_fs_type",
    "smss_err_invalid_seq_no",
    "smss_err_invalid_cluster_size",
    "smss_err_invalid_partion_info",
    "smss_err_invalid_pointer",
    "smss_err_invalid_dev",
    "smss_err_invalid_format_param",
    "smss_err_exceed_end",
    "smss_err_invalid_cluster_meta",
    "smss_err_cluster_id_mismatch",
    "smss_err_stor_full",
    "smss_err_invalid_obj",
    "smss_err_cluster_full",
    "smss_err_cluster_seg_mismatch",
    "smss_err_cluster_owner_mismatch",
    "smss_err_found_no_segment",
    "smss_err_invalid_read_param",
    "smss_err_create_cache_fail",
    "smss_err_free_fail",
    "smss_err_no_seg_seeked",
    "smss_err_cluster_is_idle",
    "smss_err_cluster_phy_exception",
    "smss_err_cluster_locked",
    "smss_err_cluster_busy",
    "smss_err_seg_index_broken",
    "smss_err_seg_meta_broken",
    "smss_err_seg_not_in_cached",
    "smss_err_seg_no_cache",
    "smss_err_invalid_seg_id",
    "smss_err_too_many_writers",
    "smss_err_invalid_cluster_handle",
    "smss_err_not_allow_write",
    "smss_err_not_allow_read",
    "smss_err_invalid_opt",
    "smss_err_invalid_cluster_id",
    "smss_err_invalid_ch",
    "smss_err_type_illegal",
    "smss_err_unknow_dev_state",
    "smss_err_invalid_seg_info",
    "smss_err_lack_seg_flag",
    "smss_err_mem_leaked",
    "smss_err_conflict_seg_flag_type",
    "smss_err_cluster_is_resved",
    "smss_err_cluster_head_broken",
    "smss_err_cluster_not_boot_cluster",
    "smss_err_cluster_meta_broken",
    "smss_err_try_format_busy_dev",
    "smss_err_invalid_seg_time",
};
static_assert(sizeof(err_names) / sizeof(err_names[0]) == 1 - smss_err_invalid_seg_time);
} // namespace

const char *smss__err_name(int32_t code) {
    // Codes above 0 are not codes of the table; they get the same answer.
    if (code > 0 || code < smss_err_invalid_seg_time) return "Invalid error code";
    return err_names[-code];
}

static_assert(sizeof(smss_cluster_owner) == 140, "owner is stored as 12 + 128 bytes");
