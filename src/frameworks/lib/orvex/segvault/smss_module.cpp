// Public entries of the store: argument and handle checks, then the
// store-level operations.
#include "smss_internal.h"

namespace {

// Short name for the log macros below, so that their lines go out under this module's tag and
// level.
smss__log_file &lf = smss__log_module;

// Four characters without a terminator: compare and copy exactly four bytes, and do not hand the
// array to string functions.
constexpr char kMagic[4] = {'s', 'm', 's', 's'};

// Log lines dump the store's fields only for a handle with the magic: a
// wrong handle may be a smaller object. Others print zeros, as null does.
const smss__stor_dev *shown(const smss__stor_dev *s) {
    // The null test has to come first, because the magic is read through the pointer. A non-null
    // wrong handle is read no further than its magic.
    return s && smss__magic_is(s->dev_hdl.magic, kMagic) ? s : nullptr;
}

// Entry checks in their order: pointers, magic, and (for entries that touch
// clusters) the store state. PFX is the "name(args) " prefix, ARGS a macro
// producing its values, FAIL a statement taking the code.
#define SMSS__ENTRY_CHECKS(PFX, ARGS, ptrs_ok, need_state, FAIL, null_reason, ...)          \
    do {                                                                                     \
        if (!(ptrs_ok)) {                                                                    \
            SMSS__ERR(lf, PFX null_reason, ARGS(), __VA_ARGS__);                             \
            FAIL(smss_err_invalid_pointer);                                                  \
        }                                                                                    \
        if (!smss__magic_is(s->dev_hdl.magic, kMagic)) {                                     \
            SMSS__ERR(lf, PFX "invalid magic[0x%x].", ARGS(), smss__magic_u32(s));           \
            FAIL(smss_err_invalid_obj);                                                      \
        }                                                                                    \
        if ((need_state) && s->stor_info.state != 0) {                                       \
            SMSS__ERR(lf, PFX "invalid dev  state[%d], magic[0x%x].", ARGS(),                \
                      s->stor_info.state, smss__magic_u32(s));                               \
            FAIL(smss_err_unknow_dev_state);                                                 \
        }                                                                                    \
    } while (0)

// FAIL for entries that return an int32_t: the code goes straight to the caller and err_code is
// left as it was.
#define RETURN_CODE(c) return (c)
// Handle-returning entries keep the code as the last error, but only in an
// object that carries the magic.
#define RETURN_NONE(c)                                                                       \
    do {                                                                                     \
        if ((c) == smss_err_unknow_dev_state) s->err_code = (c);                             \
        return nullptr;                                                                      \
    } while (0)

// The six conversions must keep the order and types of CTRL_ARGS; the two are changed together.
#define CTRL_FMT                                                                             \
    "ctrl[%p{seg_cache_num[%" PRIu32 "], dev_write[%p], dev_read[%p],dev_malloc[%p],"       \
    "dev_free[%p]}]"
// Null is tested for every field because smss_create logs a null ctrl through this macro too. The
// argument is evaluated several times, so pass a plain variable, not a call with side effects.
#define CTRL_ARGS(c)                                                                         \
    static_cast<const void *>(c), (c) ? (c)->seg_cache_num : 0u,                             \
        (c) ? reinterpret_cast<const void *>((c)->dev_write) : nullptr,                      \
        (c) ? reinterpret_cast<const void *>((c)->dev_read) : nullptr,                       \
        (c) ? reinterpret_cast<const void *>((c)->dev_malloc) : nullptr,                     \
        (c) ? reinterpret_cast<const void *>((c)->dev_free) : nullptr

// Ten conversions, matched one by one by INFO_ARGS; the last three are 64 bits wide, and a
// mismatch there would garble the rest of the line.
#define INFO_FMT                                                                             \
    "%p{state[%" PRId32 "], sector_size[%" PRIu32 "], cluster_size[%" PRIu32                 \
    "], total_cluster_num[%" PRIu32 "],free_cluster_num[%" PRIu32                            \
    "], exception_cluster_num[%" PRIu32 "],total_stor_size[%" PRIu64                         \
    "], total_data_size[%" PRIu64 "],last_update_time[%" PRIu64 "]}"
// A null pointer yields zeros, so the line for a missing pinfo can still be printed.
#define INFO_ARGS(i)                                                                         \
    static_cast<const void *>(i), (i) ? (i)->state : 0, (i) ? (i)->sector_size : 0u,         \
        (i) ? (i)->cluster_size : 0u, (i) ? (i)->total_cluster_num : 0u,                     \
        (i) ? (i)->free_cluster_num : 0u, (i) ? (i)->exception_cluster_num : 0u,             \
        (i) ? (i)->total_stor_size : uint64_t{0}, (i) ? (i)->total_data_size : uint64_t{0},  \
        (i) ? (i)->last_update_time : uint64_t{0}

} // namespace

