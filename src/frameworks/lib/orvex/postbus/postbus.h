/* postbus: the message bus between the components of an application, in
 * one process or across processes.
 *
 * The queue list is one region (named shared memory for a key, process
 * memory without one) holding up to a fixed number of queues and one
 * message buffer. A message is allocated in the list (mmq_alloc), filled
 * by its sender, saved into a queue by id (mmq_save), taken out by the
 * receiver (mmq_pick) and freed (mmq_free). A message that is allocated or
 * picked but not saved floats; every message is at every moment either in
 * one queue or floating. Queue 0 is the transfer queue: a message saved to
 * an id nobody opened lands there, its owner-queue telling the id asked.
 *
 * Trust model: every process on one key runs as the same user (the
 * regions are 0600 and owned by that user). The checks guard against bugs,
 * crashes and half-written state, not against a hostile process of the
 * same user. A process that dies holding the list lock leaves the map to
 * the next operation, which audits and repairs it first: queued messages
 * are neither lost nor delivered twice; messages floating in the dead
 * process stay allocated (mmq_query shows them).
 *
 * Ownership: a list handle is the caller's from mmq_list_create or
 * mmq_list_attach until mmq_list_destroy; the shared map lives on while
 * any process holds it. Queue records (mmq_queue) live in the map: valid
 * from mmq_open until mmq_close or the handle's end, never freed by the
 * caller. A message is the list's memory, held by one party at a time:
 * the sender's from mmq_alloc (or msg_create_pack) until mmq_save (or
 * msg_send_pack) hands it to the queue, then the picker's from mmq_pick
 * until mmq_free; a failed save leaves it with the sender. mmq_close frees
 * the messages still queued; mmq_reclaim frees those of dead holders.
 *
 * Threads: one list handle may be shared by the threads of its process:
 * every mmq_* entry but the hint mmq_queue_has_msg takes the list lock (a
 * lock between processes that also orders threads), and several threads may save and pick at once,
 * on one queue too (each message reaches one picker; mmq_pick_cancel
 * wakes a picker from another thread). mmq_list_destroy must come after
 * every other call on the handle has returned. A handle belongs to its
 * process: a child after fork creates a handle of its own. A message being
 * built (msg_* builders) and a message picked are used by one thread at a
 * time: the builders take no lock. A transaction table, its component
 * record and its trace block are driven by one thread (see below);
 * mtimer_start and mtimer_stop may be called from any thread, the timers
 * fire on the timer context's service thread and only send messages; and
 * trace_sprintf may be called from any thread.
 *
 * Results: 0 or a count for success, negative codes for failure; calls
 * that return a pointer return null. Every failure logs one line under
 * the tag "lib.orvex.postbus.msg_queue". */
#ifndef ORVEX_POSTBUS_H
#define ORVEX_POSTBUS_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define POSTBUS_VERSION "0.1.0"

#include <stdint.h>
#include "kindreg.h"

#if defined(__GNUC__)
#define POSTBUS_API __attribute__((visibility("default")))
#else
#define POSTBUS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the message header ------------------------------------------------
 *
 * Every message starts with this header; the message address is where it
 * starts. Multi-byte fields are in the sender's byte order (little-endian
 * here) and the header says so, with the sender's pointer width.
 *
 *  off len field
 *   0   1  form: bits 0-1 ver (0 binary record, 1 JSON text);
 *              bits 2-6 header size in bytes (form & 0x7c: 48..124, a
 *              multiple of 4); bit 7 big_endian (the sender is big-endian)
 *   1   1  flags: bit 4 bit64 (the sender has 64-bit pointers); bits 6
 *              and 7 must be 0 for a message that is sent; others 0
 *   2   2  zero
 *   4   4  size: the message's length in bytes, header included
 *   8   4  zero (not used by the queue list)
 *  12   4  zero when created; carried over by the JSON/binary conversions
 *  16   4  from: sender id
 *  20   4  to: receiver id (the queue id the message is saved to)
 *  24   4  from handle
 *  28   4  to handle
 *  32   8  data address, as two 32-bit words (low word first): while
 *              building the data cursor, after sending the data base the
 *              sender's in-message pointers refer to, after decoding the
 *              receiver's address of the data area. A 64-bit sender
 *              writes all 64 bits and sets bit64; a 32-bit one leaves the
 *              high word 0.
 *  40   4  magic of the message's type definition
 *  44   .  type name, NUL-terminated, zero-padded up to the header size
 *
 * The header size for a type name of n characters is (n & ~3) + 48, so a
 * zero byte always ends the name; names of 80 characters or more are
 * refused. The name's length follows from the header size h alone: h - 48
 * when byte h - 4 is 0, else h - 47 when byte h - 3 is 0, else h - 46 when
 * byte h - 2 is 0, else h - 45 (a header size below 48: an empty name).
 * The words are 4-byte aligned: a message lies 4 bytes past an 8-byte
 * boundary, so the data address is read and written as two words. */
