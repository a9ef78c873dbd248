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
 * Results: 0 or a count for success, negative codes for failure; calls
 * that return a pointer return null. Every failure logs one line under
 * the tag "lib.orvex.postbus.msg_queue". */
#ifndef ORVEX_POSTBUS_H
#define ORVEX_POSTBUS_H

#include <stdint.h>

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

/* Creates or opens the list of key (null or "" for a private list). A map
 * of at least 0x10000 bytes and max_queue_counts queues is built when none
 * usable exists; an existing one is taken with its own size and queue
 * count, whatever is asked. Null on failure. */
POSTBUS_API mmq_list *mmq_list_create(const char *key, uint32_t map_size, uint32_t max_queue_counts);
/* Frees the handle; the shared map lives on. 0, or -1 for null. */
POSTBUS_API int32_t mmq_list_destroy(mmq_list *list);

/* Opens the queue of queue_id (or returns it when open). Null when no
 * record is free or on failure. */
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
 * empty. The message floats afterwards. Outputs (may be null): the size
 * asked at allocation, the queue id it was saved to, the save tick. */
POSTBUS_API void *mmq_pick(mmq_list *list, mmq_queue *queue, uint32_t timeout, uint32_t *size,
                           uint32_t *owner_queue_id, uint32_t *tick);
/* Wakes a picker waiting on queue. 0, or -1. */
POSTBUS_API int32_t mmq_pick_cancel(mmq_list *list, mmq_queue *queue);
/* The message buffer's own check. 0; -1; -2 lock; -3 damaged. */
POSTBUS_API int32_t mmq_check(mmq_list *list, const char *file, int32_t line);
/* 0; -1 null argument; -2 lock. */
POSTBUS_API int32_t mmq_query(mmq_list *list, mmq_info *info);
/* Text picture of the list ("--help", "--type", "--filter") into buf (of
 * size bytes), else the file named, else standard output. Characters
 * written; 0 when the lock could not be taken; -1 bad arguments. */
POSTBUS_API int32_t mmq_dump(mmq_list *list, int32_t argc, char **argv, char *buf, const char *file,
                             uint32_t start, uint32_t counts, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
