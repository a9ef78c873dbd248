// Segment operations inside the store: the index cache and lookups
// (smss_seg_index.cpp), writing and reading (smss_cluster.cpp), and the
// module entries that are not exported (smss_seg_module.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "smss_internal.h"
#include "smss_seg_record.h"

constexpr uint32_t SMSS__NO_SEG = 0xFFFFFFFFu;

// Segments a cluster can hold at most (each takes a meta record, an index
// entry and a byte): ids at or past it never name a segment, whatever a
// loaded counter says.
inline uint32_t smss__seg_id_limit(const smss__stor_dev *s) {
    return smss__data_area_len(s) / (SMSS__SEG_META_SIZE + SMSS__SEG_INDEX_SIZE + 1);
}
// The cluster's segment count, bounded by what the cluster can hold.
inline uint32_t smss__seg_cnt_bounded(const smss__stor_dev *s, const smss__cluster *pwc) {
    uint32_t lim = smss__seg_id_limit(s);
    return pwc->dsc.seg_cnt < lim ? pwc->dsc.seg_cnt : lim;
}

// ---- records and index (smss_seg_index.cpp) -------------------------------------

int32_t smss__seg_meta_save(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg);
int32_t smss__seg_index_save(smss__stor_dev *s, smss__cluster *pwc, uint32_t sid,
                             const smss_seg_info &seg);
// Index entry of the segment just completed (its id is the current seg_cnt).
int32_t smss__seg_index_add(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg);
// Bytes read into buf (44 when whole), or a negative code.
int32_t smss__seg_index_cache_read(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                                   uint8_t *buf);
// Segment sid from the device: index entry, else the meta chain (prev, when
// given, describes sid - 1). Records of another generation, or placed
// outside the cluster, count as broken.
int32_t smss__seg_in_stor_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              const smss_seg_info *prev, smss_seg_info *out);
// Segment sid from the writer's cache or the device.
int32_t smss__seg_info_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                           const smss_seg_info *prev, smss_seg_info *out);
// Brings the index windows of pwc's readers up to date with the len bytes
// just written at device position pos of its index table.
void smss__cluster_readers_index_written(smss__stor_dev *s, smss__cluster *pwc, uint64_t pos,
                                         const uint8_t *bytes, uint32_t len);

// Process-wide limiters of repeated invalid-record lines: every occurrence
// counts; true when this one may be logged. *count_out gets the count.
enum smss__limiter { SMSS__LIMIT_SEG_META = 0, SMSS__LIMIT_SEG_LIST = 1 };
bool smss__log_limiter_pass(smss__limiter which, int32_t *count_out);

// ---- writing (smss_cluster.cpp) -------------------------------------------------

int32_t smss__stor_seg_write(smss__stor_dev *s, smss__user *h, const smss_seg_desc *d,
                             uint32_t count, const smss__data_piece *data);
int32_t smss__seg_write(smss__stor_dev *s, smss__cluster_writer *w, const smss_seg_desc *d,
                        uint32_t count, const smss__data_piece *data);
int32_t smss__seg_write_complete_seg(smss__stor_dev *s, smss__cluster_writer *w,
                                     const smss_seg_desc *d, uint32_t count,
                                     const smss__data_piece *data);
void smss__seg_account(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg);

// ---- reading (smss_cluster.cpp) -------------------------------------------------

int32_t smss__seg_time_filter(void *filter_data, const smss_seg_info *seg);
int32_t smss__seg_range_filter(void *filter_data, const smss_seg_info *seg);

int32_t smss__seg_info_search(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start,
                              uint32_t count, smss_seg_filter filter, void *filter_data,
                              smss_seg_info *out);
int32_t smss__seg_info_locate(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              smss_seg_info *out);
int32_t smss__seg_time_seek(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start,
                            uint32_t count, uint64_t t, smss_seg_info *out);
int32_t smss__reader_seg_set(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                             const smss_seg_info &seg);
int32_t smss__seg_data_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t n, void *buf,
                           uint32_t *len_out);
int32_t smss__seg_direct_read(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              uint32_t n, void *buf, uint32_t *len_out);

// ---- flags and listing (smss_seg_flag.cpp, smss_seg_list.cpp) ------------------

// Sets bits in segment sid's records; refused (smss_err_seg_index_broken)
// when sid itself cannot be read. Leaves the reader on sid.
int32_t smss__seg_direct_set_flags(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                                   uint8_t bits);
// Sets bits in every segment the filter accepts after the reader's current
// one; leaves the reader on the last segment changed.
int32_t smss__seg_set_flags(smss__stor_dev *s, smss__cluster_reader *r, smss_seg_filter filter,
                            void *filter_data, uint8_t bits);
