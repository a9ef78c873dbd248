// Public segment entries: argument and handle checks, then the cluster-level
// segment operations. Logged under the module's tag.
#include "smss_seg.h"

namespace {

// Entry points for writing, finding, reading, listing and flagging the segments of one cluster. An
// entry turns its device handle into the store object, refuses null handles, then checks the
// store's magic and state, and, apart from the writes, that the handle carries the reader magic.
// Only then does it cast the handle and pass the work to a cluster-level function. The reader
// holds the shared position (seg_id, seg_info, curr_offset), so smss_segment_next and
// smss_segment_current depend on what an earlier call left there. The check and log macros pick up
// s, phdl and the other parameters by name from the enclosing function, so renaming a parameter
// means changing its macro too.
smss__log_file &lf = smss__log_module;

// Four bytes with no terminating zero, so this must not be handed to anything that expects a C
// string.
constexpr char kMagic[4] = {'s', 'm', 's', 's'};

// The store is dumped only when it carries the magic: anything else may be
// a smaller object, and its fields are not ours to read.
const smss__stor_dev *shown(const smss__stor_dev *s) {
    // The null test has to come first, as the magic sits inside the object. The null-pointer log
    // lines use this before STORE_CHECKS has run, when nothing is known about s yet.
    return s && smss__magic_is(s->dev_hdl.magic, kMagic) ? s : nullptr;
}

const smss_seg_info k_no_seg{};
const smss_seg_info *seg_or_zero(const smss_seg_info *g) { return g ? g : &k_no_seg; }

#define SEGN_ARGS(g) static_cast<const void *>(g), SMSS__SEG_ARGS_BODY(seg_or_zero(g))
// Ten values that, after the pointer from SEGN_ARGS, must match SMSS__SEG_FMT in order and type.
// The narrow fields are cast to unsigned because they travel through a variable argument list.
#define SMSS__SEG_ARGS_BODY(g)                                                              \
    (unsigned)(g)->flags, (unsigned)(g)->data_type, (unsigned)(g)->trigger,                \
        (unsigned)(g)->trigger1, (g)->data_len, (g)->pos, (g)->start_time, (g)->end_time,  \
        static_cast<const void *>(&(g)->refer), static_cast<const void *>((g)->refer.pdata)

// Only a reinterpretation of the address, with no test of its own: use it after READER_CHECK has
// passed.
smss__cluster_reader *reader_of(smss_cluster_hdl *h) { return reinterpret_cast<smss__cluster_reader *>(h); }
// The view through which READER_CHECK reads the magic, so it is applied while the kind of handle
// is still unknown.
smss__user *user_of(smss_cluster_hdl *h) { return reinterpret_cast<smss__user *>(h); }

// Store checks 2 and 3 with the entry's prefix; then the reader check.
#define STORE_CHECKS(PFX, ARGS, magic_reason)                                               \
    do {                                                                                    \
        if (!smss__magic_is(s->dev_hdl.magic, kMagic)) {                                    \
            SMSS__ERR(lf, PFX magic_reason, ARGS, smss__magic_u32(s));                      \
            return smss_err_invalid_obj;                                                    \
        }                                                                                   \
        if (s->stor_info.state != 0) {                                                      \
            SMSS__ERR(lf, PFX "invalid dev  state[%d], magic[0x%x].", ARGS,                 \
                      (int)s->stor_info.state, smss__magic_u32(s));                         \
            return smss_err_unknow_dev_state;                                               \
        }                                                                                   \
    } while (0)

// Returns from the enclosing function on a mismatch, so nothing that needs releasing may be held
// at this point. It reads through phdl and therefore has to follow the null test.
#define READER_CHECK(PFX, ARGS)                                                             \
    do {                                                                                    \
        if (!smss__magic_is(user_of(phdl)->magic, "read")) {                                \
            SMSS__ERR(lf, PFX "invalid reader magic[0x%x].", ARGS, smss__magic_u32(phdl));  \
            return smss_err_not_allow_read;                                                 \
        }                                                                                   \
    } while (0)

} // namespace

// ---- writing ------------------------------------------------------------------------

