/* basekit: the kit's core services (logging, time, CRC-32, base-64 text,
 * option words, length-counted strings, record schemas with JSON).
 *
 * Ownership: buffers and records passed in are the caller's and only used
 * during the call, except where a section says a pointer is kept (a
 * level's address, a hash table's elements, a map under a named object).
 * What a create or init returns is the caller's until its destroy or
 * uninit; a len_str owns its copy until len_str_clear.
 *
 * Threads: logging, the time and CRC-32 functions, base-64, option words
 * and the record schemas' functions keep no state of their own and may be
 * called from any thread at once (mtime2s without a buffer writes a
 * per-thread one). Objects take no lock unless their section says so: a
 * hash table, a block allocator region or a record being built is used by
 * one thread at a time, the caller's lock serializing it otherwise. Named
 * locks and events are for use across threads and processes; the save
 * journal is safe from any thread; a timer's callback runs on its
 * context's service thread.
 *
 * Results: 0 or a count for success, negative codes for failure (each
 * section lists its own); calls that return a pointer return null. */
#ifndef ORVEX_BASEKIT_H
#define ORVEX_BASEKIT_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define BASEKIT_VERSION "0.1.0"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__GNUC__)
#define BASEKIT_API __attribute__((visibility("default")))
#define BASEKIT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define BASEKIT_API
#define BASEKIT_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- logging ---------------------------------------------------------- */

/* Levels: a file prints its error lines at level 1 and above, warnings at
 * 2, notes at 3, everything (the default, 6) up to 6. The environment
 * variable BASEKIT_LOG_LEVEL sets every tag's level by name or number:
 * off (0, nothing), error (1), warn (2), info (3), debug (6); any other
 * value is ignored with a note on standard error. Lines go to standard
 * error unless a sink is set: standard output is the host's. */

/* Registers a source file's tag and the address of its level (starts at 6),
 * which is kept for the life of the process (a file's static). Idempotent
 * per tag; may change *level when a level was configured for
 * the tag (printf_ex_set_level or the environment, see below). Thread-safe.
 * Returns 0, or -1 for a null argument. */
BASEKIT_API int32_t printf_ex_init(const char *tag, int32_t *level);

/* The value of a registered level. Another thread's printf_ex_init or
 * printf_ex_set_level may change it at any time, so it is read through
 * this (an atomic load) rather than directly. */
static inline int32_t printf_ex_level(const int32_t *level) {
#if defined(__GNUC__)
    return __atomic_load_n(level, __ATOMIC_RELAXED);
#else
    return *level;
#endif
}

/* Prints one formatted line (no newline is added) to standard error or
 * to the sink. Returns the number of bytes of the line. */
BASEKIT_API int32_t printf_ex(const char *format, ...) BASEKIT_PRINTF(1, 2);

/* Sets the level of every registered tag starting with prefix (and of
 * tags registered later). "" matches all. The environment variable
 * BASEKIT_LOG_LEVEL, read at the first registration, does the same for all. */
BASEKIT_API void printf_ex_set_level(const char *prefix, int32_t level);

/* Routes printed lines to fn instead of standard error (null restores it).
 * fn is called under the logging lock with one whole line. */
typedef void (*printf_ex_sink_fn)(void *ctx, const char *line, size_t len);
BASEKIT_API void printf_ex_set_sink(printf_ex_sink_fn fn, void *ctx);

/* ---- time ------------------------------------------------------------- */

/* Text of a time, "YYYY-MM-DD hh:mm:ss.mmm" local time. time_ms: milliseconds
 * since the epoch, or null for now. buf: at least 32 bytes, or null for a
 * per-thread buffer. */
BASEKIT_API const char *mtime2s(const uint64_t *time_ms, char *buf);
/* Monotonic millisecond tick; wraps after 49.7 days. */
BASEKIT_API uint32_t mtime_tick(void);
/* Monotonic microseconds. */
BASEKIT_API uint64_t mtime_us(void);

/* ---- CRC-32 ----------------------------------------------------------- */

/* CRC-32 (IEEE 802.3, as zlib). Passing a result as seed continues it:
 * mcrc_32(mcrc_32(0, a, n), b, m) is the CRC of a and b joined. */
BASEKIT_API uint32_t mcrc_32(uint32_t seed, const void *data, uint32_t length);

/* ---- base-64 text ----------------------------------------------------- */

/* type 1: the base-64 alphabet of RFC 4648 with '=' padding.
 * Encode: writes the text (and a NUL when room is left) into text;
 * returns its length, or -1 for a bad argument, -2 when capacity is short.
 * flags: reserved, 0. */
BASEKIT_API int32_t basex_encode(const uint8_t *bytes, uint32_t count, char *text,
                                 uint32_t capacity, int32_t flags, int32_t type);
/* Decode: returns the number of bytes written, -1 for a bad argument or
 * text, -2 when capacity is short. */
BASEKIT_API int32_t basex_decode(const char *text, uint32_t length, uint8_t *bytes,
                                 uint32_t capacity, int32_t type);

/* ---- option words ----------------------------------------------------- */

/* How often option occurs in argv[0..argc). */
BASEKIT_API int32_t margs_get_counts(int32_t argc, char **argv, const char *option);
/* The text after the first occurrence of option ("--type x" or
 * "--type=x"), or null. */
BASEKIT_API const char *margs_get_opt(int32_t argc, char **argv, const char *option);

/* ---- length-counted strings ------------------------------------------- */

