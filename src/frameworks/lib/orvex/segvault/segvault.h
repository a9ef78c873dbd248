/* segvault: the segment store. Time-stamped media segments kept in
 * fixed-size clusters on a raw device reached only through the caller's
 * callbacks. All memory is taken through dev_malloc/dev_free.
 *
 * Threads: calls on one store handle and its cluster handles must be
 * serialized by the caller (one thread, or the caller's own lock); the
 * store takes no locks and starts no threads. Callbacks run on the calling
 * thread, inside the entry that needs them. Different store handles (on
 * different devices) are independent.
 *
 * Ownership: the store owns its handle and every cluster handle it returns
 * (smss_destroy closes the ones still open); the caller owns every record
 * it passes in and out, which the store only reads or fills during the
 * call. Payload passed to smss_segment_write is copied before it returns.
 *
 * Time: the store never reads a clock. A segment's start and end times are
 * the caller's numbers, compared only with each other (seek, order, the
 * latest in last_update_time); the kit's recorder and tools store
 * milliseconds since 1970-01-01 UTC.
 *
 * Results: 0 or a count for success, a negative smss_err code for failure
 * (the table below; smss_err_str says each in words); calls that return a
 * handle return null with the code in smss_last_err. Every failure logs one
 * line under a tag "lib.orvex.segvault.<file>". Every entry may also fail
 * with smss_err_invalid_pointer (a null argument), smss_err_invalid_obj (a
 * handle that is not a store) and smss_err_unknow_dev_state (no valid
 * store on the device: only create, destroy, info, last_err, format,
 * cluster_info_get and the dump work then); a device callback's failure
 * comes back as smss_err_write_fail or smss_err_read_fail. */
#ifndef ORVEX_SEGVAULT_H
#define ORVEX_SEGVAULT_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define SEGVAULT_VERSION "0.1.0"

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SMSS_API __attribute__((visibility("default")))
#else
#define SMSS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes -------------------------------------------------------- */

typedef enum smss_err {
    smss_err_ok = 0,
    smss_err_fail = -1,
    smss_err_malloc_fail = -2,
    smss_err_seek_fail = -3,
    smss_err_write_fail = -4,
    smss_err_read_fail = -5,
    smss_err_illegal_oper = -6,
    smss_err_invalid_fs = -7,
    smss_err_invalid_stor_info = -8,
    smss_err_invalid_fs_type = -9,
    smss_err_invalid_seq_no = -10,
    smss_err_invalid_cluster_size = -11,
    smss_err_invalid_partion_info = -12,
    smss_err_invalid_pointer = -13,
    smss_err_invalid_dev = -14,
    smss_err_invalid_format_param = -15,
    smss_err_exceed_end = -16,
    smss_err_invalid_cluster_meta = -17,
    smss_err_cluster_id_mismatch = -18,
    smss_err_stor_full = -19,
    smss_err_invalid_obj = -20,
    smss_err_cluster_full = -21,
    smss_err_cluster_seg_mismatch = -22,
    smss_err_cluster_owner_mismatch = -23,
    smss_err_found_no_segment = -24,
    smss_err_invalid_read_param = -25,
    smss_err_create_cache_fail = -26,
    smss_err_free_fail = -27,
    smss_err_no_seg_seeked = -28,
    smss_err_cluster_is_idle = -29,
    smss_err_cluster_phy_exception = -30,
    smss_err_cluster_locked = -31,
    smss_err_cluster_busy = -32,
    smss_err_seg_index_broken = -33,
    smss_err_seg_meta_broken = -34,
    smss_err_seg_not_in_cached = -35,
    smss_err_seg_no_cache = -36,
    smss_err_invalid_seg_id = -37,
    smss_err_too_many_writers = -38,
    smss_err_invalid_cluster_handle = -39,
    smss_err_not_allow_write = -40,
    smss_err_not_allow_read = -41,
    smss_err_invalid_opt = -42,
    smss_err_invalid_cluster_id = -43,
    smss_err_invalid_ch = -44,
    smss_err_type_illegal = -45,
    smss_err_unknow_dev_state = -46,
    smss_err_invalid_seg_info = -47,
    smss_err_lack_seg_flag = -48,
    smss_err_mem_leaked = -49,
    smss_err_conflict_seg_flag_type = -50,
    smss_err_cluster_is_resved = -51,
    smss_err_cluster_head_broken = -52,
    smss_err_cluster_not_boot_cluster = -53,
    smss_err_cluster_meta_broken = -54,
    smss_err_try_format_busy_dev = -55,
    smss_err_invalid_seg_time = -56 /* a segment's times the device cannot hold */
} smss_err;