int32_t smss__seg_list(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start_id,
                       smss_seg_merge merge, uint32_t sz, smss_seg_info *adesc, uint32_t *pnum);

// Index probes made by time seeks since start (for the seek benchmark).
uint64_t smss__seg_time_seek_probes();

// ---- module entries, not exported (smss_seg_module.cpp) -------------------------

// smss_segment_write with the chunk as a list of count pieces.
int32_t smss_segment_write_list(smss_dev *dev, smss_cluster_hdl *phdl, const smss_seg_desc *pdesc,
                                uint32_t count, const smss__data_piece *data);
int32_t smss_segment_current(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t *psid,
                             smss_seg_info *pseg_dsc);
int32_t smss_segment_get_phy_off(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid,
                                 uint64_t *poff);

// Mark segment sid deleted (SMSS_SEG_FLAG_DELETED) or recovered
// (SMSS_SEG_FLAG_RECOVERY).
int32_t smss_segment_direct_delete(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid);
int32_t smss_segment_direct_recovery(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid);
// Mark deleted every segment after the reader's current one that filter
// accepts (filter and filter_data as for smss_segment_next), or whose start
// or end lies in [from, to].
int32_t smss_segment_delete(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                            void *filter_data);
int32_t smss_segment_delete_by_time(smss_dev *dev, smss_cluster_hdl *phdl, uint64_t from, uint64_t to);

// ---- log fragments of the segment operations ------------------------------------

#define SMSS__SEG_FMT                                                                      \
    "%p{flags[0x%x], data_type[0x%x], trigger[0x%x], trigger1[0x%x], data_len[%" PRIu32    \
    "], pos[%" PRIu32 "], start_time[%" PRIu64 "], end_time[%" PRIu64 "], refer[%p{pdata[%p]}]}"
#define SMSS__SEG_ARGS(g)                                                                  \
    static_cast<const void *>(g), (unsigned)(g)->flags, (unsigned)(g)->data_type,          \
        (unsigned)(g)->trigger, (unsigned)(g)->trigger1, (g)->data_len, (g)->pos,          \
        (g)->start_time, (g)->end_time, static_cast<const void *>(&(g)->refer),            \
        static_cast<const void *>((g)->refer.pdata)

#define SMSS__DESC_FMT                                                                     \
    "pdesc[%p{data_len[%" PRIu32 "], start_time[%" PRIu64 "], end_time[%" PRIu64           \
    "],flag[0x%x], data_type[%d], trigger[%d],trigger1[%d], refer[%p{pdata[%p]}]}]"
#define SMSS__DESC_ARGS(d)                                                                 \
    static_cast<const void *>(d), (d)->data_len, (d)->start_time, (d)->end_time,           \
        (unsigned)(d)->flag, (int)(d)->data_type, (int)(d)->trigger, (int)(d)->trigger1,   \
        static_cast<const void *>(&(d)->refer), static_cast<const void *>((d)->refer.pdata)

#define SMSS__WRITER_FMT                                                                   \
    "%p{" SMSS__HDL_FMT ", pwc{" SMSS__PWC_BODY_FMT "}, curr_seg_w[" SMSS__SEG_FMT "]}"
#define SMSS__WRITER_ARGS(w)                                                               \
    static_cast<const void *>(w), SMSS__HDL_ARGS(&(w)->hdl), SMSS__PWC_BODY_ARGS((w)->pwc), \
        SMSS__SEG_ARGS(&(w)->curr_seg_w)

#define SMSS__READER_FMT                                                                   \
    "%p{hdl[%p{magic:%4.4s, prev[%p], next[%p]}], pwc[" SMSS__PWC_BODY_FMT                 \
    "], remain_data[%" PRIu32 "],curr_offset[%" PRIu32 "], seg_id[%" PRIu32                \
    "], seg_info[" SMSS__SEG_FMT "], " SMSS__PCACHE_FMT "}"
#define SMSS__READER_ARGS(r)                                                               \
    static_cast<const void *>(r), SMSS__HDL_ARGS(&(r)->hdl), SMSS__PWC_BODY_ARGS((r)->pwc), \
        (r)->remain_data, (r)->curr_offset, (r)->seg_id, SMSS__SEG_ARGS(&(r)->seg_info),   \
        SMSS__PCACHE_ARGS((r)->pcache)