// The data argument is named "data" for a list of pieces, "pdata" otherwise.
#define WRITE_PFX "smss_segment_write(dev[" SMSS__STOR_FMT "], phdl[%p], pdesc[%p], %s[%p]) "
// The values follow WRITE_PFX: store, phdl, pdesc, the argument's name, then its address. The flag
// list must be in scope, as it picks the name.
#define WRITE_ARGS(d)                                                                       \
    SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), static_cast<const void *>(pdesc), \
        list ? "data" : "pdata", static_cast<const void *>(d)

// Common body of both writes. The data pointer may be the address of a local piece and is then
// non-null whatever the caller passed, so shown_data carries the caller's own pointer for the null
// test and the log. The handle goes on as a smss__user; READER_CHECK would turn writers away.
static int32_t segment_write_checked(smss_dev *dev, smss_cluster_hdl *phdl, const smss_seg_desc *pdesc,
                                     uint32_t count, const smss__data_piece *data, const void *shown_data,
                                     bool list) {
    smss__stor_dev *s = smss__stor_of(dev);
    // A null data pointer is refused even when the descriptor's length is 0. The count is not
    // looked at here and goes on as given.
    if (!dev || !phdl || !pdesc || !shown_data) {
        SMSS__ERR(lf, WRITE_PFX "invalid pointer pstor_dev[%p], phdl[%p], pdesc[%p], pdata[%p]",
                  WRITE_ARGS(shown_data), static_cast<void *>(dev), static_cast<void *>(phdl),
                  static_cast<const void *>(pdesc), shown_data);
        return smss_err_invalid_pointer;
    }
    // The magic is compared before the state is read, since the state field means something only
    // in an object of the right kind.
    STORE_CHECKS(WRITE_PFX, WRITE_ARGS(shown_data), "invalid magic[0x%x].");
    return smss__stor_seg_write(s, user_of(phdl), pdesc, count, data);
}

extern "C" int32_t smss_segment_write(smss_dev *dev, smss_cluster_hdl *phdl, const smss_seg_desc *pdesc,
                                      const void *pdata) {
    // This runs before the null checks, hence the test of pdesc: a null descriptor gives length 0
    // here and is refused in segment_write_checked. The piece lives on this stack frame, so it is
    // valid only until the call returns.
    smss__data_piece one{pdesc ? pdesc->data_len : 0, pdata};
    return segment_write_checked(dev, phdl, pdesc, 1, &one, pdata, false);
}

// The list pointer is passed twice, as the data and as the pointer to test and log, because here
// both are the caller's own.
int32_t smss_segment_write_list(smss_dev *dev, smss_cluster_hdl *phdl, const smss_seg_desc *pdesc,
                                uint32_t count, const smss__data_piece *data) {
    return segment_write_checked(dev, phdl, pdesc, count, data, data, true);
}

// ---- positioning --------------------------------------------------------------------

#define SEEK_PFX(fn)                                                                        \
    fn "(dev[" SMSS__STOR_FMT "], phdl[%p], filter[%p], pfilter_data[%p], pseg_dsc[" SMSS__SEG_FMT "]) "
// Usable on the null path as well: SEGN_ARGS copes with a null pseg_dsc, and the filter is cast
// from a function pointer only to be printed.
#define SEEK_ARGS                                                                           \
    SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl),                                   \
        reinterpret_cast<const void *>(filter), pfilter_data, SEGN_ARGS(pseg_dsc)

// Searches from segment 0 over the whole count, so the result does not depend on where the reader
// stood before.
extern "C" int32_t smss_segment_seek(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                                     void *pfilter_data, smss_seg_info *pseg_dsc) {
    smss__stor_dev *s = smss__stor_of(dev);
    // The filter and its data are left out of the test and go to the search as given, null
    // included.
    if (!dev || !phdl || !pseg_dsc) {
        SMSS__ERR(lf, SEEK_PFX("smss_segment_seek") "null pointer,dev[%p], phdl[%p], pseg_dsc[%p]",
                  SEEK_ARGS, static_cast<void *>(dev), static_cast<void *>(phdl),
                  static_cast<void *>(pseg_dsc));
        return smss_err_invalid_pointer;
    }
    STORE_CHECKS(SEEK_PFX("smss_segment_seek"), SEEK_ARGS, "invalid magic[0x%x].");
    READER_CHECK(SEEK_PFX("smss_segment_seek"), SEEK_ARGS);
    smss__cluster_reader *r = reader_of(phdl);
    return smss__seg_info_search(s, r, 0, r->pwc->dsc.seg_cnt, filter, pfilter_data, pseg_dsc);
}

