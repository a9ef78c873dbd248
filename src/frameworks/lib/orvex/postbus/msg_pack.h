// Inside the message builders: the checked view of a message being built,
// its cursor, the log lines, and the allocation steps the public entries
// and the data set share.
#pragma once

#include <cstdint>
#include <string>

#include "basekit.h"
#include "postbus.h"

extern int32_t msg__pack_log_level; // the module's level, 6 at start
bool msg__pack_log_enabled(int32_t need);

#define MSG__PACK_FILE "src/frameworks/lib/orvex/postbus/msg_pack"
#define MSG__PACK_ERR(fmt, ...)                                                                      \
    do {                                                                                            \
        if (msg__pack_log_enabled(1))                                                               \
            printf_ex("[%s] err: " fmt " %s:%d\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__,       \
                      MSG__PACK_FILE, __LINE__);                                                    \
    } while (0)

// The header's print form of a message of ours (its size field bounds the
// bytes read).
std::string msg__pack_text(const void *msg);
// "def[%p{%s:%08x}]" of a def (null: an empty name).
std::string msg__def_text(const pack_def *def);

// A message being built: header size, size, cursor; valid() once the
// header and cursor agree (header 48..124, data area not empty, cursor in
// it or at its end).
struct msg__build {
    unsigned char *m = nullptr;
    uint32_t hdr = 0;
    uint32_t size = 0;
    uintptr_t cur = 0;
    explicit msg__build(void *msg);
    bool valid() const { return m != nullptr; }
    uintptr_t data() const { return uintptr_t(m) + hdr; }
    // One past the last byte a builder may write: the message's last byte stays free.
    uintptr_t end() const { return uintptr_t(m) + size - 1; }
    uintptr_t rounded() const { return (cur + 3) & ~uintptr_t(3); }
    // [at, at + len) inside the part built so far (data area up to the cursor).
    bool built(const void *at, uint64_t len) const;
    void set_cursor(uintptr_t at);
};

// The cursor words (32-39) as they are, and written whole (flags kept).
uint64_t msg__cursor_of(const void *msg);
void msg__cursor_set(void *msg, uint64_t at);

// len bytes at the rounded cursor, moved past them; null when they would
// reach the last byte. Nothing logged.
void *msg__alloc(msg__build &b, uint64_t len);
// A copy of src into the message, described by the slot dst (cleared
// first); terminated adds a zero after the copy. False when it does not fit.
bool msg__save_str(msg__build &b, const len_str *src, void *dst, bool terminated);

// The serial form of src at the rounded cursor, described by the slot dst
// (cleared first): its length, or a negative result (the cursor unmoved).
int32_t msg__save_serial(msg__build &b, const pack_def *def, const void *src, uint32_t flag, void *dst);

// msg_create_pack with a 64-bit size and the caller's source position,
// logging msg_create_pack's lines.
void *msg__create(mmq_list *list, const char *name, uint32_t name_len, uint32_t magic, uint64_t size,
                  const char *file, int32_t line);
