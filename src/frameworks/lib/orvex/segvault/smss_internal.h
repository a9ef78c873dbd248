// Records and internal entries shared by the files of the segment store.
// Everything here is hidden from the shared library's exports.
#pragma once

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "basekit.h"
#include "segvault.h"

// ---- logging -----------------------------------------------------------------

// One per logical source module: its tag, the file name printed at the end of
// each line, and its level (starts at 6, registered on the first line).
struct smss__log_file {
    const char *tag;
    const char *path;
    int32_t level;
    std::once_flag once;
};

extern smss__log_file smss__log_module;  // "lib.orvex.segvault.smss_module"
extern smss__log_file smss__log_stor;    // "lib.orvex.segvault.smss_stor"
extern smss__log_file smss__log_cluster; // "lib.orvex.segvault.smss_cluster"

// True when a line needing level `need` may be written; registers the file
// with basekit before its first line and tests the level again after it.
bool smss__log_enabled(smss__log_file &lf, int32_t need);

// "[time] err: " fmt " file:line\r\n". fmt holds function "(" args ") " reason.
#define SMSS__LOG(lf, need, kind, fmt, ...)                                               \
    do {                                                                                  \
        if (smss__log_enabled((lf), (need)))                                              \
            printf_ex("[%s] " kind ": " fmt " %s:%d\r\n", mtime2s(0, 0) __VA_OPT__(, )    \
                          __VA_ARGS__,                                                    \
                      (lf).path, __LINE__);                                               \
    } while (0)
#define SMSS__ERR(lf, fmt, ...) SMSS__LOG(lf, 1, "err", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SMSS__WARN(lf, fmt, ...) SMSS__LOG(lf, 2, "warn", fmt __VA_OPT__(, ) __VA_ARGS__)

// Code -> name ("Invalid error code" below the table).

// ---- in-memory records -------------------------------------------------------

struct smss__cluster;

// Header of every worker handle (reader "read", writer "writ").
struct smss__user {
    char magic[4];
    smss__user *prev;
    smss__user *next;
};

// Device window cache.
enum : uint32_t { SMSS__CACHE_RO = 0, SMSS__CACHE_RW = 2 };
struct smss__pcache {
    uint32_t cache_type;
    uint32_t cache_len;        // L
    uint8_t *addr;             // L bytes
    uint32_t data_len;         // bytes of addr holding device data; <= L
    uint64_t base_pos_in_stor; // B
    uint32_t cursor;           // <= data_len
    uint8_t waiting_flush;
    struct {
        uint32_t head;
        uint32_t tai;
    } dirty_area;
};

// Writer-side batch of segment index entries.
struct smss__seg_index_cache_w {
    uint32_t cnt;
    uint32_t start_id;
    smss_seg_info *head; // seg_cache_num records, or null
};

struct smss__cluster {
    struct {
        smss__cluster *prev;
        smss__cluster *next;
    } in_dev;
    struct {
        uint32_t counts;
        smss__user *list;
        uint32_t writers;
        uint32_t readers;
    } workers;
    uint8_t segment_NO;
    uint8_t waiting_flush;
    smss_cluster_info dsc;
    smss__seg_index_cache_w seg_index_cache_w;
    // Operations that hand the object to caller code (the iterate handler)
    // hold it, so a release from inside that code leaves it in place.
    uint32_t holds;
    // 1 when the cluster's records disagree with its summary: shown broken
    // ('u') and refused to readers and writers; the device still says 'b'.
    uint8_t seg_mismatch;
    // 1 while a sealed busy cluster taken from its summary has not had its
    // records compared with it (done when a reader or writer is opened);
    // summary_v1: the summary lacks the owner's bytes 12..139.
    uint8_t unchecked;
    uint8_t summary_v1;
};

// A writer's run of segment bytes not yet on the device (smss_gather.cpp).
struct smss__gather {
    uint8_t *raw;  // from dev_malloc, or none
    uint8_t *buf;  // raw aligned
    uint32_t len;  // bytes gathered
    uint64_t pos;  // device position of buf[0]
};