// Continues the search behind the reader's current segment. Unlike smss_segment_seek, it refuses
// null arguments without a log line.
extern "C" int32_t smss_segment_next(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                                     void *pfilter_data, smss_seg_info *pseg_dsc) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl || !pseg_dsc) return smss_err_invalid_pointer;
    STORE_CHECKS(SEEK_PFX("smss_segment_next"), SEEK_ARGS, "invalid magic[0x%x].");
    READER_CHECK(SEEK_PFX("smss_segment_next"), SEEK_ARGS);
    smss__cluster_reader *r = reader_of(phdl);
    const uint32_t n = r->pwc->dsc.seg_cnt;
    // With no current segment the search starts at 0, so a first call without a seek covers the
    // same range as smss_segment_seek.
    uint32_t start = r->seg_id == SMSS__NO_SEG ? 0 : r->seg_id + 1;
    // The fourth argument is a count, not an end. With 5 segments and seg_id 2, start is 3 and the
    // count 2; with seg_id 4, start is 5 and the count 0. The comparison keeps the unsigned
    // subtraction from wrapping when start lies beyond n.
    return smss__seg_info_search(s, r, start, start < n ? n - start : 0, filter, pfilter_data, pseg_dsc);
}

#define READ_PFX "smss_segment_read(dev[" SMSS__STOR_FMT "], phdl[%p], buf_sz[%" PRIu32 "], pdata_buf[%p], pdata_len[%p]) "
#define READ_ARGS                                                                           \
    SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), buf_sz, pdata_buf, static_cast<void *>(pdata_len)

// Takes no segment id: whatever is read is determined by the state the reader carries.
extern "C" int32_t smss_segment_read(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t buf_sz,
                                     void *pdata_buf, uint32_t *pdata_len) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl) return smss_err_invalid_pointer;
    STORE_CHECKS(READ_PFX, READ_ARGS, "invalid dev magic[0x%x].");
    // Handle errors win over buffer errors: a writer handle with a null pdata_len gets
    // smss_err_not_allow_read, not smss_err_invalid_pointer.
    READER_CHECK(READ_PFX, READ_ARGS);
    // Outputs are never written through null.
    if (!pdata_len || (buf_sz && !pdata_buf)) return smss_err_invalid_pointer;
    // A null pdata_buf can arrive here only together with buf_sz 0; pdata_len is non-null by now.
    return smss__seg_data_get(s, reader_of(phdl), buf_sz, pdata_buf, pdata_len);
}

#define DSEEK_PFX "smss_segment_direct_seek(dev[" SMSS__STOR_FMT "], phdl[%p], sid[%" PRIu32 "], pseg_info[" SMSS__SEG_FMT "]) "
#define DSEEK_ARGS SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), sid, SEGN_ARGS(pseg_info)

// Positions by segment id instead of by filter. The id is passed on unchecked, and its result code
// comes back unchanged.
extern "C" int32_t smss_segment_direct_seek(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid,
                                            smss_seg_info *pseg_info) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl) return smss_err_invalid_pointer;
    STORE_CHECKS(DSEEK_PFX, DSEEK_ARGS, "invalid dev magic[0x%x].");
    READER_CHECK(DSEEK_PFX, DSEEK_ARGS);
    // Receives the record when the caller passes no pseg_info, so the locate has an object to fill
    // in either case.
    smss_seg_info local;
    return smss__seg_info_locate(s, reader_of(phdl), sid, pseg_info ? pseg_info : &local);
}

#define DREAD_PFX                                                                           \
    "smss_segment_direct_read(dev[" SMSS__STOR_FMT "], phdl[%p], sid[%" PRIu32 "], buf_size[%" PRIu32 \
    "], data_buf[%p], data_len[%p]) "
#define DREAD_ARGS                                                                          \
    SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), sid, buf_size, data_buf, static_cast<void *>(data_len)