extern "C" {

// Builds the store in memory from the caller's allocator and then tries to open what the device
// holds. Null comes back only for a bad ctrl or failed allocation. A failed open still returns a
// handle: smss_last_err gives the reason, and smss_format can be called on it to set up a blank
// device.
SMSS_API smss_dev *smss_create(smss_dev_ctrl *ctrl) {
    // The four callbacks are the store's only way to its device and memory.
    if (!ctrl || !ctrl->dev_write || !ctrl->dev_read || !ctrl->dev_malloc || !ctrl->dev_free) {
        SMSS__ERR(lf, "smss_create(" CTRL_FMT ") invalid param.", CTRL_ARGS(ctrl));
        return nullptr;
    }
    // The block comes from the caller's dev_malloc and goes back through dev_free in smss_destroy,
    // so the two callbacks must belong to the same allocator.
    auto *s = static_cast<smss__stor_dev *>(ctrl->dev_malloc(ctrl, sizeof(smss__stor_dev)));
    if (!s) {
        SMSS__ERR(lf, "smss_create(" CTRL_FMT ") malloc fail, size[%" PRIu32 "]", CTRL_ARGS(ctrl),
                  uint32_t(sizeof(smss__stor_dev)));
        return nullptr;
    }
    // The allocator need not return cleared memory. Later code relies on these zeros: smss_format
    // reads clusters.counts, and smss_destroy tests cluster_info_cache for null.
    std::memset(s, 0, sizeof *s);
    // Zero means a usable store, so the cleared value must be replaced before opening. While the
    // state stays nonzero, entries that ask for a valid state answer smss_err_unknow_dev_state.
    s->stor_info.state = 1;
    std::memcpy(s->dev_hdl.magic, kMagic, 4);
    // The control structure is copied, so the caller's own may go away after this call. The copy
    // has to be in place before the store is opened, as its callbacks are the way to the device.
    s->ctrl = *ctrl;
    // The result of opening is kept here and not returned, so a caller should ask smss_last_err
    // before using the new handle.
    s->err_code = smss__stor_open(s);
    return &s->dev_hdl;
}

SMSS_API int32_t smss_destroy(smss_dev *dev) {
    smss__stor_dev *s = smss__stor_of(dev);
#define DESTROY_FMT "smss_destroy(ctrl[%p{magic[%4.4s]}]) "
#define DESTROY_ARGS() static_cast<const void *>(dev), dev ? dev->magic : "\0\0\0\0"
    if (!dev) {
        SMSS__ERR(lf, DESTROY_FMT "invalid param.", DESTROY_ARGS());
        return smss_err_invalid_pointer;
    }
    if (!smss__magic_is(dev->magic, kMagic)) {
        SMSS__ERR(lf, DESTROY_FMT "invalid magic[0x%x].", DESTROY_ARGS(), smss__magic_u32(dev));
        return smss_err_invalid_obj;
    }
    smss__stor_close(s);
    smss__free_set_release(s);
    smss__check_map_release(s);
    std::memset(s->dev_hdl.magic, 0, 4);
    if (s->cluster_info_cache) {
        smss__cache_destroy(s, s->cluster_info_cache);
        s->cluster_info_cache = nullptr;
    }
    // The callbacks live inside the block being returned.
    smss_dev_ctrl ctrl = s->ctrl;
    ctrl.dev_free(&ctrl, s);
    return 0;
}

// Reads the stored code without clearing it and without asking for a valid state, so it works
// after a failed open. In this module the code is set by smss_create, by smss_format once it has
// reopened the store, and by handle-returning entries for a bad state or cluster id.
SMSS_API int32_t smss_last_err(smss_dev *dev) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev) {
        SMSS__ERR(lf, "smss_last_err(dev[" SMSS__STOR_FMT " invalid dev", SMSS__STOR_ARGS(shown(s)));
        return smss_err_invalid_pointer;
    }
    if (!smss__magic_is(dev->magic, kMagic)) {
        SMSS__ERR(lf, "smss_last_err(dev[" SMSS__STOR_FMT " invalid magic[0x%x].", SMSS__STOR_ARGS(shown(s)),
                  smss__magic_u32(dev));
        return smss_err_invalid_obj;
    }
    return s->err_code;
}