typedef struct msg_header {
    uint8_t form;
    uint8_t flags;
    uint16_t zero;
    uint32_t size;
    uint32_t word8;
    uint32_t word12;
    uint32_t from;
    uint32_t to;
    uint32_t from_handle;
    uint32_t to_handle;
    uint32_t data_addr[2];
    uint32_t magic;
    char type[4]; /* runs on to the header size */
} msg_header;

#define MSG_HEADER_MIN 48u
#define MSG_HEADER_MAX 124u
#define MSG_TYPE_NAME_MAX 79u
#define MSG_FORM_VER_MASK 0x03u
#define MSG_FORM_SIZE_MASK 0x7cu
#define MSG_FORM_BIG_ENDIAN 0x80u
#define MSG_FLAG_BIT64 0x10u
#define MSG_FLAG_UNSENDABLE 0xc0u

/* ---- the queue list ---------------------------------------------------- */

typedef struct mmq_list mmq_list;   /* per process */
typedef struct mmq_queue mmq_queue; /* a queue record in the caller's mapping */

/* What mmq_query fills. */
typedef struct mmq_info {
    uint32_t key_length;
    const char *key; /* the handle's copy, valid while the handle lives */
    uint32_t map_size;
    uint32_t max_queue_counts;
    uint32_t counts;     /* queues open, the transfer queue included */
    uint32_t his_counts; /* queues ever opened */
    uint32_t float_msg_counts;
    uint32_t user; /* left as the caller set it */
    uint32_t alloc_fails;
    uint32_t continue_alloc_fails;
    uint32_t alloc;   /* this handle's successful allocations */
    uint32_t free;    /* messages freed through this handle */
    uint32_t realloc; /* resizes tried through this handle */
    int32_t overload; /* 1 when the buffer's used size reached the overload size */
} mmq_info;

/* Longest key: every name made from it (key + "_evt_4294967295" the
 * longest) must name a shared object. */
#define MMQ_KEY_MAX 200u
/* mmq_save flag: an unknown queue id is an error, not the transfer queue. */
#define MMQ_SAVE_NO_TRANSFER 1u

/* The smallest map_size a map of n queues is built with: 0x10000 + n * 4.8
 * bytes (65540 for one queue). Past a few hundred queues (fewer with a
 * long key) their records, some 60 bytes and the key's length each, and
 * the hash table need more: the build also wants over 256 bytes left for
 * the message buffer, and refuses the size with a line otherwise. */
#define MMQ_MIN_MAP_SIZE(n) (0x10000u + (uint32_t)(n) * 480u / 100u)
/* Creates or opens the list of key (null or "" for a private list). A map
 * of max_queue_counts queues and map_size bytes (see MMQ_MIN_MAP_SIZE) is
 * built when none exists or the one there was left by processes that all
 * died (a line says its contents are lost); an existing one is taken with
 * its own size and queue count, whatever is asked. A damaged map another
 * live process holds is never built again: the words its size and queue
 * count prove are restored, else the result is null with a line. Null on
 * failure. */
POSTBUS_API mmq_list *mmq_list_create(const char *key, uint32_t map_size, uint32_t max_queue_counts);
/* Opens the list of key as a live process holds it, for tools that look
 * at a running bus: nothing is created under the key, no map is built or
 * rebuilt and no queue is opened (a repair after a holder died, which any
 * lock taker makes, aside). Null on failure, with *result (may be null)
 * one of the codes below; 0 on success. */
#define MMQ_ATTACH_BAD_KEY (-1)   /* null, empty or too long */
#define MMQ_ATTACH_NO_LIST (-2)   /* no live process holds a list of key */
#define MMQ_ATTACH_DAMAGED (-3)   /* the map's words are not those of a list */
#define MMQ_ATTACH_LOCK (-4)      /* the list lock was not had within 1 s */
#define MMQ_ATTACH_NO_MEMORY (-5)
#define MMQ_ATTACH_DENIED (-6)    /* the list's names belong to another user */
#define MMQ_ATTACH_PLANTED (-7)   /* a name under key is a link, a directory or
                                     another kind of file a list never makes */
POSTBUS_API mmq_list *mmq_list_attach(const char *key, int32_t *result);
/* Takes back the floating messages (allocated or picked, not yet saved or
 * freed) whose holder is dead: a process killed with them, or a handle
 * destroyed with them. A message that a live process holds is never
 * touched. Creating a list, the repair after a holder died inside the lock
 * and an allocation that finds the buffer full do the same. The number of
 * messages freed (0 for a private list); -1 bad list; -2 lock. */