struct smss__cluster_writer {
    smss__user hdl;
    smss__cluster *pwc;
    smss_seg_info curr_seg_w;
    smss__gather gather;
};

struct smss__cluster_reader {
    smss__user hdl;
    smss__cluster *pwc;
    uint32_t remain_data;
    uint32_t curr_offset;
    uint32_t seg_id; // 0xFFFFFFFF: no current segment
    smss_seg_info seg_info;
    smss__pcache *pcache;
    // 1 once the cluster's index table was announced to the device's
    // read-ahead hint (at the reader's first index read).
    uint8_t index_ahead;
};

struct smss__stor_dev {
    smss_dev dev_hdl;
    smss_dev_ctrl ctrl;
    int32_t err_code;
    smss_stor_info stor_info;
    smss__pcache *cluster_info_cache;
    struct {
        uint32_t counts;
        smss__cluster *list;
    } clusters;
    // Clusters that may be free (a superset), so allocation skips the rest.
    // None: allocation scans every entry.
    struct {
        uint64_t *bits; // a bit per cluster id
        uint64_t *sum;  // a bit per word of bits with any bit set
        uint32_t n;     // ids covered
    } free_set;
    // Per cluster id: records compared with the summary or not, and how
    // (smss_check_map.cpp). None: every first open of a cluster compares.
    struct {
        uint64_t *bits; // two bits per cluster id (smss__check)
        uint32_t n;     // ids covered
    } check_map;
    // Vectored write of the device, or none (smss_dev_writev_set).
    smss_dev_writev_fn dev_writev;
    uint32_t dev_io_flags; // SMSS_DEV_WHOLE_BLOCKS, SMSS_DEV_WRITE_THROUGH
    // Read-ahead hint of the device, or none (smss_dev_readahead_set).
    smss_dev_readahead_fn dev_readahead;
    // Writers whose gather buffer holds bytes (SMSS_DEV_GATHER).
    uint32_t gather_pending;
};

// One piece of a chunk handed to a segment write.
using smss__data_piece = smss_dev_piece;

// ---- magics, handles -----------------------------------------------------------

inline bool smss__magic_is(const void *p, const char *m4) { return std::memcmp(p, m4, 4) == 0; }
// The four magic bytes as a host-order word (what the log lines print).
inline uint32_t smss__magic_u32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline smss__stor_dev *smss__stor_of(smss_dev *dev) { return reinterpret_cast<smss__stor_dev *>(dev); }

// ---- log fragments -------------------------------------------------------------

#define SMSS__STOR_FMT                                                                     \
    "%p{dev_hdl[%p{magic[%4.4s]}], ctrl[%p{seg_cache_num[%" PRIu32 "], dev_write[%p], "    \
    "dev_read[%p],dev_malloc[%p],dev_free[%p]}], err_code[%" PRId32 "],stor_info[%p{"      \
    "state[%" PRId32 "], sector_size[%" PRIu32 "], cluster_size[%" PRIu32                  \
    "], total_cluster_num[%" PRIu32 "],free_cluster_num[%" PRIu32                          \
    "], exception_cluster_num[%" PRIu32 "],total_stor_size[%" PRIu64                       \
    "], total_data_size[%" PRIu64 "],last_update_time[%" PRIu64 "]}], clusters{counts[%"   \
    PRIu32 "], list[%p]}}]"