// Reads by segment id, with the same order of checks and the same rule for an empty buffer as
// smss_segment_read.
extern "C" int32_t smss_segment_direct_read(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid,
                                            uint32_t buf_size, void *data_buf, uint32_t *data_len) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl) return smss_err_invalid_pointer;
    STORE_CHECKS(DREAD_PFX, DREAD_ARGS, "invalid dev magic[0x%x].");
    READER_CHECK(DREAD_PFX, DREAD_ARGS);
    if (!data_len || (buf_size && !data_buf)) return smss_err_invalid_pointer;
    return smss__seg_direct_read(s, reader_of(phdl), sid, buf_size, data_buf, data_len);
}

// ---- module entries -------------------------------------------------------------------

#define CUR_PFX "smss_segment_current(dev[" SMSS__STOR_FMT "], phdl[%p], psid[%p]) "
// Leaves out pseg_dsc, as the prefix has no place for it; the null-pointer line appends it itself.
#define CUR_ARGS SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), static_cast<void *>(psid)

// Answers from the reader's cached position without reading the device.
int32_t smss_segment_current(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t *psid,
                             smss_seg_info *pseg_dsc) {
    smss__stor_dev *s = smss__stor_of(dev);
    // Either output may be null, but not both, since the call would then have nothing to deliver.
    if (!dev || !phdl || (!psid && !pseg_dsc)) {
        SMSS__ERR(lf, CUR_PFX "null pointer,dev[%p], phdl[%p], pseg_dsc[%p]", CUR_ARGS,
                  static_cast<void *>(dev), static_cast<void *>(phdl), static_cast<void *>(pseg_dsc));
        return smss_err_invalid_pointer;
    }
    STORE_CHECKS(CUR_PFX, CUR_ARGS, "invalid magic[0x%x].");
    READER_CHECK(CUR_PFX, CUR_ARGS);
    smss__cluster_reader *r = reader_of(phdl);
    // Tested before the outputs are touched, so on this error the caller's variables keep their
    // old values.
    if (r->seg_id == SMSS__NO_SEG) return smss_err_no_seg_seeked;
    if (psid) *psid = r->seg_id;
    if (pseg_dsc) *pseg_dsc = r->seg_info;
    return 0;
}

// The argument list closes early; ", poff[%p]" stands before the reason.
#define PHY_PFX "smss_segment_get_phy_off(dev[" SMSS__STOR_FMT "], phdl[%p], sid[%" PRIu32 "]) , poff[%p] "
#define PHY_ARGS SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), sid, static_cast<void *>(poff)

// Gives the device offset that belongs to a segment. This is not a pure query: it runs a locate on
// the caller's reader and does not put the earlier position back.
int32_t smss_segment_get_phy_off(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid, uint64_t *poff) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl || !poff) return smss_err_invalid_pointer;
    STORE_CHECKS(PHY_PFX, PHY_ARGS, "invalid dev magic[0x%x].");
    READER_CHECK(PHY_PFX, PHY_ARGS);
    smss__cluster_reader *r = reader_of(phdl);
    smss_seg_info seg;
    // Has to come before the sum below, which reads curr_offset from the reader. The record in seg
    // is not used afterwards; only the result code and the reader's state matter.
    int32_t rc = smss__seg_info_locate(s, r, sid, &seg);
    // On failure *poff is left unwritten.
    if (rc != 0) return rc;
    *poff = smss__cluster_pos(s, r->pwc->dsc.phy_id) + r->curr_offset;
    return 0;
}

// ---- flags, deletion and listing -------------------------------------------------------

#define LIST_PFX                                                                            \
    "smss_segment_list(dev[" SMSS__STOR_FMT "], phdl[%p], start_id[%" PRIu32 "], merge[%p], sz[%" PRIu32 \
    "], adesc[%p], pnum[%p]) "
#define LIST_ARGS                                                                           \
    SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), start_id,                         \
        reinterpret_cast<const void *>(merge), sz, static_cast<void *>(adesc), static_cast<void *>(pnum)