POSTBUS_API int32_t mmq_reclaim(mmq_list *list);
/* Frees the handle; the shared map lives on. 0, or -1 for null. */
POSTBUS_API int32_t mmq_list_destroy(mmq_list *list);

/* Opens the queue of queue_id (or returns it when open, from any process
 * of the list: ids are the application's, one component each). Null when
 * no record is free or on failure. */
POSTBUS_API mmq_queue *mmq_open(mmq_list *list, uint32_t queue_id);
/* Closes a queue and frees its messages. 0; -1 null list; -2 lock; -3 no
 * such queue, or queue 0 (the transfer queue is never closed). */
POSTBUS_API int32_t mmq_close(mmq_list *list, uint32_t queue_id);

/* A floating message of size bytes, or null. file and line name the
 * caller's source position (file may be null). */
POSTBUS_API void *mmq_alloc(mmq_list *list, uint32_t size, const char *file, int32_t line);
/* Resizes a floating message in place. 0; -1 bad argument, lock failure
 * or a message that does not float; else the buffer's own code. */
POSTBUS_API int32_t mmq_realloc(mmq_list *list, void *msg, uint32_t size);
/* Frees a floating message. 0; -1 bad argument or lock; -2 a message that
 * does not float or whose links are damaged; else the buffer's code. */
POSTBUS_API int32_t mmq_free(mmq_list *list, void *msg);
/* Saves a floating message into queue_id (or the transfer queue) and
 * wakes its picker; the sender must not touch it afterwards. 0; -1 null
 * list or message; -2 lock; -3 no queue takes it or a list is damaged. */
POSTBUS_API int32_t mmq_save(mmq_list *list, uint32_t queue_id, void *msg, uint32_t flag);
/* Takes the oldest message of queue, waiting up to timeout ms when it is
 * empty. The message floats afterwards, the caller's to free. Outputs (may
 * be null): the size asked at allocation, the queue id it was saved to,
 * the save tick. Null without a line when the queue stayed empty, another
 * picker took the message or mmq_pick_cancel woke the wait; null with a
 * line for bad arguments or a failed lock. */
POSTBUS_API void *mmq_pick(mmq_list *list, mmq_queue *queue, uint32_t timeout, uint32_t *size,
                           uint32_t *owner_queue_id, uint32_t *tick);
/* Wakes a picker waiting on queue. 0, or -1. */
POSTBUS_API int32_t mmq_pick_cancel(mmq_list *list, mmq_queue *queue);
/* 1 when queue holds a message at this moment, else 0 (also for a bad
 * argument); read without the list lock, so only a hint: a receiver
 * that batches its replies sends them once its queue runs empty. */
POSTBUS_API int32_t mmq_queue_has_msg(mmq_list *list, mmq_queue *queue);
/* The message buffer's own check, then a walk of every list and queue
 * chain (only reading). 0; -1; -2 lock; -3 damaged (its line says what). */
POSTBUS_API int32_t mmq_check(mmq_list *list, const char *file, int32_t line);
/* 0; -1 null argument; -2 lock. */
POSTBUS_API int32_t mmq_query(mmq_list *list, mmq_info *info);
/* Text picture of the list ("--help", "--type", "--filter") into buf (of
 * size bytes), else the file named, else standard output. Characters
 * written; 0 when the lock could not be taken; -1 bad arguments. */
POSTBUS_API int32_t mmq_dump(mmq_list *list, int32_t argc, char **argv, char *buf, const char *file,
                             uint32_t start, uint32_t counts, uint32_t size);

/* ---- message packs -----------------------------------------------------
 *
 * A message is one block of a list: the header above, then a data area
 * into which the sender builds a record of the message's type in place.
 * The builders append at the data cursor (header words 32-39 while
 * building), each first rounding it up to a multiple of 4; the record's
 * variable parts follow it in the same block and its pointers are this
 * process's addresses. Sending stores the data base those pointers refer
 * to (the data area, unless the caller names another), sets bit64 and
 * shrinks the block; a receiver relocates them with pack_decode.
 *
 * Room: a builder never writes the message's last byte (it stays 0 and
 * send keeps at least one free byte past the used part), nor outside the
 * data area. A builder that fails logs one line, leaves the cursor where
 * it was and the message usable.
 *
 * Strings: the caller describes a byte string with a len_str {length,
 * pointer}; inside a message a string is a 12-byte slot (pack_slot: the
 * length, then the 64-bit address of its bytes).
 *
 * Tag of the lines: "lib.orvex.postbus.msg_pack". */