// A null store prints zeros in every field.
#define SMSS__STOR_ARGS(s)                                                                 \
    static_cast<const void *>(s), (s) ? static_cast<const void *>(&(s)->dev_hdl) : nullptr, \
        (s) ? (s)->dev_hdl.magic : "\0\0\0\0",                                             \
        (s) ? static_cast<const void *>(&(s)->ctrl) : nullptr,                             \
        (s) ? (s)->ctrl.seg_cache_num : 0u,                                                \
        (s) ? reinterpret_cast<const void *>((s)->ctrl.dev_write) : nullptr,               \
        (s) ? reinterpret_cast<const void *>((s)->ctrl.dev_read) : nullptr,                \
        (s) ? reinterpret_cast<const void *>((s)->ctrl.dev_malloc) : nullptr,              \
        (s) ? reinterpret_cast<const void *>((s)->ctrl.dev_free) : nullptr,                \
        (s) ? (s)->err_code : 0, (s) ? static_cast<const void *>(&(s)->stor_info) : nullptr, \
        (s) ? (s)->stor_info.state : 0, (s) ? (s)->stor_info.sector_size : 0u,             \
        (s) ? (s)->stor_info.cluster_size : 0u, (s) ? (s)->stor_info.total_cluster_num : 0u, \
        (s) ? (s)->stor_info.free_cluster_num : 0u,                                        \
        (s) ? (s)->stor_info.exception_cluster_num : 0u,                                   \
        (s) ? (s)->stor_info.total_stor_size : uint64_t{0},                                \
        (s) ? (s)->stor_info.total_data_size : uint64_t{0},                                \
        (s) ? (s)->stor_info.last_update_time : uint64_t{0},                               \
        (s) ? (s)->clusters.counts : 0u,                                                   \
        (s) ? static_cast<const void *>((s)->clusters.list) : nullptr

#define SMSS__DSC_BODY_FMT                                                                 \
    "%p{owner_info[%p{id[%p]}], state[%d], flags[0x%x], write_permit[%d], resv[%d], "      \
    "phy_id[%" PRIu32 "], free_sz[%" PRIu32 "],first_seg_time[%" PRIu64                    \
    "], last_seg_time[%" PRIu64 "], seg_cnt[%" PRIu32 "], data_size[%" PRIu32 "]}"
#define SMSS__DSC_BODY_ARGS(d)                                                             \
    static_cast<const void *>(d), static_cast<const void *>(&(d)->owner_info),             \
        static_cast<const void *>((d)->owner_info.id), (int)(d)->state, (unsigned)(d)->flags, \
        (int)(d)->write_permit, (int)(d)->resv, (d)->phy_id, (d)->free_sz,                  \
        (d)->first_seg_time, (d)->last_seg_time, (d)->seg_cnt, (d)->data_size
// "pdsc[...]"
#define SMSS__DSC_FMT "pdsc[" SMSS__DSC_BODY_FMT "]"
#define SMSS__DSC_ARGS(d) SMSS__DSC_BODY_ARGS(d)

// The cluster object without its "pwc[" name (callers add the brackets).
#define SMSS__PWC_BODY_FMT                                                                 \
    "%p{in_dev{prev[%p], next[%p]},workers{counts[%" PRIu32 "], list[%p], writers[%" PRIu32 \
    "], readers[%" PRIu32 "]}, segment_NO[%u],waiting_flush[%u],dsc{" SMSS__DSC_BODY_FMT    \
    "}, seg_index_cache_w{cnt[%" PRIu32 "], start_id[%" PRIu32 "],head[%p]}}"
#define SMSS__PWC_BODY_ARGS(w)                                                             \
    static_cast<const void *>(w), static_cast<const void *>((w)->in_dev.prev),             \
        static_cast<const void *>((w)->in_dev.next), (w)->workers.counts,                  \
        static_cast<const void *>((w)->workers.list), (w)->workers.writers,                \
        (w)->workers.readers, (unsigned)(w)->segment_NO, (unsigned)(w)->waiting_flush,     \
        SMSS__DSC_BODY_ARGS(&(w)->dsc), (w)->seg_index_cache_w.cnt,                        \
        (w)->seg_index_cache_w.start_id, static_cast<const void *>((w)->seg_index_cache_w.head)
#define SMSS__PWC_FMT "pwc[" SMSS__PWC_BODY_FMT "]"
#define SMSS__PWC_ARGS(w) SMSS__PWC_BODY_ARGS(w)

#define SMSS__PCACHE_FMT                                                                   \
    "pcache[%p{cache_type[%" PRIu32 "], cache_len[%" PRIu32 "], addr[%p], data_len[%" PRIu32 \
    "], base_pos_in_stor[%" PRIu64 "],cursor[%" PRIu32 "], waiting_flush[%u], "            \
    "dirty_area[{head[%" PRIu32 "], tai[%" PRIu32 "]}]}]"