// Copies the store's record as it is now; later changes do not reach the caller's copy. No valid
// state is required, so the state field can be read even when opening failed.
SMSS_API int32_t smss_info_get(smss_dev *dev, smss_stor_info *pinfo) {
    smss__stor_dev *s = smss__stor_of(dev);
// These format and argument pairs use the parameter names of the function around them, so they fit
// that function alone and change with its signature.
#define INFO_GET_FMT "smss_info_get(dev[%p{magic[%4.4s]}], pinfo[" INFO_FMT "]) "
#define INFO_GET_ARGS() static_cast<const void *>(dev), dev ? dev->magic : "\0\0\0\0", INFO_ARGS(pinfo)
    SMSS__ENTRY_CHECKS(INFO_GET_FMT, INFO_GET_ARGS, dev && pinfo, false, RETURN_CODE,
                       "invalid pointer, pstor_dev[%p], pinfo[%p]", static_cast<const void *>(dev),
                       static_cast<const void *>(pinfo));
    *pinfo = s->stor_info;
    return 0;
}

// Installs or removes the optional vectored write callback, in any store state. A new store has
// none, since smss_create clears the block. A null fn is therefore accepted and means removal.
SMSS_API int32_t smss_dev_writev_set(smss_dev *dev, smss_dev_writev_fn fn, uint32_t flags) {
    smss__stor_dev *s = smss__stor_of(dev);
#define WRITEV_FMT "smss_dev_writev_set(dev[%p{magic[%4.4s]}], fn[%p], flags[0x%x]) "
#define WRITEV_ARGS()                                                                         \
    static_cast<const void *>(dev), dev ? dev->magic : "\0\0\0\0", reinterpret_cast<const void *>(fn), \
        unsigned(flags)
    SMSS__ENTRY_CHECKS(WRITEV_FMT, WRITEV_ARGS, dev, false, RETURN_CODE, "invalid pointer pstor_dev[%p].",
                       static_cast<const void *>(dev));
    s->dev_writev = fn;
    // Flags are kept only together with a callback: a null fn with flags 3 stores 0, so no old
    // flags remain after removal.
    s->dev_io_flags = fn ? flags : 0;
    return 0;
}

SMSS_API int32_t smss_dev_readahead_set(smss_dev *dev, smss_dev_readahead_fn fn) {
    smss__stor_dev *s = smss__stor_of(dev);
#define READAHEAD_FMT "smss_dev_readahead_set(dev[%p{magic[%4.4s]}], fn[%p]) "
#define READAHEAD_ARGS()                                                                      \
    static_cast<const void *>(dev), dev ? dev->magic : "\0\0\0\0", reinterpret_cast<const void *>(fn)
    SMSS__ENTRY_CHECKS(READAHEAD_FMT, READAHEAD_ARGS, dev, false, RETURN_CODE, "invalid pointer pstor_dev[%p].",
                       static_cast<const void *>(dev));
    s->dev_readahead = fn;
    return 0;
}