struct pack_def;
struct len_str;

/* A message of size data bytes for the type def_name[0..def_name_len)
 * with def_magic: header size (def_name_len & ~3) + 48, cursor at the data
 * area. Null for a null list or name, a length or size of 0, a name of 80
 * characters or more, a total beyond 32 bits, or a failed allocation. */
POSTBUS_API void *msg_create_pack(mmq_list *list, const char *def_name, uint32_t def_name_len,
                                  uint32_t def_magic, uint32_t size, const char *file, int32_t line);
/* size bytes at the rounded cursor, which moves past them; size 0 gives
 * the cursor as it is. Null (logged "overflow") when they would reach the
 * message's last byte. msg_calloc clears them. */
POSTBUS_API void *msg_alloc(void *msg, uint32_t size);
POSTBUS_API void *msg_calloc(void *msg, uint32_t size);
/* A copy of data[0..len) in the message, or null. */
POSTBUS_API void *msg_save_data(void *msg, const void *data, uint32_t len);
/* A copy of str with its terminator, or null; *len_out (may be null) gets
 * its length without the terminator. */
POSTBUS_API char *msg_save_str(void *msg, const char *str, uint32_t *len_out);
/* Clears the slot dst, then copies src's bytes (when src is given with a
 * length and a pointer) into the message and points dst at them. 0; -1
 * null msg or dst; -2 the copy does not fit. The lenstr forms add a
 * terminating zero (not counted); lenstr2 only names itself otherwise. */
POSTBUS_API int32_t msg_save_bytes(void *msg, const struct len_str *src, void *dst);
POSTBUS_API int32_t msg_save_lenstr(void *msg, const struct len_str *src, void *dst);
POSTBUS_API int32_t msg_save_lenstr2(void *msg, const struct len_str *src, void *dst);
/* An array of src_counts 12-byte string slots saved from src: dst gets its
 * address (8 bytes), dst_counts the count (4 bytes, stored last); both
 * must lie in the data area with 8 bytes of room. 0; -1 bad arguments; -2
 * dst or dst_counts outside the data area; -3 the array does not fit; -4
 * an element does not fit. */
POSTBUS_API int32_t msg_save_lenstr_array(void *msg, void *dst, void *dst_counts,
                                          const struct len_str *src, uint32_t src_counts);
/* Copies the record src of type def (plain pointers) to dst, a place the
 * caller allocated in the data area with room for the record, its parts
 * at the cursor. 0; -1 null argument or the copy failed (nothing moved);
 * -2 dst outside the allocated data area. */
POSTBUS_API int32_t msg_save_pack(void *msg, const struct pack_def *def, void *dst, const void *src);
/* src_counts records of def from src (record size apart) saved as an
 * array: dst gets its address, dst_counts the count (stored last). 0; -1
 * bad arguments or the array or an element does not fit; -2 dst or
 * dst_counts outside the data area. */
POSTBUS_API int32_t msg_save_pack_array(void *msg, const struct pack_def *def, void *dst,
                                        void *dst_counts, const void *src, uint32_t src_counts);
/* The serial form of src (pack_serial_encode with serial_pack_flag) at the
 * cursor, described by the slot dst. 0; -1 null argument; -2 dst outside
 * the data area (12 bytes of room); -3 the encoding failed or did not fit. */
POSTBUS_API int32_t msg_save_serial_pack(void *msg, const struct pack_def *def, void *dst,
                                         const void *src, uint32_t serial_pack_flag);
/* Sets the size to the used part rounded up past one free byte and the
 * cursor back to the data area, which then reads as the data base: a
 * finished message is sent as it is (msg_send_pack keeps its size). 0; -1
 * a message whose header or cursor is damaged. */
POSTBUS_API int32_t msg_save_finish(void *msg);

/* Called by msg_send_pack just before the save. */
typedef int32_t (*msg_on_send)(void *refer, void *msg, const char *file, int32_t line);
/* Sizes the message from its cursor ((cursor - msg + 4) & ~3; a message
 * whose cursor stands at the data area, finished or converted, keeps its
 * size), stores the data base (data_base_addr, or the data area when
 * null) with bit64, from, to and their handles, zeroes the last byte,
 * shrinks the block and saves it into queue to (or the transfer queue).
 * The sender must not touch it afterwards. 0; -1 null list or message,
 * bits 6-7 of byte 1 set, or a damaged header; -2 shrink failed; -3 save
 * failed (the message still belongs to the sender). */
POSTBUS_API int32_t msg_send_pack(mmq_list *list, uint32_t from, uint32_t from_handle, uint32_t to,
                                  uint32_t to_handle, void *msg, const void *data_base_addr,
                                  msg_on_send on_send, void *refer, const char *file, int32_t line);