#define SMSS__PCACHE_ARGS(c)                                                               \
    static_cast<const void *>(c), (c) ? (c)->cache_type : 0u, (c) ? (c)->cache_len : 0u,   \
        (c) ? static_cast<const void *>((c)->addr) : nullptr, (c) ? (c)->data_len : 0u,   \
        (c) ? (c)->base_pos_in_stor : uint64_t{0}, (c) ? (c)->cursor : 0u,                 \
        (c) ? (unsigned)(c)->waiting_flush : 0u, (c) ? (c)->dirty_area.head : 0u,          \
        (c) ? (c)->dirty_area.tai : 0u

#define SMSS__HDL_FMT "hdl:%p{magic:%4.4s, prev[%p], next[%p]}"
#define SMSS__HDL_ARGS(h)                                                                  \
    static_cast<const void *>(h), (h)->magic, static_cast<const void *>((h)->prev),        \
        static_cast<const void *>((h)->next)

// ---- byte order and records on the device (smss_record.cpp) ---------------------

inline void smss__put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void smss__put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void smss__put_be48(uint8_t *p, uint64_t v) { // low 48 bits
    for (int i = 0; i < 6; ++i) p[i] = uint8_t(v >> (8 * (5 - i)));
}
inline void smss__put_be64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
}
inline uint32_t smss__get_be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t smss__get_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
}
// Read as two loads: the byte loop costs as much as an entry's check sum.
inline uint64_t smss__get_be48(const uint8_t *p) {
    return (uint64_t(smss__get_be32(p)) << 16) | (uint32_t(p[4]) << 8) | p[5];
}
inline void smss__put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Next generation of a cluster: (old + 1) mod 254, old + 1 taken in 8 bits.
inline uint8_t smss__gen_next(uint8_t g) { return uint8_t(uint8_t(g + 1) % 254); }

enum : uint8_t { SMSS__GEN_OPEN = 0xFE, SMSS__GEN_NEVER = 0xFF };

enum : uint32_t {
    SMSS__HEAD_LEN = 12,
    SMSS__META_LEN = 156,
    SMSS__STAT_LEN = 40,
    SMSS__STOR_META_LEN = 36,
    SMSS__CINDEX_LEN = 184,
    SMSS__SEG_META_LEN = 192,
    SMSS__SEG_INDEX_LEN = 44,
    SMSS__MIN_SECTOR = 192, // the largest record that shares a sector
};

// Magic words (stored little-endian).
enum : uint32_t {
    SMSS__MAGIC_BOOT = 0x626F6F74,  // "toob"
    SMSS__MAGIC_CLUS = 0x636C7573,  // "sulc"
    SMSS__MAGIC_META = 0x636C6D65,  // "emlc"
    SMSS__MAGIC_STAT = 0x73746174,  // "tats"
    SMSS__MAGIC_STOR = 0x73746F72,  // "rots"
    SMSS__MAGIC_CINDEX = 0x63696E66 // "fnic"
};

// mcrc_32 over bytes 0..7, continued over [12, 12 + tail).
uint32_t smss__rec_crc(const uint8_t *rec, uint32_t tail);

// Decoded store and cluster records. owner is the 140-byte owner image.
struct smss__cluster_meta_rec {
    uint8_t version;
    uint8_t state;
    uint8_t segment_NO;
    uint8_t owner[sizeof(smss_cluster_owner)];
};
struct smss__cluster_stat_rec {
    uint8_t flags;
    uint8_t write_permit;
    uint8_t segment_NO;
    uint32_t free_sz;
    uint64_t first_seg_time;
    uint64_t last_seg_time;
    uint32_t seg_cnt;
    uint32_t data_size;
};
struct smss__stor_meta_rec {
    uint8_t version;
    uint32_t sector_size;
    uint32_t cluster_size;
    uint32_t total_cluster_num;
    uint64_t total_stor_size;
};
struct smss__cluster_index_rec {
    uint8_t owner[sizeof(smss_cluster_owner)];
    uint8_t state;
    uint8_t version;
    uint8_t segment_NO;
    uint8_t flags;
    uint8_t write_permit;
    uint32_t free_sz;
    uint64_t first_seg_time;
    uint64_t last_seg_time;
    uint32_t seg_cnt;
    uint32_t data_size;
};