extern "C" int32_t smss_segment_list(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t start_id,
                                     smss_seg_merge merge, uint32_t sz, smss_seg_info *adesc,
                                     uint32_t *pnum) {
    smss__stor_dev *s = smss__stor_of(dev);
    // An array that is not there is never written through.
    if (!dev || !phdl || !pnum || (sz && !adesc)) {
        SMSS__ERR(lf, LIST_PFX "invalid pointer[%p],phdl[%p], pnum[%p] .", LIST_ARGS,
                  static_cast<void *>(dev), static_cast<void *>(phdl), static_cast<void *>(pnum));
        return smss_err_invalid_pointer;
    }
    STORE_CHECKS(LIST_PFX, LIST_ARGS, "invalid magic[0x%x].");
    READER_CHECK(LIST_PFX, LIST_ARGS);
    // With sz 0 a null adesc is accepted, while pnum is required in any case. The start id and the
    // merge function go on as given.
    return smss__seg_list(s, reader_of(phdl), start_id, merge, sz, adesc, pnum);
}

// fn: the entry's name, the head of its log lines.
#define FLAG_PFX "%s(dev[" SMSS__STOR_FMT "], phdl[%p], sid:%d) "
// The name comes first because FLAG_PFX opens with %s. The id is printed as a signed number, so
// 0xFFFFFFFF appears as -1.
#define FLAG_ARGS fn, SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), (int)sid

// Common body for the calls that set one flag on one segment. The bits decide the effect; fn
// serves the log alone.
static int32_t direct_flag(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid, uint8_t bits,
                           const char *fn) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl) {
        SMSS__ERR(lf, FLAG_PFX "null pointer,dev[%p], phdl[%p]", FLAG_ARGS, static_cast<void *>(dev),
                  static_cast<void *>(phdl));
        return smss_err_invalid_pointer;
    }
    STORE_CHECKS(FLAG_PFX, FLAG_ARGS, "invalid magic[0x%x].");
    READER_CHECK(FLAG_PFX, FLAG_ARGS);
    return smss__seg_direct_set_flags(s, reader_of(phdl), sid, bits);
}

// Deletion here is a flag set on the segment, requested through the same path as recovery with a
// different bit.
int32_t smss_segment_direct_delete(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid) {
    return direct_flag(dev, phdl, sid, SMSS_SEG_FLAG_DELETED, "smss_segment_direct_delete");
}

int32_t smss_segment_direct_recovery(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid) {
    return direct_flag(dev, phdl, sid, SMSS_SEG_FLAG_RECOVERY, "smss_segment_direct_recovery");
}

// The deletes by filter and by time check the handles as every other entry
// does: a writer handed in is not a reader to be cast.
#define DEL_PFX "%s(dev[" SMSS__STOR_FMT "], phdl[%p], filter[%p], filter_data[%p]) "
#define DEL_ARGS                                                                            \
    fn, SMSS__STOR_ARGS(shown(s)), static_cast<void *>(phdl), reinterpret_cast<const void *>(filter), filter_data

// Common body of the two deletes that choose segments by a filter. A null filter is not refused
// here but passed on, and the result is whatever smss__seg_set_flags reports.
static int32_t delete_checked(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                              void *filter_data, const char *fn) {
    smss__stor_dev *s = smss__stor_of(dev);
    if (!dev || !phdl) {
        SMSS__ERR(lf, DEL_PFX "null pointer,dev[%p], phdl[%p]", DEL_ARGS, static_cast<void *>(dev),
                  static_cast<void *>(phdl));
        return smss_err_invalid_pointer;
    }
    STORE_CHECKS(DEL_PFX, DEL_ARGS, "invalid magic[0x%x].");
    READER_CHECK(DEL_PFX, DEL_ARGS);
    return smss__seg_set_flags(s, reader_of(phdl), filter, filter_data, SMSS_SEG_FLAG_DELETED);
}

int32_t smss_segment_delete(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                            void *filter_data) {
    return delete_checked(dev, phdl, filter, filter_data, "smss_segment_delete");
}

int32_t smss_segment_delete_by_time(smss_dev *dev, smss_cluster_hdl *phdl, uint64_t from, uint64_t to) {
    // The filter gets this array as untyped data, so the order, from and then to, is part of the
    // contract. It lives on this frame and is valid only during the call.
    uint64_t range[2] = {from, to};
    return delete_checked(dev, phdl, smss__seg_range_filter, range, "smss_segment_delete_by_time");
}