/* mmq_free(list, msg). */
POSTBUS_API int32_t msg_destroy_pack(mmq_list *list, void *msg);

/* Data sets: a "ds_set" message (magic MSG_DS_SET_MAGIC, header size 52)
 * of counts items. Its data area is a msg_ds_set, then the item table,
 * then the key bytes and the serial forms, each 4-aligned. keys: counts
 * strings; datas (may be null, or hold nulls): counts records of def,
 * stored in their serial form (serial_pack_flag). Receivers decode the
 * data area with pack_type_ds_set. Null on failure. */
#define MSG_DS_SET_MAGIC 0xEFF83BE3u
#define MSG_DS_SET_ITEM_MAGIC 0x5E7D17E4u
typedef struct msg_ds_set {
    uint32_t set_flag;
    uint32_t counts;    /* items */
    uint8_t items[8];   /* address of the item table, 64 bits, unaligned */
} msg_ds_set;
typedef struct msg_ds_item {
    uint32_t dps_flag;
    uint32_t key_len;
    uint8_t key[8];     /* address of the key bytes (no terminator) */
    uint32_t data_len;  /* 0 and a null address: no data */
    uint8_t data[8];    /* address of the serial form */
} msg_ds_item;
POSTBUS_API extern const struct pack_def pack_type_ds_set;
POSTBUS_API extern const struct pack_def pack_type_ds_set_item;
POSTBUS_API void *msg_create_serial_pack_ds_set(mmq_list *list, const struct pack_def *def, uint32_t counts,
                                                const struct len_str *keys, const void *const *datas,
                                                uint32_t set_flag, uint32_t dps_flag,
                                                uint32_t serial_pack_flag);

/* Conversions between a message of JSON text (ver 1) and one of a binary
 * record (ver 0) of type def, both messages of list; the given message is
 * left (a binary one decoded in place, its data base then its data area).
 * The new message carries from, to, their handles and word 12, and is
 * finished: it is sent as it is. Null on failure. */
POSTBUS_API void *msg_create_bin_pack_by_json_pack(mmq_list *list, const struct pack_def *def, void *msg);
POSTBUS_API void *msg_create_json_pack_by_bin_pack(mmq_list *list, const struct pack_def *def, void *msg);

/* The version of the loaded library, POSTBUS_VERSION when it matches this header. */
POSTBUS_API const char *postbus_version(void);

/* ---- transactions and dispatch ------------------------------------------ */

/* One component's transaction table: its live objects, their time-out list
 * and the class control blocks. One thread drives a table (trans_dispatch,
 * trans_on_tick) and runs its handlers; it takes no lock. */
typedef struct trans_table trans_table;

/* A length-string the component record points at (not owned). */
typedef struct trans_lstr {
    uint32_t len;
    const char *text;
} trans_lstr;

/* The component record: owned by the application, first argument of
 * trans_dispatch. id is its own queue's id (0 serves the transfer queue). */
typedef struct trans_component {
    char tag[4];
    const char *name;
    uint32_t id;
    mmq_list *list;
    mmq_queue *queue;           /* from mmq_open */
    trans_table *tbl;
    struct trace_cb *trace;     /* its trace settings (trace_cb_create), or null */
    trans_lstr activity;        /* "$mmq_pick$", "$on_transfer$" or the handler's class */
    trans_lstr type_name;       /* of the message being handled */
    uint8_t data8[8];           /* its first 8 data bytes */
    struct timer_ex_ctx *timer_ctx; /* the component's timer context (mtimer_start) */
} trans_component;

/* Per class statistics and settings; trans_get_class_cb reaches one. */
typedef struct trans_class_cb {
    trans_table *tbl;
    const struct kindreg *cls;
    uint32_t timeout_ms;
    uint32_t reserved;
    uint32_t trace_countdown;
    uint32_t released;
    uint32_t released_nonzero;
    uint32_t live;
    uint32_t held_msgs;         /* still held by objects when released (sum) */
    double avg_life;            /* ticks */
    double window_avg;
    uint64_t window_sum;
    uint32_t window_count;
} trans_class_cb;

#define TRANS_TAG 0x6e617274u  /* "tran" as bytes */
#define TRANS_OBJ_FLAG_TRACE 4u
#define TRANS_OBJ_FLAG_COUNTDOWN 8u
#define TRANS_KEEP 5           /* on_destroy at time-out: keep the object */

/* The object header. An application's struct <class>_trans starts with
 * it; the class's user data follows (kindreg's user_data_size). */