// Encoders fill exactly the record's length (12, 156, 40, 36, 184 bytes).
void smss__cluster_head_encode(uint8_t *out, uint32_t magic, uint32_t cluster_size);
void smss__cluster_meta_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_meta_rec &r);
void smss__cluster_stat_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_stat_rec &r);
void smss__stor_meta_encode(uint8_t *out, const smss__stor_meta_rec &r);
void smss__cluster_index_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_index_rec &r);

// Checks: n is the count read. Head: 0, smss_err_read_fail (count),
// smss_err_cluster_head_broken (crc; *crc_calc/*crc_stored set) or
// smss_err_cluster_not_boot_cluster. The others: true when accepted.
int32_t smss__cluster_head_check(const uint8_t *in, uint32_t n, uint32_t *crc_calc,
                                 uint32_t *crc_stored);
bool smss__cluster_meta_decode(const uint8_t *in, uint32_t n, smss__cluster_meta_rec *out);
bool smss__cluster_stat_decode(const uint8_t *in, uint32_t n, smss__cluster_stat_rec *out);
bool smss__stor_meta_decode(const uint8_t *in, uint32_t n, smss__stor_meta_rec *out);
bool smss__cluster_index_decode(const uint8_t *in, uint32_t n, smss__cluster_index_rec *out);

// ---- device access (callbacks through the store's control record) --------------

// Write-behind (smss_gather.cpp): every gathered run goes out, in the
// order of the writers; 0 or the first failing write's result (its run
// stays gathered).
int32_t smss__gather_flush_all(smss__stor_dev *s);
// One whole segment's write, gathered in w's buffer when it continues w's
// run (or starts one), else after everything gathered goes out.
int32_t smss__gather_put(smss__stor_dev *s, smss__cluster_writer *w, uint64_t pos, const smss_dev_piece *p,
                         uint32_t n);
// Writes w's run out and returns its buffer; the write's result.
int32_t smss__gather_release(smss__stor_dev *s, smss__cluster_writer *w);

// Every device access but a gathered segment write puts the gathered runs
// out first, so the device sees the writes in the order they were made.
inline int32_t smss__dev_write(smss__stor_dev *s, uint64_t pos, uint32_t len, const void *buf) {
    if (s->gather_pending) {
        if (int32_t r = smss__gather_flush_all(s)) return r;
    }
    return s->ctrl.dev_write(&s->ctrl, pos, len, buf);
}
// Zero bytes the padded writes take their padding from.
extern const uint8_t smss__zero_pad[4096];
// Largest whole segment that a device not writing through gets in one
// write with its meta record: up to here the payload's check sum costs
// less than the meta record's own call.
constexpr uint32_t SMSS__JOIN_MOST = 65536;
// The pieces one after the other from pos: one vectored call when the
// device has one, else a dev_write per piece.
int32_t smss__dev_writev(smss__stor_dev *s, uint64_t pos, const smss_dev_piece *pieces, uint32_t count);
inline uint32_t smss__dev_read(smss__stor_dev *s, uint64_t pos, uint32_t len, void *buf) {
    if (s->gather_pending && smss__gather_flush_all(s) != 0) return 0;
    return s->ctrl.dev_read(&s->ctrl, pos, len, buf);
}
inline void *smss__malloc(smss__stor_dev *s, uint32_t size) { return s->ctrl.dev_malloc(&s->ctrl, size); }
inline void smss__free(smss__stor_dev *s, void *p) {
    if (p) s->ctrl.dev_free(&s->ctrl, p);
}