typedef struct len_str {
    uint32_t len;
    char *data; /* NUL-terminated copy, or null */
} len_str;

/* Copies length bytes of text into str (freeing what it held). 0, or -1. */
BASEKIT_API int32_t len_str_dup(len_str *str, uint32_t length, const char *text);
BASEKIT_API void len_str_clear(len_str *str);

/* ---- hash tables ------------------------------------------------------ */

/* An intrusive chained hash table. Elements are the caller's records: each
 * holds its chain link (a pointer to the next element of its bucket, or
 * null) at link_offset and its key at key_offset. The table never
 * allocates, copies or frees elements.
 *
 * The layout below is part of the interface: the C text that kindreg
 * exports initialises it field by field, and mhash_get reads such constant
 * tables (flags 0) without writing them. Constant-table initialiser:
 *   { {'h','a','s','h',' ',' ',' ',' '}, (struct mhash_table_head *)&T.head_inner,
 *     (void **)&T_buckets[0], 0, get_value, compare, NULL, NULL,
 *     { {'h','s','h','d',' ',' ',' ',' '}, 0, key_offset, link_offset,
 *       bucket_count, count } }
 * where T_buckets[i] is the first element of bucket i, chained through
 * the links, and every element sits in bucket
 * get_value(key) % bucket_count (for a built-in integer key: the
 * key % bucket_count). */

/* Hash of a key; key is the address of the key inside an element (element
 * + key_offset) or the key given to mhash_get. For a constant table the
 * values must not depend on the process. */
typedef uint32_t (*mhash_get_value)(const void *key);
/* 0 when the two keys are equal (a: inside an element, b: the key looked
 * up or added), any other value when not. */
typedef int32_t (*mhash_compare)(const void *a, const void *b);
/* Called by mhash_uninit for each element still in the table. */
typedef void (*mhash_visit)(void *element, void *ctx);

struct mhash_table_head {
    char tag[8];                /* "hshd    " */
    unsigned long key_size;     /* built-in key: 0 or 4 a uint32_t, 8 a uint64_t */
    unsigned long key_offset;   /* byte offset of the key in an element */
    unsigned long link_offset;  /* byte offset of the chain link (a pointer) */
    unsigned long bucket_count; /* at least 1 */
    unsigned long count;        /* elements in the table; bounds every chain walk */
};

struct mhash_table {
    char tag[8];                     /* "hash    " */
    struct mhash_table_head *head;   /* &head_inner */
    void **buckets;                  /* bucket_count chain starts */
    uint32_t flags;                  /* mhash_init's bits; 0: a constant table, read only */
    mhash_get_value get_value;       /* both null: a built-in integer key */
    mhash_compare compare;
    mhash_visit on_uninit;           /* or null */
    void *uninit_ctx;
    struct mhash_table_head head_inner;
};

/* Makes table an empty run-time table.
 *   buckets:      caller-owned array of bucket_count pointers (cleared
 *                 here, left to the caller by mhash_uninit), or null to have
 *                 the table allocate and free its own;
 *   key_size:     with null callbacks, 0 or 4 for a uint32_t key, 8 for a
 *                 uint64_t key (read unaligned); ignored with callbacks;
 *   bucket_count: at least 1; a prime spreads sequential keys well;
 *   get_value, compare: the key callbacks, both given or both null;
 *   link_offset:  where each element holds its chain link (a void *);
 *   key_offset:   where each element holds its key;
 *   on_uninit, uninit_ctx: optional, see mhash_uninit.
 * For example mhash_init(&t, 0, 0, 1023, 0, 0, 8, 36, 0, 0) keys elements
 * by the uint32_t at byte 36 and links them through the pointer at byte 8.
 * Returns 0, -1 for a bad argument, -2 when the buckets cannot be
 * allocated. */
BASEKIT_API int32_t mhash_init(struct mhash_table *table, void **buckets, uint32_t key_size,
                               uint32_t bucket_count, mhash_get_value get_value,
                               mhash_compare compare, uint32_t link_offset,
                               uint32_t key_offset, mhash_visit on_uninit, void *uninit_ctx);
/* Adds element. 0, -1 for a bad argument or a constant or damaged table,
 * -2 when an element with an equal key is present (nothing changes). */
BASEKIT_API int32_t mhash_add(struct mhash_table *table, void *element);
/* The element whose key equals key (same form as the key inside an
 * element: for a built-in key, the address of the integer), or null.
 * Only reads the table. */
BASEKIT_API void *mhash_get(const struct mhash_table *table, const void *key);
/* Removes element (the element itself, found by its key). 0, -1 for a bad
 * argument or a constant or damaged table, -2 when it is not in the table. */
BASEKIT_API int32_t mhash_del(struct mhash_table *table, void *element);
/* Empties the table, calling on_uninit (when set) for every element still
 * in it (the element is already unlinked and may be freed), frees buckets
 * the table allocated and clears the tags. 0, or -1 for a bad argument or
 * a constant table. */
BASEKIT_API int32_t mhash_uninit(struct mhash_table *table);

/* Key callbacks for a len_str key: the FNV-1a hash of its bytes (a fixed
 * function, so constant tables stay valid), and 0 when both lengths and
 * all bytes are equal, else -1. */