struct trans_obj {
    uint32_t tag;               /* TRANS_TAG alive, 0 once destruction began */
    trans_class_cb *clscb;
    struct trans_obj *hash_link;
    struct trans_obj *next;     /* time-out list */
    struct trans_obj *prev;
    trans_component *comp;
    int32_t reason;             /* destroy reason; -1 table destroyed, -2 time-out */
    void *trace;
    uint32_t flags;
    uint32_t handle;
    uint32_t peer_id;
    uint32_t peer_handle;
    uint32_t create_tick;
    uint32_t last_tick;
    uint32_t deadline;
    uint32_t delivered;
    uint32_t destroy_calls;
    uint32_t reserved;
    uint32_t held;
    void **holding;             /* one slot per class event */
    uint32_t additional_count;
    void **additional;          /* grows by 16 */
    void *msg;                  /* current message */
    const struct pack_def *def;
    uint32_t save_tick;
};

/* Handlers get the object; on_transfer the component and the message
 * pointer's address (clearing it takes the message over). */
typedef kindreg_on_event trans_handler;
typedef int (*trans_on_transfer_fn)(trans_component *comp, void **msg);

/* An empty table, the caller's until trans_destroy_table; null when memory
 * fails. */
POSTBUS_API trans_table *trans_create_table(void);
/* Destroys every object (reason -1, on_destroy called), stops the timers
 * started for the table's component (mtimer_stop_comp below), frees the
 * table; the messages its objects held are freed. 0 (also for null). */
POSTBUS_API int32_t trans_destroy_table(trans_table *tbl);
/* Binds the registry and builds the control blocks; before the first
 * dispatch, and not again while objects live. 0 or -1. */
POSTBUS_API int32_t trans_bind_classes(trans_table *tbl, const struct kindreg_table *classes);
/* The handler of messages picked from the transfer queue (null: none).
 * 0. */
POSTBUS_API int32_t trans_set_on_transfer(trans_table *tbl, trans_on_transfer_fn cb);
/* "mmq.demage.check.full" with "on" or anything else: mmq_check of the list
 * before each handler runs (the first damage found is logged and turns it
 * off). 0; -1 null argument; -2 unknown method. */
POSTBUS_API int32_t trans_ctl_table(trans_table *tbl, const char *method, const char *params);
/* The control block of cls in tbl, or null (unbound, or cls registered
 * after binding). */
POSTBUS_API trans_class_cb *trans_get_class_cb(trans_table *tbl, const struct kindreg *cls);
/* Type 1: time-out ms (at most 1800000, 0 unchanged); 2: trace countdown.
 * 0; -1 null block or unknown type. */
POSTBUS_API int32_t trans_ctl_class(trans_class_cb *clscb, int32_t type, uint32_t value);
/* Type 1: deadline = now + min(value, 1800000) when value is not 0. 0; -1
 * an object that is not alive or an unknown type. */
POSTBUS_API int32_t trans_ctl_obj(struct trans_obj *obj, int32_t type, uint32_t value);
/* Handles one message of comp's queue: 0 nothing handled, the handler's
 * result, or -1 bad argument, -2 bad header, -3 no object or handler, -4
 * type or decode failure, -5 no memory. */
POSTBUS_API int32_t trans_dispatch(trans_component *comp, trans_table *tbl, uint32_t timeout);
/* Frees a message the object holds (one its handler kept); a message it
 * does not hold is left alone. 0; -1 null or dead object, null message. */
POSTBUS_API int32_t trans_release_msg(struct trans_obj *obj, void *msg);
/* Calls on_destroy with reason, frees the object and the messages it
 * holds; the pointer is dead afterwards. 0; -1 an object that is not
 * alive (destroyed already, or being destroyed). */
POSTBUS_API int32_t trans_destroy_obj(struct trans_obj *obj, int32_t reason);
/* Sets the table's tick and expires at most one object whose deadline is
 * due at tick (on_destroy with reason -2; TRANS_KEEP from it keeps the
 * object for another time-out). 0, or the result of that on_destroy. */
POSTBUS_API int32_t trans_on_tick(trans_table *tbl, uint32_t tick);

/* ---- timers as messages ------------------------------------------------- */

/* When a timer fires, an "mtimer_time_out" message (magic
 * MTIMER_TIME_OUT_MAGIC, data: para1 then para2) is sent to comp's own
 * queue, addressed to the object handle. Receivers register the def. */
