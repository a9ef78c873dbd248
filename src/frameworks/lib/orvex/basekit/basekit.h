/* basekit: the kit's core services (logging, time, CRC-32, base-64 text,
 * option words, length-counted strings). */
#ifndef ORVEX_BASEKIT_H
#define ORVEX_BASEKIT_H

#include <stddef.h>
#include <stdint.h>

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

/* Registers a source file's tag and the address of its level (starts at 6).
 * Idempotent per tag; may change *level when a level was configured for
 * the tag (printf_ex_set_level or the environment, see below). Thread-safe.
 * Returns 0, or -1 for a null argument. */
BASEKIT_API int32_t printf_ex_init(const char *tag, int32_t *level);

/* Prints one formatted line (no newline is added) to standard output or
 * to the sink. Returns the number of bytes of the line. */
BASEKIT_API int32_t printf_ex(const char *format, ...) BASEKIT_PRINTF(1, 2);

/* Sets the level of every registered tag starting with prefix (and of
 * tags registered later). "" matches all. The environment variable
 * BASEKIT_LOG_LEVEL, read at the first registration, does the same for all. */
BASEKIT_API void printf_ex_set_level(const char *prefix, int32_t level);

/* Routes printed lines to fn instead of standard output (null restores it).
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

#ifdef __cplusplus
}
#endif

#endif