/* ---- device interface --------------------------------------------------- */

typedef struct smss_dev_ctrl smss_dev_ctrl;

/* Every callback gets the address of the store's own copy of the control
 * record (the caller's record for the one allocation smss_create makes
 * before the copy exists), so it can reach its device through dev_ctx.
 * Lengths never reach 2^32. */
typedef int32_t (*smss_dev_write_fn)(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len,
                                     const void *buf); /* 0, or a failure code */
typedef uint32_t (*smss_dev_read_fn)(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len,
                                     void *buf); /* bytes read */
typedef void *(*smss_dev_malloc_fn)(smss_dev_ctrl *ctrl, uint32_t size);
typedef void (*smss_dev_free_fn)(smss_dev_ctrl *ctrl, void *ptr);

struct smss_dev_ctrl {
    void *dev_ctx;                 /* the caller's; copied, never read */
    uint32_t seg_cache_num;        /* index entries a writer batches; 0 = none */
    uint32_t seg_index_window_num; /* index entries in a reader's window; 0 = none */
    uint32_t cluster_info_cache_num; /* cluster index sectors cached; 0 = none */
    smss_dev_write_fn dev_write;
    smss_dev_read_fn dev_read;
    smss_dev_malloc_fn dev_malloc;
    smss_dev_free_fn dev_free;
};

/* One piece of a vectored write. */
typedef struct smss_dev_piece {
    uint32_t len;
    const void *data;
} smss_dev_piece;

/* Writes the count pieces one after the other from pos as one write (the
 * total stays below 2^32): 0, or a failure code as dev_write. */
typedef int32_t (*smss_dev_writev_fn)(smss_dev_ctrl *ctrl, uint64_t pos, const smss_dev_piece *pieces,
                                      uint32_t count);

/* Store handle: the record behind it begins with this magic ("smss"). */
typedef struct smss_dev {
    char magic[4];
} smss_dev;

/* Reader or writer handle on a cluster (opaque). */
typedef struct smss_cluster_hdl smss_cluster_hdl;

/* ---- public records ----------------------------------------------------- */

typedef struct smss_stor_info {
    int32_t state;                  /* 0 = valid store, 1 = none found */
    uint32_t sector_size;
    uint32_t cluster_size;
    uint32_t total_cluster_num;     /* boot clusters included */
    uint32_t free_cluster_num;
    uint32_t exception_cluster_num; /* data clusters neither 'f' nor 'b' */
    uint64_t total_stor_size;
    uint64_t total_data_size;
    uint64_t last_update_time;
} smss_stor_info;

typedef struct smss_format_param {
    uint32_t sector_size;
    uint32_t cluster_size;
    uint64_t total_size;
    int32_t type; /* 0 = records only, 1 = also fill data areas with 0xFF */
} smss_format_param;

/* Opaque to the store; stored as bytes 0..11 and 12..139. */
typedef struct smss_cluster_owner {
    uint8_t id[12];
    uint8_t tail[128];
} smss_cluster_owner;

#define SMSS_CLUSTER_FREE 'f'
#define SMSS_CLUSTER_BUSY 'b'
#define SMSS_CLUSTER_BROKEN 'u'
#define SMSS_CLUSTER_FLAG_LOCKED 0x02u
/* In resv of a listed descriptor: the cluster's records have not yet been
 * compared with its summary (see smss_cluster_open). */
#define SMSS_CLUSTER_UNCHECKED 0x01u