#define MTIMER_TIME_OUT_MAGIC 0x1F0CEDu
typedef struct mtimer_time_out {
    uint32_t para1;
    uint32_t para2;
} mtimer_time_out;
POSTBUS_API extern const struct pack_def pack_type_mtimer_time_out;
typedef struct mtimer mtimer;
/* mode is given to timer_ex_start (TIMER_EX_ONCE: freed after it fired).
 * The list, the component's id and its timer context are taken now; the
 * component record is not read again. Null on failure (no timer context,
 * no memory, refused by the service).
 *
 * The result names the timer; it is not an address to read. A name is
 * never given twice in the process, so a stop with the name of a timer
 * that fired or was stopped, which may race a fire, never matches a newer
 * timer. */
POSTBUS_API mtimer *mtimer_start(trans_component *comp, uint32_t ms, int32_t mode, uint32_t handle,
                                 uint32_t para1, uint32_t para2);
/* Stops and frees a live timer, waiting for its callback if it runs. A
 * fired one-shot, a stopped, dropped or foreign name is only reported
 * ("invalid timer"). Always 0. */
POSTBUS_API int32_t mtimer_stop(mtimer *timer);
/* Stops and frees every live timer of comp, waiting for a callback of one
 * that is running: none sends afterwards. The count stopped.
 *
 * Tearing a component down, once its thread no longer dispatches, this
 * order is recommended (it does each thing once and loses nothing):
 *   trans_destroy_table(comp->tbl): destroys the objects, then stops the
 *       timers started while comp->tbl was that table, as this does;
 *   mtimer_stop_comp(comp): for timers started without the table set;
 *   mmq_close, timer_ex_ctx_destroy(comp->timer_ctx), then its journal,
 *       trace_cb_destroy(comp->trace) (objects' logs go out with the
 *       table's destruction), and mmq_list_destroy.
 * Every other order is memory-safe too: a timer context destroyed first
 * drops the records of the timers started on it (their names are then
 * unknown); mmq_list_destroy stops the timers that send into the handle;
 * a table destroyed after its list gives its held messages back to no one
 * (the map went with the handle), and after its trace block, or the
 * block's list, sends no object's log. */
POSTBUS_API uint32_t mtimer_stop_comp(trans_component *comp);

/* ---- trace --------------------------------------------------------------
 *
 * A component records errors, information texts and the messages of its
 * transactions as "trace_pack" records: printed locally (print flag), sent
 * to a collector component as "trace_trap" messages (trap destination), or
 * both. For a traced transaction the bus also keeps a log (who sent it
 * requests, messages received and sent, how it ended) and sends it as a
 * "trace_trans_log" message to the log destination when it ends, if at
 * least one trap was sent for it.
 *
 * Both travel as "ds_set" data sets (msg_create_serial_pack_ds_set) of one
 * item: the key is 12 bytes, three int32 (local component id, local
 * handle, remote component id); the data is the serial form, with the
 * def's name (PACK_SERIAL_NAME), of a "trace_trap" record holding one
 * "trace_pack", or of a "trace_trans_log" record. A collector decodes the
 * data area with pack_type_ds_set (pack_decode), then each item's data with
 * pack_serial_decode and pack_type_trace_trap or pack_type_trace_trans_log
 * (the serial form's magic tells which). Traps are sent from (l_cid,
 * l_handle) to (trap_to, 0), logs from (comp id, object handle) to
 * (log_to, 0).
 *
 * Tracing is enabled by giving the component record a control block
 * (comp->trace = trace_cb_create(...)). Its current flags are OR-ed into
 * every message's trace bits; non-zero bits start a log for each new
 * transaction; TRACE_FLAG_MSG also traps every message of the transaction
 * and the dispatch failures. countdown > 0 with other flags traces the next
 * countdown transactions with those flags, then the defaults come back.
 *
 * The environment variable "trace_blacklist": message types whose names it
 * contains are not traced.
 *
 * Tag of the lines: "lib.orvex.postbus.msg_trace". */

#define TRACE_TYPE_ERR 1
#define TRACE_TYPE_INFO 2
#define TRACE_TYPE_MSG 4
#define TRACE_FLAG_MSG 4u /* = TRANS_OBJ_FLAG_TRACE */

#define TRACE_PACK_MAGIC 0x7565E74Bu
#define TRACE_TRAP_MAGIC 0x994C6A30u
#define TRACE_REQUEST_MAGIC 0x001F0CEDu
#define TRACE_TRANS_LOG_MAGIC 0x3B1C3777u
#define TRACE_TRAP_MAX 200u      /* trace_pack records in one trap */
#define TRACE_REQUEST_MAX 100u   /* requests listed in one log */
#define TRACE_SPRINTF_RING 100u  /* buffers of trace_sprintf */
#define TRACE_SPRINTF_SIZE 512u

struct pack_def_list;

