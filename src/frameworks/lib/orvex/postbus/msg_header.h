// The message header's rules: its size for a type name, the name's length
// read back from a header, and the one form every line of the bus prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "postbus.h"

// Header size for a type name of n characters, or 0 when n is 80 or more.
uint32_t msg__header_size_for(uint32_t name_len);
// Length of the type name of a header of avail readable bytes (bytes past
// avail count as zero).
uint32_t msg__header_name_len(const void *msg, uint32_t avail);
// The size word of a message (bytes 4..7, the whole message's length as
// its sender wrote it), 0 for null; the caller bounds it by its block.
uint32_t msg__header_size_field(const void *msg);
// False when byte 1 has bit 6 or 7 set.
bool msg__header_sendable(const msg_header *h);
uint64_t msg__header_data_addr(const msg_header *h);
// Stores a data address and sets bit64 when pointers are 64-bit.
void msg__header_set_data_addr(msg_header *h, uint64_t addr);

// A copy of the header bytes that are readable, zero beyond them: what
// the print form and the journal read, so a short or damaged message is
// never read past its block.
struct msg__header_view {
    alignas(8) unsigned char bytes[MSG_HEADER_MAX + 4];
    uint32_t name_len;
    const msg_header *h() const { return reinterpret_cast<const msg_header *>(bytes); }
    const char *name() const { return reinterpret_cast<const char *>(bytes) + 44; }
};
void msg__header_view_of(msg__header_view &v, const void *msg, uint32_t avail);

// "msg[%p{type[...], magic:..., ..., bit64[...]}]" into out (snprintf
// semantics: the length it needs).
int msg__header_print(char *out, size_t cap, const void *msg, uint32_t avail);