typedef struct smss_cluster_info {
    smss_cluster_owner owner_info;
    uint8_t state;        /* 'f', 'b' or 'u' */
    uint8_t flags;        /* SMSS_CLUSTER_FLAG_LOCKED and caller bits */
    uint8_t write_permit; /* 1 while a writer may append */
    uint8_t resv;         /* SMSS_CLUSTER_UNCHECKED or 0 */
    uint32_t phy_id;      /* 2 .. total_cluster_num - 1 */
    uint32_t free_sz;
    uint32_t avail_sz;    /* payload a next segment could still take */
    uint64_t first_seg_time;
    uint64_t last_seg_time;
    uint32_t seg_cnt;
    uint32_t data_size;
} smss_cluster_info;

/* Handler of smss_cluster_iterate; pinfo is valid only during the call;
 * the result is not used. */
typedef int32_t (*smss_cluster_handler)(void *data, smss_cluster_info *pinfo);

/* ---- segment records ---------------------------------------------------- */

typedef struct smss_seg_refer {
    uint8_t pdata[16];
} smss_seg_refer;

typedef struct smss_seg_info {
    uint8_t flags;
    uint8_t data_type;
    uint8_t trigger;
    uint8_t trigger1;
    uint32_t data_len;
    uint32_t pos;
    uint64_t start_time;
    uint64_t end_time;
    smss_seg_refer refer;
    uint32_t sid;
} smss_seg_info;

#define SMSS_SEG_FLAG_START 0x01u
#define SMSS_SEG_FLAG_END 0x02u

typedef struct smss_seg_desc {
    uint32_t data_len;
    uint64_t start_time;
    uint64_t end_time;
    uint8_t flag;
    uint8_t data_type;
    uint8_t trigger;
    uint8_t trigger1;
    smss_seg_refer refer;
} smss_seg_desc;

/* ---- store handle ------------------------------------------------------- */

/* Returns a handle even when the device holds no valid store (check
 * smss_info_get's state and smss_last_err); none for a null ctrl or when
 * memory fails. ctrl is only read. */
SMSS_API smss_dev *smss_create(smss_dev_ctrl *ctrl);
/* Closes every handle and cluster, writes back the caches, frees the store. */
SMSS_API int32_t smss_destroy(smss_dev *dev);
/* Last error of smss_create, smss_format, smss_cluster_alloc and
 * smss_cluster_open. */
SMSS_API int32_t smss_last_err(smss_dev *dev);
/* The name of a result code ("smss_err_cluster_full") and a sentence
 * saying what it means ("the cluster cannot take the segment"), both
 * constant text. A code outside the table gives "Invalid error code" and
 * "unknown error code". */
SMSS_API const char *smss_err_name(int32_t code);
SMSS_API const char *smss_err_str(int32_t code);
SMSS_API int32_t smss_info_get(smss_dev *dev, smss_stor_info *pinfo);
/* Registers a vectored write for the store's segment writes; null (and a
 * store without this call) writes everything through dev_write. With one,
 * the pieces of a chunk go out in one call, and a whole segment of at most
 * 64 KiB goes out as one write: its meta record, a check sum of its payload
 * in the rest of the meta record's sector (sectors of 204 to 4096 bytes),
 * the payload, each padded with zero bytes to whole 512-byte blocks.
 * Recovery after a power loss or a crash keeps such a segment only when
 * its payload matches. This relies on the device writing the first 512
 * bytes of a sector whole, as disks and cards do. Readers that do not know
 * the check sum read these stores as any other. flags:
 *
 * SMSS_DEV_WHOLE_BLOCKS: the device works in whole blocks (direct I/O): a
 * segment's payload is padded with zero bytes to the end of its last
 * 512-byte block, and its meta record with zero bytes to the end of its
 * sector (at most 4096 bytes), room the format leaves unused, so the device
 * need not read any before it writes. The payload reaches the device before
 * its meta record.
 *
 * SMSS_DEV_WRITE_THROUGH: every write waits for the medium (synchronous or
 * direct I/O), so every whole segment goes out as one write as above,
 * whatever its size.
 *
 * 0, smss_err_invalid_pointer or smss_err_invalid_obj. */