// Geometry helpers (S, C of the open store).
inline uint64_t smss__cluster_pos(const smss__stor_dev *s, uint32_t cid) {
    return uint64_t(cid) * s->stor_info.cluster_size;
}
inline uint32_t smss__data_area_len(const smss__stor_dev *s) {
    return s->stor_info.cluster_size - 2 * s->stor_info.sector_size;
}
// Payload a next segment could still take with free_sz left.
inline uint32_t smss__avail_sz(const smss__stor_dev *s, uint32_t free_sz) {
    uint32_t over = s->stor_info.sector_size + SMSS__SEG_INDEX_LEN;
    return free_sz > over ? free_sz - over : 0;
}

// ---- device window cache (smss_pcache.cpp) ---------------------------------------

// Window of type SMSS__CACHE_RO / _RW, len bytes from pos (moved down so it
// ends at the device end). None when memory fails or the first read is short.
smss__pcache *smss__cache_create(smss__stor_dev *s, uint32_t type, uint64_t len, uint64_t pos);
int32_t smss__cache_destroy(smss__stor_dev *s, smss__pcache *c);
// whence 0: absolute position; 1: relative to the cursor (offset wraps).
int32_t smss__cache_seek(smss__stor_dev *s, smss__pcache *c, uint64_t offset, int32_t whence);
int32_t smss__cache_reload(smss__stor_dev *s, smss__pcache *c, uint64_t pos);
uint32_t smss__cache_read(smss__stor_dev *s, smss__pcache *c, uint32_t len, void *dst);
int32_t smss__cache_write(smss__stor_dev *s, smss__pcache *c, uint32_t len, const void *src);
int32_t smss__cache_flush(smss__stor_dev *s, smss__pcache *c);

// ---- store level (smss_stor.cpp) -------------------------------------------------

int32_t smss__stor_format(smss__stor_dev *s, const smss_format_param *p);
bool smss__format_para_check(const smss_format_param *p);
int32_t smss__cluster_area_format(smss__stor_dev *s, bool erase_data);
int32_t smss__cluster_format(smss__stor_dev *s, uint32_t cid, bool erase_data);
int32_t smss__cluster_data_erase(smss__stor_dev *s, uint32_t cid, bool erase_data);
int32_t smss__boot_cluster_format(smss__stor_dev *s, uint32_t bcid);
int32_t smss__cluster_head_write(smss__stor_dev *s, uint32_t cid, uint32_t magic);
int32_t smss__cluster_meta_save(smss__stor_dev *s, uint32_t cid, const uint8_t *owner140,
                                uint8_t segment_NO, uint8_t state);
int32_t smss__stor_meta_save(smss__stor_dev *s, uint32_t bcid);
int32_t smss__cluster_index_format(smss__stor_dev *s, uint32_t bcid, uint32_t cid);
// Position of data cluster cid's index entry in boot cluster bcid.
uint64_t smss__cluster_index_pos(const smss__stor_dev *s, uint32_t bcid, uint32_t cid);
int32_t smss__cluster_index_write(smss__stor_dev *s, uint32_t bcid, uint32_t cid, const uint8_t *entry184);
// Bytes read (184 when whole), or a negative code from the window.
int32_t smss__cluster_index_read(smss__stor_dev *s, uint32_t bcid, uint32_t cid, uint8_t *entry184);
// Boot cluster 0's entry of cid in place in the window when it lies whole
// there, else read into entry184 (*n as the read's result); valid until
// the next window call.
const uint8_t *smss__cluster_index_view(smss__stor_dev *s, uint32_t cid, uint8_t *entry184, int32_t *n);
int32_t smss__stor_open(smss__stor_dev *s);
// As smss__stor_open, also reporting the store check's own result.
int32_t smss__stor_open_checked(smss__stor_dev *s, int32_t *check_ret);
int32_t smss__stor_check(smss__stor_dev *s);
int32_t smss__boot_cluster_head_read(smss__stor_dev *s, uint32_t bcid, uint8_t *stor_meta36);
typedef int32_t (*smss__cluster_visitor)(smss__stor_dev *s, void *data, smss_cluster_info *dsc);
int32_t smss__cluster_visit(smss__stor_dev *s, smss__cluster_visitor handler, void *data);
int32_t smss__stor_stat_update(smss__stor_dev *s, const smss_cluster_info *dsc);