BASEKIT_API uint32_t hash_get_value_by_len_string(const void *key);
BASEKIT_API int32_t hash_compare_by_len_string(const void *a, const void *b);
/* Initialiser of a constant len_str from a string literal. */
#define len_str_def_const(text) { (uint32_t)(sizeof(text) - 1), (char *)(text) }
/* ---- named objects ---------------------------------------------------- */

/* Locks, events and shared regions that every process naming the same key
 * reaches as one object, whichever of the kit's libraries (this one or
 * sysglue) it names it through. A map (obj_map) is a small caller-owned
 * record, possibly in shared memory, with the layout
 *   0: tag "lock" / "evnt", 4: size (u32), 8: ref_counts (i32), 12: key, NUL-terminated,
 * in host byte order; its size for a key of n characters is (n & ~3) + 16.
 * A null or empty name makes an object private to its handle. Keys hold no
 * '/' and at most 240 characters. Every failure logs one line. */
typedef struct mlock_obj mlock_obj;   /* per-process handle; first 4 bytes "lock" */
typedef struct mevent_obj mevent_obj; /* per-process handle; first 4 bytes "evnt" */
#define BASEKIT_WAIT_FOREVER 0xFFFFFFFFu

/* Bytes of a map for a key of that length. */
BASEKIT_API uint32_t mlock_sizeof_obj_map(uint32_t key_length);
/* map: a map to share (set up when it holds another object, joined when it
 * holds this one), or null for one of the handle's own. Null on failure. */
BASEKIT_API mlock_obj *mlock_create(void *map, const char *name);
/* Recursive, robust. 0 taken; 1 taken from a holder that died holding it
 * (warning logged: what it guards may be half-written); -2 time-out;
 * -1 failure. ms BASEKIT_WAIT_FOREVER waits without limit. */
BASEKIT_API int32_t mlock_wait(mlock_obj *lock, uint32_t ms);
/* 0, or -1 when this thread does not hold it or the handle is bad. */
BASEKIT_API int32_t mlock_release(mlock_obj *lock);
/* 0, or -1 for a null or bad handle. A lock this thread still holds is
 * released when the process's last handle on it goes. */
BASEKIT_API int32_t mlock_destroy(mlock_obj *lock);
/* Removes the name of a lock (of an event) that no live process uses, as
 * one whose last user was killed leaves it: 1 removed, 0 absent or in
 * use, -1 failure (with a line). */
BASEKIT_API int32_t mlock_remove_unused(const char *name);

BASEKIT_API uint32_t mevent_sizeof_obj_map(uint32_t key_length);
/* Auto-reset: one wait consumes one set. Starts unsignalled. */
BASEKIT_API mevent_obj *mevent_create(void *map, const char *name);
/* 0 signalled; -2 time-out (not logged: it is how a poll ends); -1 failure. */
BASEKIT_API int32_t mevent_wait(mevent_obj *event, uint32_t ms);
BASEKIT_API int32_t mevent_set(mevent_obj *event);
BASEKIT_API int32_t mevent_destroy(mevent_obj *event);
BASEKIT_API int32_t mevent_remove_unused(const char *name);
/* Every unused event named stem followed by a decimal number (the events
 * of a set of queues): how many were removed, or -1 (with a line). */
BASEKIT_API int32_t mevent_remove_unused_numbered(const char *stem);

/* Maps the named region, creating it zero-filled with size bytes when no
 * live process maps it (a region left by dead processes is made afresh).
 * An existing region is mapped at its real size whatever size is asked;
 * size 0 only opens an existing one. *created (may be null) gets 1 when
 * the region was made, 2 when it was made again over one that processes
 * which all died had left (their contents are gone), 0 when opened.
 * Null name: a private region. Null on failure. */
BASEKIT_API void *shm_create(const char *name, uint32_t size, int32_t *created);
/* Unmaps a region shm_create returned; the name goes with the process's
 * (and every other process's) last mapping. 0, or -1. */
BASEKIT_API int32_t shm_destroy(void *base);
/* Mapped size of a region shm_create returned, 0 if unknown. */
BASEKIT_API uint64_t shm_size(const void *base);
/* Slot marks of a named region: a mark on slot held by this mapping until
 * it is unmapped or its process ends, however it ends. hold: 0 taken, 1
 * another mapping holds it, -1 failure (a private or unknown region).
 * held: 1 another mapping holds it, 0 not (this mapping's own mark
 * included), -1 failure. No lines: callers probe with them. */
BASEKIT_API int32_t shm_hold_slot(const void *base, uint32_t slot);
BASEKIT_API int32_t shm_slot_held(const void *base, uint32_t slot);
/* Whether a live process maps the named region, looked at without mapping
 * it (nothing changes): 1 yes, 0 no (its users died), -2 no such name, -1
 * failure. No line: callers probe with it. */
BASEKIT_API int32_t shm_in_use(const char *name);
/* Removes the name of a region no live process maps: 1 removed, 0 absent
 * or in use, -1 failure (with a line). */
BASEKIT_API int32_t shm_remove_unused(const char *name);

/* ---- record schemas --------------------------------------------------- */