#define SMSS_DEV_WHOLE_BLOCKS 0x1u
#define SMSS_DEV_WRITE_THROUGH 0x2u
/* SMSS_DEV_GATHER: write-behind. Each writer collects its consecutive whole
 * segments (each in the checked one-write form above, whatever its size)
 * in a 1 MiB buffer of its own and hands them over as one write when the
 * buffer is full, at smss_cluster_flush and smss_cluster_close, and before
 * any other device access, so the device still sees payload before the
 * records that count it. Segments written since the last flush are lost
 * if the process dies (they are not on the device yet); without the flag
 * they would be in the device's cache. Not for devices that must hold
 * every segment when its write returns (write-through). */
#define SMSS_DEV_GATHER 0x4u
SMSS_API int32_t smss_dev_writev_set(smss_dev *dev, smss_dev_writev_fn fn, uint32_t flags);
/* A hint that the store is about to read len bytes from pos: a reader's
 * first look at its cluster's index table announces the whole table (at
 * most 1 MiB), which a time seek and a walk probe all over, so the device
 * fetches it in one request instead of a window at a time. Payload is read
 * in order and left to the device's own read-ahead. The callback may do
 * nothing; it must not fail the store. Null turns the hints off. 0,
 * smss_err_invalid_pointer or smss_err_invalid_obj. */
typedef void (*smss_dev_readahead_fn)(smss_dev_ctrl *ctrl, uint64_t pos, uint64_t len);
SMSS_API int32_t smss_dev_readahead_set(smss_dev *dev, smss_dev_readahead_fn fn);
/* Formats and opens the device; refused while cluster handles are open. */
SMSS_API int32_t smss_format(smss_dev *dev, const smss_format_param *pparam);

/* ---- clusters ----------------------------------------------------------- */

/* opt: 'w' writer, 'r' reader. Returns none with the code in smss_last_err.
 * Opening a store reads only its index, so a sealed cluster's own segment
 * records are compared with its summary when the handle first opens a
 * reader or writer on it; until then listings mark it
 * SMSS_CLUSTER_UNCHECKED. A cluster whose records disagree (as when another
 * cluster's bytes were copied over it) is from then on broken ('u', counted
 * in exception_cluster_num, not listed) and refused to readers and writers
 * with smss_err_cluster_seg_mismatch; nothing is written to it until it is
 * freed or erased. */
SMSS_API smss_cluster_hdl *smss_cluster_alloc(smss_dev *dev, const smss_cluster_owner *powner,
                                              int32_t opt);
SMSS_API smss_cluster_hdl *smss_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt);
/* Closes a reader or writer and frees the handle; closing a writer seals
 * its cluster (no later writer appends to it). A handle the store did not
 * give out, or already closed, is refused with a failure code. */
SMSS_API int32_t smss_cluster_close(smss_dev *dev, smss_cluster_hdl *phdl);
/* Writes a writer's batched index entries and its cluster's summary to the
 * device, leaving the writer open (a crash then loses nothing written
 * before the flush). smss_err_invalid_cluster_handle for a handle the
 * store did not give out. */
SMSS_API int32_t smss_cluster_flush(smss_dev *dev, smss_cluster_hdl *phdl);
/* Free versus erase: both empty a data cluster (2 .. total_cluster_num - 1)
 * of its segments, commit by one index entry write (a power cut before it
 * leaves the cluster as it was, after it as done) and overwrite no payload
 * bytes (only a 4-byte end mark where the first segment record lies).
 *   smss_cluster_free gives the cluster back: state 'f', owner cleared,
 *     counted free again; the next smss_cluster_alloc may take it.
 *   smss_cluster_erase keeps its state and owner: an allocated cluster
 *     stays 'b', sealed and empty, until smss_cluster_open(cid, 'w')
 *     writes into it again. A broken cluster ('u') is whole again after either.
 * Both refuse a cluster with SMSS_CLUSTER_FLAG_LOCKED (smss_err_cluster_locked)
 * or with a reader or writer open (smss_err_cluster_busy), and an id outside
 * the data clusters (smss_err_invalid_cluster_id). */