// Writes a new store and then opens it again, so that the state in memory comes from what is now
// on the device. Success is reported only if that second step ends in state 0.
SMSS_API int32_t smss_format(smss_dev *dev, const smss_format_param *pparam) {
    smss__stor_dev *s = smss__stor_of(dev);
#define FORMAT_FMT                                                                           \
    "smss_format(dev[" SMSS__STOR_FMT ", pparam[%p{sector_size[%" PRIu32 "],cluster_size[%" \
    PRIu32 "],total_size[%" PRIu64 "],type[%d]}]) "
#define FORMAT_ARGS()                                                                        \
    SMSS__STOR_ARGS(shown(s)), static_cast<const void *>(pparam), pparam ? pparam->sector_size : 0u, \
        pparam ? pparam->cluster_size : 0u, pparam ? pparam->total_size : uint64_t{0},       \
        pparam ? pparam->type : 0
    // The state is not asked for here, because formatting is the way to bring a store with a
    // nonzero state into use.
    SMSS__ENTRY_CHECKS(FORMAT_FMT, FORMAT_ARGS, dev && pparam, false, RETURN_CODE,
                       "invalid pointer pstor_dev[%p], pparam[%p].", static_cast<const void *>(dev),
                       static_cast<const void *>(pparam));
    // Open cluster handles would be left pointing into a store that no longer exists, so they must
    // be closed first. The refusal leaves err_code unchanged.
    if (s->clusters.counts != 0) {
        SMSS__ERR(lf, FORMAT_FMT "dev contains [%" PRIu32 "] workers.", FORMAT_ARGS(), s->clusters.counts);
        return smss_err_try_format_busy_dev;
    }
    // A failed format returns at once, without reopening the store or changing err_code.
    int32_t ret = smss__stor_format(s, pparam);
    if (ret != 0) {
        SMSS__ERR(lf, FORMAT_FMT "format failure, magic[0x%x], ret[%d].", FORMAT_ARGS(),
                  smss__magic_u32(s), ret);
        return ret;
    }
    // Receives a second, more exact code from reopening. If ret is 0 but the state is nonzero, a
    // nonzero check becomes the result; if check is 0 as well, smss_err_invalid_fs does. A nonzero
    // ret is kept as it is.
    int32_t check = 0;
    ret = smss__stor_open_checked(s, &check);
    // A format that reopens to no valid store must not report success.
    if (ret == 0 && s->stor_info.state != 0) ret = check != 0 ? check : smss_err_invalid_fs;
    // This also replaces the code left by smss_create, so after a good format smss_last_err
    // returns 0.
    s->err_code = ret;
    return ret;
}

// Returns null on failure. Both the owner and a store in state 0 are needed before
// smss__stor_cluster_alloc is called; opt is handed on as given.
SMSS_API smss_cluster_hdl *smss_cluster_alloc(smss_dev *dev, const smss_cluster_owner *powner,
                                              int32_t opt) {
    smss__stor_dev *s = smss__stor_of(dev);
#define ALLOC_FMT "smss_cluster_alloc(dev[" SMSS__STOR_FMT ", powner[%p{id[%p]}], opt[%" PRId32 "]) "
#define ALLOC_ARGS()                                                                         \
    SMSS__STOR_ARGS(shown(s)), static_cast<const void *>(powner),                                   \
        powner ? static_cast<const void *>(powner->id) : nullptr, opt
    SMSS__ENTRY_CHECKS(ALLOC_FMT, ALLOC_ARGS, dev && powner, true, RETURN_NONE,
                       "invalid pointer pstor_dev[%p], powner[%p].", static_cast<const void *>(dev),
                       static_cast<const void *>(powner));
    // The public type is opaque. smss_cluster_close, the flush and the info entry cast the pointer
    // back to smss__user, so nothing else may be passed to them.
    return reinterpret_cast<smss_cluster_hdl *>(smss__stor_cluster_alloc(s, powner, opt));
}

SMSS_API smss_cluster_hdl *smss_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt) {
    smss__stor_dev *s = smss__stor_of(dev);
#define OPEN_FMT "smss_cluster_open(dev[" SMSS__STOR_FMT ", cid[%" PRIu32 "], opt[%" PRId32 "]) "
#define OPEN_ARGS() SMSS__STOR_ARGS(shown(s)), cid, opt
    SMSS__ENTRY_CHECKS(OPEN_FMT, OPEN_ARGS, dev, true, RETURN_NONE, "invalid pointer pstor_dev[%p].",
                       static_cast<const void *>(dev));
    // Ids 0 and 1 are refused, as is anything from total_cluster_num up: with a total of 100, ids
    // 2 to 99 pass. The test stands after the state check because the total comes from the store's
    // record.
    if (cid < 2 || cid >= s->stor_info.total_cluster_num) {
        SMSS__ERR(lf, OPEN_FMT "Invalid cluster id[%u], dev magic[0x%x]", OPEN_ARGS(), cid,
                  smss__magic_u32(s));
        // A null result carries no code, so the reason is left for smss_last_err.
        s->err_code = smss_err_invalid_cluster_id;
        return nullptr;
    }
    return reinterpret_cast<smss_cluster_hdl *>(smss__stor_cluster_open(s, cid, opt));
}

// The name is joined to the format by the preprocessor, so it must be a string literal. HDL_ARGS
// expects dev's store in s and the handle in phdl.
#define HDL_FMT(name) name "(dev[" SMSS__STOR_FMT ", phdl[%p]) "
#define HDL_ARGS() SMSS__STOR_ARGS(shown(s)), static_cast<const void *>(phdl)