/* A def describes a record type: its name, magic, kind, size and fields.
 * Defs and def lists are constant data declared with the macros below; they
 * never leave the process, so their layouts are the natural ones and the
 * checks compare them with the sizes the caller was built with.
 *
 * Message records are what travels between processes (through the bus's
 * shared memory, or copied as bytes). Their layout is fixed:
 * - every field sits at the offset its def gives; records are 4-aligned,
 *   so a 64-bit field (int64, uint64, float64, date) or a pointer may be
 *   only 4-aligned: read and write them with memcpy (the helpers below);
 * - integers and floats are little-endian (the sender's byte order; a
 *   big-endian sender is refused by pack_decode);
 * - bytes, lenstr and array fields are 12-byte slots (pack_slot): a 32-bit
 *   count at +0, then a pointer in 8 bytes at +4 (a 32-bit sender leaves the
 *   upper half 0). A count of 0 goes with a null pointer. A lenstr's count
 *   leaves out its terminating zero, which follows the bytes; a bytes part
 *   has none. An array points to count elements of the field def's size
 *   (12-byte slots for bytes and lenstr elements);
 * - a record field holds the nested record in place (its def's size);
 * - date: milliseconds since 1970-01-01 00:00 UTC, unsigned 64 bits;
 * - ip: an IPv4 address, 4 bytes in network order (first octet first).
 * Variable parts (strings, bytes, arrays) live in the same block after the
 * record, each starting on a multiple of 4 from the block's start. */

#define PACK_KIND_uint8 0u
#define PACK_KIND_int8 1u
#define PACK_KIND_uint16 2u
#define PACK_KIND_int16 3u
#define PACK_KIND_uint32 4u
#define PACK_KIND_int32 5u
#define PACK_KIND_uint64 6u
#define PACK_KIND_int64 7u
#define PACK_KIND_float32 10u
#define PACK_KIND_float64 11u
#define PACK_KIND_record 13u
#define PACK_KIND_bytes 14u
#define PACK_KIND_lenstr 15u
#define PACK_KIND_date 16u
#define PACK_KIND_ip 17u

/* Nesting of records (in place or through arrays) that every walk accepts. */
#define PACK_MAX_DEPTH 16

/* Results of the record-schema entries (besides 0 and counts). */
#define PACK_ERR_PARAM (-1)    /* null or inconsistent argument, bad def */
#define PACK_ERR_ROOM (-2)     /* the output does not fit the room given */
#define PACK_ERR_RANGE (-3)    /* a part or pointer outside the data */
#define PACK_ERR_COUNT (-4)    /* an array count outside the field's min..max */
#define PACK_ERR_STRING (-5)   /* a lenstr not terminated within its part */
#define PACK_ERR_OVERLAP (-6)  /* parts overlapping each other or the record */
#define PACK_ERR_DEPTH (-7)    /* nesting beyond PACK_MAX_DEPTH */
#define PACK_ERR_ENDIAN (-8)   /* a big-endian sender */
#define PACK_ERR_VALUE (-9)    /* a value of the wrong type or out of range */
#define PACK_ERR_FORMAT (-10)  /* serial or JSON text that does not parse */
#define PACK_ERR_MEMORY (-11)  /* an allocation failed */

/* Field flag: the field is an array slot {count, pointer}. */
#define PACK_FIELD_ARRAY 1u

struct pack_def;

typedef struct pack_field {
    len_str name;
    uint32_t kind;                /* the element's kind, equal to def->kind */
    uint32_t offset;              /* in the record */
    const struct pack_def *def;   /* the element's def */
    uint32_t flags;               /* PACK_FIELD_ARRAY or 0 */
    uint32_t min_counts;          /* arrays: the counts accepted; 0 otherwise */
    uint32_t max_counts;
    len_str desc;
} pack_field;

typedef struct pack_def {
    len_str name;                 /* may be empty for a record only nested */
    uint32_t magic;
    uint32_t kind;
    uint32_t size;                /* of the record or value in a message */
    uint32_t field_counts;        /* records only */
    const struct pack_field *fields;
} pack_def;

typedef struct pack_def_list {
    char tag[8];                  /* "defs    " */
    uint32_t list_size;           /* sizeof(pack_def_list) */
    uint32_t def_size;            /* sizeof(pack_def) */
    uint32_t field_size;          /* sizeof(pack_field) */
    uint32_t def_counts;
    const struct pack_def *const *defs;
} pack_def_list;

/* A bytes, lenstr or array slot of a message record (12 bytes, 4-aligned). */
typedef struct pack_slot {
    uint32_t counts;
    uint8_t ptr[8];
} pack_slot;

/* Slot and unaligned-value helpers for message records. */
static inline uint32_t pack_slot_counts(const void *slot) {
    uint32_t n;
    memcpy(&n, slot, 4);
    return n;
}
static inline void *pack_slot_ptr(const void *slot) {
    uint64_t v;
    memcpy(&v, (const unsigned char *)slot + 4, 8);
    return (void *)(uintptr_t)v;
}
static inline void pack_slot_set(void *slot, uint32_t counts, const void *ptr) {
    uint64_t v = (uint64_t)(uintptr_t)ptr;
    memcpy(slot, &counts, 4);
    memcpy((unsigned char *)slot + 4, &v, 8);
}

/* The basic types, kinds as above; int8/uint8 and the other signed/unsigned
 * pairs share their magics. */
#define PACK_TYPE(name) pack_type_##name
BASEKIT_API extern const struct pack_def pack_type_uint8;
BASEKIT_API extern const struct pack_def pack_type_int8;
BASEKIT_API extern const struct pack_def pack_type_uint16;
BASEKIT_API extern const struct pack_def pack_type_int16;
BASEKIT_API extern const struct pack_def pack_type_uint32;
BASEKIT_API extern const struct pack_def pack_type_int32;
BASEKIT_API extern const struct pack_def pack_type_uint64;
BASEKIT_API extern const struct pack_def pack_type_int64;
BASEKIT_API extern const struct pack_def pack_type_float32;
BASEKIT_API extern const struct pack_def pack_type_float64;
BASEKIT_API extern const struct pack_def pack_type_bytes;
BASEKIT_API extern const struct pack_def pack_type_lenstr;
BASEKIT_API extern const struct pack_def pack_type_date;
BASEKIT_API extern const struct pack_def pack_type_ip;