SMSS_API int32_t smss_cluster_free(smss_dev *dev, uint32_t cid);
SMSS_API int32_t smss_cluster_erase(smss_dev *dev, uint32_t cid);
/* Sets (locked non-zero) or clears SMSS_CLUSTER_FLAG_LOCKED of an allocated
 * cluster, so that free and erase refuse it until it is unlocked: how a
 * recording is kept from being recycled. Works on a sealed cluster and on
 * one with a reader or writer open (a locked cluster stays writable; the
 * writer's segments so far are written out first, as by
 * smss_cluster_flush). The flag is committed as any change of the
 * cluster's summary: a power cut during the call leaves the cluster either
 * locked or unlocked, every segment intact, and the flag is kept across
 * close, reopen and recovery. Asking for the state the cluster is in
 * writes nothing. Other flag bits are kept. 0; smss_err_invalid_cluster_id
 * (not a data cluster), smss_err_cluster_is_idle (a free cluster),
 * smss_err_cluster_phy_exception (a broken one), or the device's failure
 * (the flag is then as it was; a later flush of the cluster writes it). */
SMSS_API int32_t smss_cluster_lock(smss_dev *dev, uint32_t cid, int32_t locked);
SMSS_API int32_t smss_cluster_info_get(smss_dev *dev, smss_cluster_hdl *phdl,
                                       smss_cluster_info *pinfo);
/* Descriptors of the busy clusters from start_cluster on, at most sz. */
SMSS_API int32_t smss_cluster_list(smss_dev *dev, uint32_t start_cluster, uint32_t sz,
                                   smss_cluster_info *cluster_desc, uint32_t *pnum);
/* Calls cluster_handler for every busy cluster. The handler may open,
 * close, free or erase clusters (the one handed to it included), but must
 * not destroy the store. */
SMSS_API int32_t smss_cluster_iterate(smss_dev *dev, smss_cluster_handler cluster_handler,
                                      void *data);

/* ==== segments and the sequence codec ===================================== */

/* Appends a chunk to the writer's cluster. pdesc->flag: SMSS_SEG_FLAG_START
 * opens a segment, SMSS_SEG_FLAG_END closes it (both: a whole segment, whose
 * bits 5..7 are kept as its flags). pdata holds pdesc->data_len bytes.
 * smss_err_cluster_full once the cluster cannot take the chunk; the cluster
 * is then sealed and the caller goes on in a new one.
 *
 * Times: the device keeps a segment's start in 48 bits and its duration in
 * 32, so a segment must start and end at or below SMSS_SEG_TIME_MAX, not end
 * before it starts, and last at most SMSS_SEG_DURATION_MAX (for a segment
 * in chunks: from its first chunk's start to the latest end of its chunks).
 * Anything else is refused with smss_err_invalid_seg_time and nothing of the
 * chunk is written. */
#define SMSS_SEG_TIME_MAX 0xFFFFFFFFFFFFull   /* 2^48 - 1 */
#define SMSS_SEG_DURATION_MAX 0xFFFFFFFFull   /* 2^32 - 1 */
SMSS_API int32_t smss_segment_write(smss_dev *dev, smss_cluster_hdl *phdl,
                                    const smss_seg_desc *pdesc, const void *pdata);

/* Accepts a segment when non-zero. */
typedef int32_t (*smss_seg_filter)(void *filter_data, const smss_seg_info *pseg);

/* Positions a reader on the first segment accepted by filter, searching from
 * segment 0 (seek) or from the one after the current segment (next). With no
 * filter and pfilter_data given, pfilter_data points at a uint64_t time and
 * the segment covering it (or its neighbour) is chosen. Every positioning
 * rewinds the reader to the segment's first payload byte. */
SMSS_API int32_t smss_segment_seek(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                                   void *pfilter_data, smss_seg_info *pseg_dsc);
SMSS_API int32_t smss_segment_next(smss_dev *dev, smss_cluster_hdl *phdl, smss_seg_filter filter,
                                   void *pfilter_data, smss_seg_info *pseg_dsc);