// ---- cluster objects (smss_stor.cpp: smss__stor_*, worker create, try_close;
//      smss_cluster_obj.cpp: the rest) ---------------------------------------------

smss__user *smss__stor_cluster_alloc(smss__stor_dev *s, const smss_cluster_owner *powner, int32_t opt);
smss__user *smss__stor_cluster_open(smss__stor_dev *s, uint32_t cid, int32_t opt);
// Object of cid, taken from the list or loaded; none with err_code set.
// Release with smss__cluster_try_close.
smss__cluster *smss__stor_cluster_get(smss__stor_dev *s, uint32_t cid);
// As smss__stor_cluster_get for a walk over the clusters: one not in the
// list loads into the walk's own unlinked object (scratch, when given).
// Release with smss__stor_cluster_put.
smss__cluster *smss__stor_cluster_peek(smss__stor_dev *s, uint32_t cid, smss__cluster *scratch);
int32_t smss__stor_cluster_put(smss__stor_dev *s, smss__cluster *pwc, const smss__cluster *scratch);
int32_t smss__stor_cluster_free(smss__stor_dev *s, uint32_t cid);
int32_t smss__stor_cluster_erase(smss__stor_dev *s, uint32_t cid);
// Sets (locked non-zero) or clears SMSS_CLUSTER_FLAG_LOCKED of an allocated cluster.
int32_t smss__stor_cluster_lock(smss__stor_dev *s, uint32_t cid, int32_t locked);
int32_t smss__stor_cluster_wp_close(smss__stor_dev *s, smss__user *h);
int32_t smss__stor_close(smss__stor_dev *s);

int32_t smss__cluster_alloc(smss__stor_dev *s, smss__cluster *pwc, const smss_cluster_owner *powner);
// What allocation makes of cluster k from its index entry or meta: 1 free
// (*gen its stored generation), 0 taken by its decoded index entry, -1 not
// free for now (the entry unreadable: the meta decided).
int32_t smss__cluster_free_probe(smss__stor_dev *s, uint32_t k, uint8_t *gen);
// First cluster from 2 that allocation takes, by probing every one; N when
// none (the allocation order the free set must reproduce).
uint32_t smss__cluster_first_free_scan(smss__stor_dev *s, uint8_t *gen);

// ---- clusters that may be free (smss_free_set.cpp) -------------------------------

// Empty set for the store's clusters; false (no set) when memory fails.
bool smss__free_set_reset(smss__stor_dev *s);
void smss__free_set_release(smss__stor_dev *s);
// Every write to a cluster's index entry or meta marks it: the set only
// ever holds too many.
void smss__free_set_mark(smss__stor_dev *s, uint32_t cid);
void smss__free_set_clear(smss__stor_dev *s, uint32_t cid);
// First marked id >= from, or n when none.
uint32_t smss__free_set_next(const smss__stor_dev *s, uint32_t from);

// ---- records compared with the summary (smss_check_map.cpp) ---------------------

enum class smss__check : uint8_t { unchecked = 0, agrees = 1, disagrees = 2 };
// All unchecked; false (no map) when memory fails.
bool smss__check_map_reset(smss__stor_dev *s);
void smss__check_map_release(smss__stor_dev *s);
smss__check smss__check_map_get(const smss__stor_dev *s, uint32_t cid);
void smss__check_map_set(smss__stor_dev *s, uint32_t cid, smss__check v);