/* Field initialisers. type: a basic type name (uint32, lenstr, ...);
 * def: the symbol of a record def. */
#define PACK_FIELD_AS(name_literal, kind, def_ptr, offset, flags, min, max, desc)                 \
    { len_str_def_const(name_literal), (uint32_t)(kind), (uint32_t)(offset), (def_ptr),          \
      (uint32_t)(flags), (uint32_t)(min), (uint32_t)(max), len_str_def_const(desc) }
#define PACK_FIELD(name, type, offset, desc)                                                      \
    PACK_FIELD_AS(#name, PACK_KIND_##type, &pack_type_##type, offset, 0, 0, 0, desc)
#define PACK_FIELD_ARRAY_OF(name, type, offset, min, max, desc)                                   \
    PACK_FIELD_AS(#name, PACK_KIND_##type, &pack_type_##type, offset, PACK_FIELD_ARRAY, min, max, desc)
#define PACK_FIELD_RECORD(name, def, offset, desc)                                                \
    PACK_FIELD_AS(#name, PACK_KIND_record, &(def), offset, 0, 0, 0, desc)
#define PACK_FIELD_RECORD_ARRAY(name, def, offset, min, max, desc)                                \
    PACK_FIELD_AS(#name, PACK_KIND_record, &(def), offset, PACK_FIELD_ARRAY, min, max, desc)

/* Record defs: PACK_RECORD_AS(sym, "name", magic, size, fields...) defines
 * the constant `sym` (external linkage; PACK_RECORD_STATIC_AS: internal)
 * and its field table `sym##__fields`. PACK_RECORD(name, ...) defines the
 * def of type `name` under the symbol PACK_TYPE(name), pack_type_<name>:
 * the symbol C text exported elsewhere names (declared there `extern const
 * struct pack_def pack_type_<name>;`). End each with a semicolon. A record
 * defined with external linkage may hold arrays of itself; the static form
 * cannot name itself before its definition. */
#define PACK__RECORD_INIT(sym, name_literal, magic, size)                                         \
    { len_str_def_const(name_literal), (uint32_t)(magic), PACK_KIND_record, (uint32_t)(size),     \
      (uint32_t)(sizeof(sym##__fields) / sizeof(sym##__fields[0])), sym##__fields }
#define PACK_RECORD_AS(sym, name_literal, magic, size, ...)                                       \
    extern const struct pack_def sym;                                                              \
    static const struct pack_field sym##__fields[] = { __VA_ARGS__ };                             \
    const struct pack_def sym = PACK__RECORD_INIT(sym, name_literal, magic, size)
#define PACK_RECORD_STATIC_AS(sym, name_literal, magic, size, ...)                                \
    static const struct pack_field sym##__fields[] = { __VA_ARGS__ };                             \
    static const struct pack_def sym = PACK__RECORD_INIT(sym, name_literal, magic, size)
#define PACK_RECORD(name, magic, size, ...)                                                       \
    PACK_RECORD_AS(pack_type_##name, #name, magic, size, __VA_ARGS__)

/* A def of a basic kind under another symbol or name. */
#define PACK_BASIC_INIT(name_literal, kind, size, magic)                                          \
    { len_str_def_const(name_literal), (uint32_t)(magic), (uint32_t)(kind), (uint32_t)(size), 0u, NULL }

/* Def lists: PACK_DEF_LIST(sym, &def, ...) (external linkage) or
 * PACK_DEF_LIST_STATIC; the defs' table is `sym##__defs`. */
#define PACK__LIST_INIT(sym)                                                                      \
    { { 'd', 'e', 'f', 's', ' ', ' ', ' ', ' ' }, (uint32_t)sizeof(struct pack_def_list),          \
      (uint32_t)sizeof(struct pack_def), (uint32_t)sizeof(struct pack_field),                      \
      (uint32_t)(sizeof(sym##__defs) / sizeof(sym##__defs[0])), sym##__defs }
#define PACK_DEF_LIST(sym, ...)                                                                   \
    static const struct pack_def *const sym##__defs[] = { __VA_ARGS__ };                          \
    extern const struct pack_def_list sym;                                                         \
    const struct pack_def_list sym = PACK__LIST_INIT(sym)
#define PACK_DEF_LIST_STATIC(sym, ...)                                                            \
    static const struct pack_def *const sym##__defs[] = { __VA_ARGS__ };                          \
    static const struct pack_def_list sym = PACK__LIST_INIT(sym)

/* The def named name[0..name_len) in list, or null (also for a null or
 * untagged list). */
BASEKIT_API const pack_def *pack_def_get(const pack_def_list *list, const char *name,
                                         uint32_t name_len);

/* 0 when list has the tag "defs    ", its size words equal the caller's
 * sizeof values and those of this build, and every def is sound: known
 * kinds and basic sizes, names terminated, no two defs of one name, fields
 * named, each with its def of the field's kind, offset + size within the
 * record, arrays with min <= max and max > 0, nesting within
 * PACK_MAX_DEPTH. Else -1, logging the first fault. */
BASEKIT_API int32_t pack_def_list_check_ex(const pack_def_list *list, uint32_t list_size,
                                           uint32_t def_size, uint32_t field_size);

/* The current calendar time in the date kind's form: milliseconds since
 * 1970-01-01 00:00 UTC. */
BASEKIT_API uint64_t pack_get_date(void);

/* Copies the record src of type def and its variable parts into one block:
 * the record to dst, its parts from dst + var_offset on (each 4-aligned
 * from dst), everything within dst[0..room). The pointers written refer to
 * dst_base: a part at dst + k is stored as dst_base + k (dst_base = dst
 * gives plain addresses, null gives offsets from dst). src's pointers refer
 * to src_base in the same way (src_base = src for plain addresses).
 * src and its parts must not overlap dst[0..room) (dst == src for the
 * record alone is allowed). dst_flags and src_flags are reserved, 0.
 * Nothing is written unless all
 * of it fits. Returns the bytes written from var_offset on (padding
 * included), or PACK_ERR_PARAM (bad argument, var_offset below the record
 * size, a null pointer with a non-zero count), PACK_ERR_COUNT,
 * PACK_ERR_DEPTH, PACK_ERR_ROOM. */
BASEKIT_API int32_t pack_copy(const pack_def *def, void *dst, const void *dst_base,
                              uint32_t dst_flags, uint32_t room, uint32_t var_offset,
                              const void *src, const void *src_base, uint32_t src_flags);

/* Checks and relocates a message record another process wrote: the record
 * of type def at data, everything it points to within data[0..len). The
 * sender's pointers refer to the base base_hi:base_lo; each becomes
 * data + (pointer - base). Every part must lie inside the data, after the
 * record and apart from every other part, array parts of multi-byte
 * elements 4-aligned, counts within the field's min..max, lenstr parts
 * terminated, nesting within PACK_MAX_DEPTH. big_endian must be 0 (only
 * little-endian senders are read); bit64 is accepted either way, slots
 * holding 8 bytes for both widths. Everything is checked before anything
 * is written: a failure leaves data as it was and logs the failing field.
 * Decoding again with base = data is harmless. Returns 0, or
 * PACK_ERR_PARAM, PACK_ERR_ENDIAN, PACK_ERR_RANGE, PACK_ERR_OVERLAP,
 * PACK_ERR_COUNT, PACK_ERR_STRING, PACK_ERR_DEPTH, PACK_ERR_MEMORY. */
BASEKIT_API int32_t pack_decode(const pack_def *def, void *data, uint32_t len,
                                uint32_t big_endian, uint32_t bit64, uint32_t base_lo,
                                uint32_t base_hi);

/* Serial form: a position-independent, self-delimiting, little-endian byte
 * form of a record (plain in-process pointers), for storing or forwarding:
 *   u32 total length (of the whole form), u32 the def's magic, u32 flags;
 *   with PACK_SERIAL_NAME in flags: u32 n and the def's name (n bytes);
 *   then the record's fields in def order: integers, floats (IEEE bits),
 *   dates in their width, ip as its 4 bytes, nested records in place,
 *   bytes and lenstr as u32 length and the bytes, arrays as u32 count and
 *   the elements.
 * get_size: the length of the form, or a negative result; encode writes it
 * into buf[0..room) and returns its length (PACK_ERR_ROOM when short). */
#define PACK_SERIAL_NAME 1u
BASEKIT_API int32_t pack_serial_get_size(const pack_def *def, const void *record,
                                         uint32_t serial_pack_flag);
BASEKIT_API int32_t pack_serial_encode(const pack_def *def, const void *record, void *buf,
                                       uint32_t room, uint32_t serial_pack_flag);
/* Reads a serial form of a def record from data[0..len) into out[0..room):
 * the record at out, its parts after it (plain pointers). The form's
 * length must fit len, its magic (and name, if carried) match def, its
 * fields end where its length says, counts lie within min..max, nesting
 * within PACK_MAX_DEPTH. Returns the bytes written to out, or
 * PACK_ERR_PARAM, PACK_ERR_FORMAT, PACK_ERR_RANGE, PACK_ERR_COUNT,
 * PACK_ERR_DEPTH, PACK_ERR_ROOM, with a log line. */
BASEKIT_API int32_t pack_serial_decode(const pack_def *def, const void *data, uint32_t len,
                                       void *out, uint32_t room);

/* JSON. json_decode parses text[0..length), stopping at the first zero byte
 * (message data areas are zero-padded); at most 64 MiB and PACK_MAX_DEPTH
 * * 4 levels of nesting. Returns the value (free with json_destroy) or
 * null with a log line. */
typedef struct json_obj json_obj;
#define JSON_MAX_TEXT (64u << 20)
#define JSON_MAX_DEPTH (PACK_MAX_DEPTH * 4)
BASEKIT_API json_obj *json_decode(uint32_t length, const char *text);
BASEKIT_API void json_destroy(json_obj *obj);

/* Writes a record (plain pointers) as a JSON object, one key per field in
 * def order: integers exactly, floats in the shortest text that reads back
 * the same ("NaN", "Infinity", "-Infinity" as strings), lenstr as UTF-8
 * text (bytes that are not valid UTF-8 become \u00XX escapes, the byte
 * read as Latin-1), bytes in base-64, dates as "YYYY-MM-DDThh:mm:ss.mmmZ",
 * ip as a dotted quad, arrays as arrays, records as objects. flags:
 * PACK_JSON_PRETTY indents by two spaces. Returns the text's length, a
 * zero byte written after it, or a negative result (PACK_ERR_ROOM when
 * room is short). With out null and room 0 nothing is written and the
 * length is returned: length + 1 is the room that works. */
#define PACK_JSON_PRETTY 1u
BASEKIT_API int32_t pack_export_as_json(const pack_def *def, uint32_t flags, const void *record,
                                        char *out, uint32_t room);
/* Builds a record of type def from a JSON object into out[0..room): the
 * record at out, its parts after it (plain pointers). Keys not in the def
 * are ignored, fields without a key are zero. A value of the wrong type or
 * out of the field's range, an array count outside min..max or nesting
 * beyond PACK_MAX_DEPTH is refused with a log line. Returns the bytes
 * written, which is the room that works, or a negative result. With out
 * null and room 0 nothing is written and that size is returned. */
BASEKIT_API int32_t pack_import_from_json(const pack_def *def, const json_obj *object, void *out,
                                          uint32_t room);

/* ---- block allocator -------------------------------------------------- */

/* Blocks inside one caller-given region, which may be shared memory mapped
 * at other addresses by other processes. The allocator's state lives at
 * the start of the region (mbuf * is the region's address); it takes no
 * lock, the caller serialises every call on a region across processes.
 * A handle is the offset of a block's user bytes from the region start:
 * valid in every mapping, 8-byte aligned, never 0. Allocating and freeing
 * take constant time; adjacent free blocks are merged at once.
 * The region's bytes are untrusted: every entry checks what it reads
 * (range, alignment, block headers, free-list links) and reports a damaged
 * region with -3 and a log line instead of following a bad link. The
 * fixed part of the header (size, layout) is sealed at mbuf_init and
 * trusted once its seal holds; callers that know their mapping's size can
 * compare it with mbuf_query code 2. Words are native (little-endian on
 * this platform) 32-bit. */
typedef struct mbuf mbuf;

/* Formats area (8-byte aligned, at least 4 KiB) as one empty allocator.
 * Returns area as the handle, or null (logged). */
BASEKIT_API mbuf *mbuf_init(void *area, uint32_t size);
/* Allocates a block of at least size (>= 1) user bytes. 0 with *handle set;
 * -1 bad argument; -2 no room; -3 region damaged. */
BASEKIT_API int32_t mbuf_alloc(mbuf *buf, uint32_t size, uint32_t *handle);
/* Resizes a block in place: shrinking gives the tail back, growing takes
 * room from a free block right after it. 0; -1 bad argument or handle;
 * -2 no room (the block is unchanged); -3 damaged. */
BASEKIT_API int32_t mbuf_realloc(mbuf *buf, uint32_t handle, uint32_t size);
/* 0; -1 bad handle (not an allocated block); -3 damaged. */
BASEKIT_API int32_t mbuf_free(mbuf *buf, uint32_t handle);
/* The handle of the block whose user bytes start at pointer, 0 when none. */
BASEKIT_API uint32_t mbuf_get_handle(mbuf *buf, const void *pointer);
/* The user bytes of an allocated block, null otherwise (handle 0 silently). */
BASEKIT_API void *mbuf_get_pointer(mbuf *buf, uint32_t handle);
/* How many user bytes an allocated block holds (at least the size asked
 * for), 0 when handle names none (handle 0 silently). */
BASEKIT_API uint32_t mbuf_get_size(mbuf *buf, uint32_t handle);
/* Walks every block and free list: 0 when consistent, -3 when damaged
 * (logged with file and line, the caller's place), -1 for a null buf or
 * no memory for the walk. Bounded by the size. */
BASEKIT_API int32_t mbuf_check(mbuf *buf, const char *file, int32_t line);
/* Rebuilds a region left damaged by a process that died inside an entry:
 * a bounded walk of the block headers keeps every allocated block whose
 * header checks out exactly (handle, size, bytes); a torn header's span,
 * up to the next header that checks out, becomes free; adjacent free
 * blocks are merged; free lists, class bitmaps and counters are written
 * again. A region that already checks is left untouched. 0 when the
 * region checks afterwards; -3 when it cannot be made to (a damaged
 * sealed header); -1 for a null buf or no memory. Logged with file and
 * line, the caller's place. */
BASEKIT_API int32_t mbuf_repair(mbuf *buf, const char *file, int32_t line);
/* code 1: bytes taken by allocated blocks (their headers included);
 * 2: the region size given to mbuf_init; 3: allocated blocks.
 * size 4: value is a uint32_t, 8: a uint64_t. 0, or -1. */
BASEKIT_API int32_t mbuf_query(mbuf *buf, int32_t code, uint32_t size, void *value);

/* ---- save journal ----------------------------------------------------- */

/* An append-only text journal. The bus opens its save journal with
 *   mlogf_create(21, "../../../../../log_mq", 6, "log_mq", 0, 0, 0, 0, 0):
 * an existing file kept, lines written by a background thread, at most
 * 6 MiB per file with one rotation.
 *   flags: MLOGF_APPEND keeps what the file holds (else it is emptied);
 *          MLOGF_ASYNC queues lines for a writer thread, so mlogf never
 *          waits on the disk (else mlogf writes and flushes the line itself);
 *          MLOGF_ROTATE, when a file has reached count MiB, renames it to
 *          path + ".1" (replacing the previous one) and starts a new one
 *          (without it, lines past the cap are dropped); other bits refused.
 *   path:  the file, relative to the working directory or absolute; its
 *          directory must exist. A path that cannot be opened is refused.
 *   count: the size cap in MiB, 0 for none.
 *   name:  the journal's name in report lines (may be null).
 *   a:     the most bytes MLOGF_ASYNC keeps queued, in KiB (0: 1024); a
 *          line that does not fit is dropped, and the writer notes how many
 *          were dropped in the file.
 *   b..e:  reserved, 0.
 * Null on failure (logged). */
typedef struct mlogf_file mlogf_file;
#define MLOGF_APPEND 0x01u
#define MLOGF_ASYNC 0x04u
#define MLOGF_ROTATE 0x10u
BASEKIT_API mlogf_file *mlogf_create(uint32_t flags, const char *path, uint32_t count,
                                     const char *name, uint32_t a, uint32_t b, uint32_t c,
                                     uint32_t d, uint32_t e);
/* Appends one formatted text (no newline is added). Bytes queued or
 * written; -1 bad argument; -2 dropped (queue full or cap reached without
 * MLOGF_ROTATE); -3 the file cannot be written. Safe from any thread. */
BASEKIT_API int32_t mlogf(mlogf_file *log, const char *format, ...) BASEKIT_PRINTF(2, 3);
/* Writes out what is queued, stops the writer and closes the file. */
BASEKIT_API void mlogf_destroy(mlogf_file *log);

/* ---- timers ----------------------------------------------------------- */

/* A timer service: one thread per context runs the callbacks of the timers
 * started on it, in deadline order on the monotonic clock. A callback runs
 * without any lock of the service held: it may start and stop timers. */
typedef struct timer_ex_ctx timer_ex_ctx; /* first 4 bytes "tmex" */
/* Called on the service thread with the arg given to timer_ex_start; the
 * result is the caller's own (the bus returns 0 for a message sent, -1
 * otherwise) and the service ignores it. */
typedef int32_t (*timer_ex_cb)(void *arg);

/* mode TIMER_EX_ONCE fires once, ms after the start; every other mode
 * fires every ms milliseconds (at least 1) until stopped, at start + k * ms
 * (no drift; deadlines missed while a callback ran late are skipped, never
 * made up in a burst, and the next one is the first of that grid after
 * the late callback returned). */
#define TIMER_EX_ONCE 2

/* The five counters a context carries for its users (the bus's timers
 * started, stopped, timer messages sent, failed starts, failed timer
 * messages). The service itself never changes them. */
#define TIMER_EX_STARTED 0
#define TIMER_EX_STOPPED 1
#define TIMER_EX_SENT 2
#define TIMER_EX_START_FAILS 3
#define TIMER_EX_SEND_FAILS 4

/* Starts the service thread. name: shown in report lines (may be null);
 * log: the journal the context's users write to, or null (not owned: the
 * caller destroys it after the context). Null on failure (logged). */
BASEKIT_API timer_ex_ctx *timer_ex_ctx_create(const char *name, mlogf_file *log);
/* Stops every timer, waits for a callback that is running, ends the
 * thread and calls what timer_ex_ctx_on_destroy registered. 0; -1 for a bad context or when called from one of its own
 * callbacks (refused: it would wait for itself). */
BASEKIT_API int32_t timer_ex_ctx_destroy(timer_ex_ctx *ctx);
/* Called by timer_ex_ctx_destroy once no callback runs or will, before
 * the context is freed: a user that keeps records of the timers it started
 * on the context drops them there, so no order of teardown leaves it
 * holding a freed context. */
typedef void (*timer_ex_destroy_cb)(timer_ex_ctx *ctx, void *arg);
/* Registers cb(ctx, arg) for the context's destroy; the same pair again
 * is kept once. 0; -1 for a bad context, a null cb or no memory (logged). */
BASEKIT_API int32_t timer_ex_ctx_on_destroy(timer_ex_ctx *ctx, timer_ex_destroy_cb cb, void *arg);
/* The log given at creation, or null. */
BASEKIT_API mlogf_file *timer_ex_ctx_log(timer_ex_ctx *ctx);
/* Atomically adds add to counter (TIMER_EX_STARTED ... TIMER_EX_SEND_FAILS)
 * and returns its new value; add 0 reads it. 0 for a bad context or counter. */
BASEKIT_API uint32_t timer_ex_ctx_count(timer_ex_ctx *ctx, int32_t counter, uint32_t add);

/* Starts a timer; its id, never 0 and never that of another live timer of
 * the context, or 0 on failure (logged: bad context, null cb, periodic with
 * ms 0, no memory). */
BASEKIT_API uint32_t timer_ex_start(timer_ex_ctx *ctx, uint32_t ms, int32_t mode, timer_ex_cb cb,
                                    void *arg);
/* Stops a timer: it fires no more. When its callback is running on the
 * service thread, waits until it has returned, unless called from inside
 * that callback. 0 when the timer was live; 1 when there was nothing to
 * stop (a one-shot that fired, an id stopped already or never issued);
 * -1 for a bad context. */
BASEKIT_API int32_t timer_ex_stop(timer_ex_ctx *ctx, uint32_t id);

/* The version of the loaded library, BASEKIT_VERSION when it matches this header. */
BASEKIT_API const char *basekit_version(void);

#ifdef __cplusplus
}
#endif

#endif