/* Next payload bytes of the current segment (positions on the first segment
 * when there is none); *pdata_len 0 at the segment's end. */
SMSS_API int32_t smss_segment_read(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t buf_sz,
                                   void *pdata_buf, uint32_t *pdata_len);
/* Positions on segment sid (or the next readable one after it). */
SMSS_API int32_t smss_segment_direct_seek(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid,
                                          smss_seg_info *pseg_info);
/* Positions on segment sid and reads its first bytes. */
SMSS_API int32_t smss_segment_direct_read(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t sid,
                                          uint32_t buf_size, void *data_buf, uint32_t *data_len);

/* Segment flag bits (smss_seg_info.flags and both records on the device).
 * They are only ever set; the store itself never looks at them, so seeks,
 * reads and lists return flagged segments like any other. */
#define SMSS_SEG_FLAG_RECOVERY 0x01u
#define SMSS_SEG_FLAG_DELETED 0x10u

/* Merge callback of smss_segment_list: prev is the record listed last, curr
 * the one just read; out is prev's own slot. Non-zero: curr was merged into
 * out and takes no slot of its own. */
typedef int32_t (*smss_seg_merge)(const smss_seg_info *prev, const smss_seg_info *curr,
                                  smss_seg_info *out);

/* Lists the records of the reader's cluster from start_id on into adesc
 * (room for sz records), segments still in the writer's batch included and
 * unreadable ones skipped; *pnum gets the count. Each record carries its id
 * in sid, so a full array continues from the last sid + 1. The reader's
 * current segment does not move. 0 (also with a count of 0 when start_id
 * is past the last segment or sz is 0), smss_err_found_no_segment when
 * nothing could be listed, or a check failure. */
SMSS_API int32_t smss_segment_list(smss_dev *dev, smss_cluster_hdl *phdl, uint32_t start_id,
                                   smss_seg_merge merge, uint32_t sz, smss_seg_info *adesc,
                                   uint32_t *pnum);

/* Text picture of the store's in-memory state. argv options: "--help",
 * "--type" (a list of dev, cluster, writer, reader, all or default),
 * "--filter" (only lines holding that text are written; empty: all).
 * Items (the store line, then every writer and reader) are numbered from 0;
 * those in [start, start + counts) are written (counts 0: 256), the others
 * only counted. Output goes to buf (zero-terminated), else to the file
 * named (created or truncated), else to standard output, at most size - 1
 * characters (size 0: nothing into a buffer, 0x10000 on a stream). Only
 * whole lines are written; the dump stops at the first line that does not
 * fit. Returns the characters written, or smss_err_invalid_pointer /
 * smss_err_invalid_obj for a bad handle (nothing is written, no file is
 * touched). */
SMSS_API int32_t smss_runtime_dump(smss_dev *mod, uint32_t argc, char **argv, char *buf,
                                   const char *file, uint32_t start, uint32_t counts,
                                   uint32_t size);

/* Packs count unsigned values (width code 0..3: 8, 16, 32, 64 bits, host
 * order, one every stride bytes) into base-64 text of at most size bytes.
 * 0; -1 bad argument, no memory or the first value does not fit; -2 the
 * text does not fit. A stream that runs out of room ends early: *value_count
 * says how many values the text carries. */
SMSS_API int32_t sdc_encode(const void *values, uint32_t count, uint32_t stride, int32_t width,
                            uint32_t size, char *text, uint32_t *text_len,
                            uint32_t *value_count);
/* Unpacks at most capacity values into out (width code, stride as above).
 * 0 with *value_count set (fewer than capacity at the end of the stream);
 * -1 bad argument, no memory or a cut first value; -2 not base-64 text. */
SMSS_API int32_t sdc_decode(const char *text, uint32_t text_len, uint32_t capacity, int32_t width,
                            void *out, uint32_t stride, uint32_t *value_count);

/* ==== end of segments and the sequence codec ============================== */

/* The version of the loaded library, SEGVAULT_VERSION when it matches this header. */
SMSS_API const char *smss_version(void);

#ifdef __cplusplus
}
#endif

#endif