// Ends a handle obtained from smss_cluster_alloc or smss_cluster_open. The result of
// smss__worker_destroy is logged if nonzero and returned unchanged.
SMSS_API int32_t smss_cluster_close(smss_dev *dev, smss_cluster_hdl *phdl) {
    smss__stor_dev *s = smss__stor_of(dev);
    SMSS__ENTRY_CHECKS(HDL_FMT("smss_cluster_close"), HDL_ARGS, dev && phdl, true, RETURN_CODE,
                       "invalid pointer pstor_dev[%p], phdl[%p].", static_cast<const void *>(dev),
                       static_cast<const void *>(phdl));
    int32_t ret = smss__worker_destroy(s, reinterpret_cast<smss__user *>(phdl));
    // The handle has already been through smss__worker_destroy, so the line prints its address and
    // does not read through it.
    if (ret != 0)
        SMSS__ERR(lf, HDL_FMT("smss_cluster_close") "close cluster[%p] fail[%d], dev magic[0x%x]",
                  HDL_ARGS(), static_cast<const void *>(phdl), ret, smss__magic_u32(s));
    return ret;
}

// Finds the cluster behind the handle and flushes it; unlike smss_cluster_close, it does not
// destroy the worker.
SMSS_API int32_t smss_cluster_flush(smss_dev *dev, smss_cluster_hdl *phdl) {
    smss__stor_dev *s = smss__stor_of(dev);
    SMSS__ENTRY_CHECKS(HDL_FMT("smss_cluster_flush"), HDL_ARGS, dev && phdl, true, RETURN_CODE,
                       "invalid pointer pstor_dev[%p], phdl[%p].", static_cast<const void *>(dev),
                       static_cast<const void *>(phdl));
    smss__cluster *pwc = smss__worker_cluster(reinterpret_cast<smss__user *>(phdl));
    // No cluster behind the handle means that it is not a usable one, and there is nothing to
    // flush.
    if (!pwc) return smss_err_invalid_cluster_handle;
    return smss__cluster_flush(s, pwc);
}

// The counterpart of HDL_FMT for entries that name a cluster by its number; here too the name must
// be a literal, and cid must be in scope.
#define CID_FMT(name) name "(dev[" SMSS__STOR_FMT ", cid[%" PRIu32 "]) "
#define CID_ARGS() SMSS__STOR_ARGS(shown(s)), cid

// Works on a cluster number, so no handle has to be opened first. The number is handed on as given
// and the code of smss__stor_cluster_free comes back unchanged.
SMSS_API int32_t smss_cluster_free(smss_dev *dev, uint32_t cid) {
    smss__stor_dev *s = smss__stor_of(dev);
    SMSS__ENTRY_CHECKS(CID_FMT("smss_cluster_free"), CID_ARGS, dev, true, RETURN_CODE,
                       "invalid pointer[%p].", static_cast<const void *>(dev));
    return smss__stor_cluster_free(s, cid);
}

// Same checks and the same passing on of the result as smss_cluster_free, but through
// smss__stor_cluster_erase.
SMSS_API int32_t smss_cluster_erase(smss_dev *dev, uint32_t cid) {
    smss__stor_dev *s = smss__stor_of(dev);
    SMSS__ENTRY_CHECKS(CID_FMT("smss_cluster_erase"), CID_ARGS, dev, true, RETURN_CODE,
                       "invalid pointer[%p].", static_cast<const void *>(dev));
    return smss__stor_cluster_erase(s, cid);
}

SMSS_API int32_t smss_cluster_lock(smss_dev *dev, uint32_t cid, int32_t locked) {
    smss__stor_dev *s = smss__stor_of(dev);
#define LOCK_FMT "smss_cluster_lock(dev[" SMSS__STOR_FMT ", cid[%" PRIu32 "], locked[%" PRId32 "]) "
#define LOCK_ARGS() SMSS__STOR_ARGS(shown(s)), cid, locked
    SMSS__ENTRY_CHECKS(LOCK_FMT, LOCK_ARGS, dev, true, RETURN_CODE, "invalid pointer[%p].",
                       static_cast<const void *>(dev));
    return smss__stor_cluster_lock(s, cid, locked);
}