int32_t smss__cluster_load(smss__stor_dev *s, uint32_t cid, smss__cluster *pwc);
int32_t smss__cluster_info_index(smss__stor_dev *s, smss__cluster *pwc);
// Closes the object when it has no workers (unlinks and frees it).
int32_t smss__cluster_try_close(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_close(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_flush(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_wp_close(smss__stor_dev *s, smss__user *h);
// Counters of an empty cluster, writable (generation and owner untouched).
void smss__cluster_counters_empty(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_info_save(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_stat_save(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_free(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_erase(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_info_get(smss__stor_dev *s, const smss__cluster *pwc, smss_cluster_info *out);
int32_t smss__cluster_list(smss__stor_dev *s, smss_cluster_info *arr, uint32_t start_cluster,
                           uint32_t sz, uint32_t *pnum);
int32_t smss__cluster_iterate(smss__stor_dev *s, smss_cluster_handler handler, void *data);

// Recovery from the cluster's own records (smss_recover.cpp). Meta ->
// owner, state, generation (invalid: 'u', 0xFE); statistics -> counters,
// checked against the segment records while the cluster was writable;
// a broken meta is rebuilt from the statistics and segment records.
int32_t smss__cluster_meta_get(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_stat_get(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__cluster_stat_check(smss__stor_dev *s, smss__cluster *pwc);
// *pos_out: offset after the last indexed segment of the generation.
int32_t smss__cluster_seg_index_check(smss__stor_dev *s, smss__cluster *pwc, uint32_t *pos_out);
// Indexes the segments whose meta records lie from offset start on.
int32_t smss__cluster_seg_meta_check(smss__stor_dev *s, smss__cluster *pwc, uint32_t start);
int32_t smss__cluster_recover_meta_HW_exception(smss__stor_dev *s, smss__cluster *pwc);
// A sealed cluster's own records against its summary (smss_cluster_check.cpp):
// 0, or smss_err_cluster_seg_mismatch with the reason in why. Records that
// cannot be read prove nothing. owner_tail: the summary carries bytes
// 12..139 of the owner.
int32_t smss__cluster_records_check(smss__stor_dev *s, const smss__cluster *pwc, bool owner_tail, char *why,
                                    uint32_t why_len);
// Runs the records check on a cluster loaded unchecked and keeps the answer:
// disagreeing records show the cluster broken from now on (counted as an
// exception when `counted`, i.e. the store's statistics took it as busy).
// 0, or smss_err_cluster_seg_mismatch.
int32_t smss__cluster_verify(smss__stor_dev *s, smss__cluster *pwc, const char *fn, bool counted);
// First valid segment meta record of the generation into meta192.
int32_t smss__first_valid_seg_meta_get(smss__stor_dev *s, smss__cluster *pwc, uint8_t *meta192);

// Module entry (not exported): closes a writer's permit and flushes its cluster.
int32_t smss_cluster_write_permit_close(smss_dev *dev, smss_cluster_hdl *phdl);

// ---- workers (smss_worker.cpp) ---------------------------------------------------

// 'r' reader ("read"), 'w' writer ("writ"); none with err_code set. The
// object is not released here.
smss__user *smss__worker_create(smss__stor_dev *s, smss__cluster *pwc, int32_t opt);
// Closes the handle, then releases its cluster object when it was the last.
int32_t smss__worker_destroy(smss__stor_dev *s, smss__user *h);
// The handle's cluster object, or none when h is neither reader nor writer.
smss__cluster *smss__worker_cluster(smss__user *h);
// Link/unlink a handle in its cluster's circular worker list (counts only).
void smss__worker_link(smss__cluster *pwc, smss__user *h);
void smss__worker_unlink(smss__cluster *pwc, smss__user *h);

// Open/close of the handles with their accounting (writers, readers, counts).
// Writer open refuses a second writer (smss_err_too_many_writers) and
// clusters not in state 'b' (smss_err_cluster_phy_exception).
smss__cluster_writer *smss__writer_open(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__writer_close(smss__stor_dev *s, smss__cluster_writer *w);
smss__cluster_reader *smss__reader_open(smss__stor_dev *s, smss__cluster *pwc);
int32_t smss__reader_close(smss__stor_dev *s, smss__cluster_reader *r);

// ---- segment code (defined by the segment files) ---------------------------------

// Writes the writer's batch of segment index entries; 0 when there is none.
int32_t smss__cluster_seg_index_flush(smss__stor_dev *s, smss__cluster *pwc);
// Finishes the writer's pending segment (meta, index, counters); 0 when none.
int32_t smss__seg_write_complete(smss__stor_dev *s, smss__cluster_writer *w);
// Empties curr_seg_w and places it at the cluster's next free position.
void smss__writer_seg_reset(smss__stor_dev *s, smss__cluster_writer *w);