/* The control block (one per component, used by its dispatch thread). */
typedef struct trace_cb {
    char *name;                 /* copy of the component name */
    mmq_list *list;             /* where trace messages are sent */
    uint32_t trap_to;           /* component id of the trap collector, 0 none */
    uint32_t log_to;            /* component id of the log collector, 0 none */
    uint32_t default_flags;
    uint32_t print;             /* not 0: print records locally */
    uint32_t reserved;
    uint32_t countdown;         /* traced transactions left with flags */
    uint32_t flags;             /* current flags (the defaults at start) */
    uint32_t traps;             /* trap messages sent */
    const struct pack_def_list *defs;
    const struct pack_def *trap_def;
    const struct pack_def *log_def;
} trace_cb;

/* The records as they travel (4-aligned: read dates and slots with memcpy
 * or the pack_slot helpers). type is "Err", "Info" or "Msg", zero-padded. */
#pragma pack(push, 4)
typedef struct trace_pack_rec {
    uint32_t type;
    pack_slot comp_name;        /* lenstr */
    pack_slot file;             /* lenstr: the part after the last / or \ */
    uint32_t line;
    uint64_t time;              /* date */
    uint32_t time_us;
    int32_t l_cid;
    int32_t l_handle;
    int32_t r_cid;
    int32_t r_handle;
    pack_slot content;          /* bytes: the text, or the whole message */
} trace_pack_rec;

typedef struct trace_trap_rec {
    pack_slot trace_pack;       /* 1 to 200 trace_pack_rec */
} trace_trap_rec;

typedef struct trace_request_rec {
    int32_t comp_id;
    int32_t trans_handle;
} trace_request_rec;

typedef struct trace_trans_log_rec {
    pack_slot comp_name;
    int32_t comp_id;
    pack_slot trans_name;       /* the class name */
    int32_t trans_handle;
    int32_t reply_comp_id;      /* the peer that opened it */
    int32_t reply_trans_handle;
    pack_slot req_trans;        /* 0 to 100 trace_request_rec */
    pack_slot end_reason;       /* "ok", "timeout", "sys_destroy" or the reason in decimal */
    uint64_t start_time;        /* date */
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

/* The trace definition list (the basic types and the four records). */
POSTBUS_API extern const struct pack_def_list trace_def_list;
POSTBUS_API extern const struct pack_def pack_type_trace_pack;
POSTBUS_API extern const struct pack_def pack_type_trace_trap;
POSTBUS_API extern const struct pack_def pack_type_trace_request; /* no name */
POSTBUS_API extern const struct pack_def pack_type_trace_trans_log;

/* A control block (current flags = flags), or null. name is copied. */
POSTBUS_API trace_cb *trace_cb_create(const char *name, mmq_list *list, uint32_t trap_to, uint32_t log_to,
                                      uint32_t flags, uint32_t print);
/* Frees the block (null ignored). 0. */
POSTBUS_API int32_t trace_cb_destroy(trace_cb *cb);
/* One record: type TRACE_TYPE_ERR or _INFO with a text (content, NUL-
 * terminated), or TRACE_TYPE_MSG with a message (content, its size field
 * long). file (may be null) is recorded after its last / or \. counter
 * (may be null) is incremented for each trap sent. 0 (also when the block
 * is null or has neither a trap destination nor the print flag); -1 bad
 * type; -2 the trap could not be built or sent. */
POSTBUS_API int32_t trace(trace_cb *cb, int32_t type, const void *content, const char *file, int32_t line,
                          uint32_t l_cid, uint32_t l_handle, uint32_t r_cid, uint32_t r_handle,
                          uint32_t *counter);
/* printf into one of 100 rotating 512-byte buffers (cut at 511
 * characters); a text stays valid for the next 99 calls of the process,
 * whichever threads make them. */
POSTBUS_API const char *trace_sprintf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Starts the log of a transaction object (the dispatcher does, for new
 * objects with trace flags); counts the component's countdown down. 0, -1. */
POSTBUS_API int32_t trans_trace_start(struct trans_obj *obj);
/* Records a message of a traced object: one addressed to it (to its
 * component with its handle, or handle 0: the message that opened it)
 * counts as received and, from another than its peer, is listed as a
 * request (the first TRACE_REQUEST_MAX; later ones only counted); any other
 * counts as sent. Then traps it. Call it for a message the object sends
 * before msg_send_pack.
 * The result of trace, or -1 (no log, null message, list growth failed). */
POSTBUS_API int32_t trans_trace_msg(struct trans_obj *obj, const void *msg, const char *file, int32_t line);
/* Ends the log: sends "trace_trans_log" when the block has a log
 * destination and a trap was sent, frees it. 0. */
POSTBUS_API int32_t trans_trace_stop(struct trans_obj *obj);

#ifdef __cplusplus
}
#endif

#endif