// Does not ask for state 0, unlike the other entries that take a cluster handle, so an open handle
// can be queried in any store state. pinfo is the output and must not be null.
SMSS_API int32_t smss_cluster_info_get(smss_dev *dev, smss_cluster_hdl *phdl, smss_cluster_info *pinfo) {
    smss__stor_dev *s = smss__stor_of(dev);
#define CINFO_FMT "smss_cluster_info_get(dev[" SMSS__STOR_FMT ", phdl[%p], pinfo[%p]) "
#define CINFO_ARGS() SMSS__STOR_ARGS(shown(s)), static_cast<const void *>(phdl), static_cast<const void *>(pinfo)
    SMSS__ENTRY_CHECKS(CINFO_FMT, CINFO_ARGS, dev && phdl && pinfo, false, RETURN_CODE,
                       "invalid pointer pstor_dev[%p], phdl[%p].", static_cast<const void *>(dev),
                       static_cast<const void *>(phdl));
    smss__cluster *pwc = smss__worker_cluster(reinterpret_cast<smss__user *>(phdl));
    if (!pwc) {
        SMSS__ERR(lf, CINFO_FMT "get worker fail [%d],dev magic[0x%x] phdl[%p].", CINFO_ARGS(),
                  smss_err_invalid_cluster_handle, smss__magic_u32(s), static_cast<const void *>(phdl));
        return smss_err_invalid_cluster_handle;
    }
    return smss__cluster_info_get(s, pwc, pinfo);
}

// Passes the caller's array, its room of sz entries and the start cluster to smss__cluster_list.
// pnum is always required, but cluster_desc may be null when sz is 0; with sz 4 a null array gives
// smss_err_invalid_pointer.
SMSS_API int32_t smss_cluster_list(smss_dev *dev, uint32_t start_cluster, uint32_t sz,
                                   smss_cluster_info *cluster_desc, uint32_t *pnum) {
    smss__stor_dev *s = smss__stor_of(dev);
#define LIST_FMT                                                                             \
    "smss_cluster_list(dev[" SMSS__STOR_FMT ", start_cluster[%" PRIu32 "], sz[%" PRIu32      \
    "], cluster_desc[%p], pnum[%p]) "
#define LIST_ARGS()                                                                          \
    SMSS__STOR_ARGS(shown(s)), start_cluster, sz, static_cast<const void *>(cluster_desc),          \
        static_cast<const void *>(pnum)
    // The output pointers are written through, so they are tested as well.
    SMSS__ENTRY_CHECKS(LIST_FMT, LIST_ARGS, dev && pnum && (cluster_desc || sz == 0), true,
                       RETURN_CODE, "invalid pointer pstor_dev[%p].", static_cast<const void *>(dev));
    return smss__cluster_list(s, cluster_desc, start_cluster, sz, pnum);
}

// The handler is required, while data is passed along untouched and may be null.
SMSS_API int32_t smss_cluster_iterate(smss_dev *dev, smss_cluster_handler cluster_handler, void *data) {
    smss__stor_dev *s = smss__stor_of(dev);
#define ITER_FMT "smss_cluster_iterate(dev[" SMSS__STOR_FMT ", cluster_handler[%p], data[%p]) "
#define ITER_ARGS()                                                                          \
    SMSS__STOR_ARGS(shown(s)), reinterpret_cast<const void *>(cluster_handler), static_cast<const void *>(data)
    SMSS__ENTRY_CHECKS(ITER_FMT, ITER_ARGS, dev && cluster_handler, true, RETURN_CODE,
                       "invalid pointer pstor_dev[%p], cluster_handler[%p].",
                       static_cast<const void *>(dev), reinterpret_cast<const void *>(cluster_handler));
    return smss__cluster_iterate(s, cluster_handler, data);
}

} // extern "C"

// Module entry, not exported: closes a writer's permit and flushes its cluster.
int32_t smss_cluster_write_permit_close(smss_dev *dev, smss_cluster_hdl *phdl) {
    smss__stor_dev *s = smss__stor_of(dev);
    // Reuses HDL_FMT and HDL_ARGS, so the parameter has to keep the name phdl. A store in state 0
    // is required, as for the close and flush entries.
    SMSS__ENTRY_CHECKS(HDL_FMT("smss_cluster_write_permit_close"), HDL_ARGS, dev && phdl, true,
                       RETURN_CODE, "invalid pointer pstor_dev[%p], phdl[%p].",
                       static_cast<const void *>(dev), static_cast<const void *>(phdl));
    return smss__stor_cluster_wp_close(s, reinterpret_cast<smss__user *>(phdl));
}
