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

#ifdef __cplusplus
}
#endif

#endif
