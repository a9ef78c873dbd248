/*
 * Derives a message header's size from the length of its type name, and recovers that length from
 * the zero bytes that pad the name. Reads that may meet a short message work on a zero-filled copy
 * of its readable bytes; the name length and the printed line come from that copy. The data
 * address is kept as two 32-bit words, low word first.
 */
#include "msg_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

uint32_t msg__header_size_for(uint32_t name_len) {
    if (name_len > MSG_TYPE_NAME_MAX) return 0;
    return (name_len & ~3u) + MSG_HEADER_MIN;
}

uint32_t msg__header_size_field(const void *msg) {
    uint32_t n = 0;
    if (msg) memcpy(&n, static_cast<const unsigned char *>(msg) + 4, 4);
    return n;
}

void msg__header_view_of(msg__header_view &v, const void *msg, uint32_t avail) {
    memset(v.bytes, 0, sizeof v.bytes);
    if (msg) memcpy(v.bytes, msg, std::min<uint32_t>(avail, MSG_HEADER_MAX));
    // The first zero among the header's last four bytes marks the name's end. With a 52-byte
    // header and a 5-character name, byte 48 is set and byte 49 is zero, so the length is 52 - 47
    // = 5. A header size below the minimum gives 0.
    const uint32_t h = v.bytes[0] & MSG_FORM_SIZE_MASK;
    if (h < MSG_HEADER_MIN)
        v.name_len = 0;
    else if (v.bytes[h - 4] == 0)
        v.name_len = h - 48;
    else if (v.bytes[h - 3] == 0)
        v.name_len = h - 47;
    else if (v.bytes[h - 2] == 0)
        v.name_len = h - 46;
    else
        v.name_len = h - 45;
}

uint32_t msg__header_name_len(const void *msg, uint32_t avail) {
    msg__header_view v;
    msg__header_view_of(v, msg, avail);
    return v.name_len;
}

bool msg__header_sendable(const msg_header *h) { return (h->flags & MSG_FLAG_UNSENDABLE) == 0; }

uint64_t msg__header_data_addr(const msg_header *h) {
    return h->data_addr[0] | (uint64_t(h->data_addr[1]) << 32);
}

void msg__header_set_data_addr(msg_header *h, uint64_t addr) {
    h->data_addr[0] = uint32_t(addr);
    h->data_addr[1] = uint32_t(addr >> 32);
    if (sizeof(void *) == 8)
        h->flags |= MSG_FLAG_BIT64;
    else
        h->flags &= uint8_t(~MSG_FLAG_BIT64);
}

int msg__header_print(char *out, size_t cap, const void *msg, uint32_t avail) {
    msg__header_view v;
    msg__header_view_of(v, msg, avail);
    const msg_header *h = v.h();
    const int n = int(v.name_len);
    // The name has no sure terminator, so its length is passed as the precision.
    return snprintf(out, cap,
                    "msg[%p{type[%*.*s], magic:%08x, from[%08lx:%08lx], to[%08lx:%08lx], "
                    "size[%ld{header[%ld]}], ver[%ld], big_endian[%ld], bit64[%ld]}]",
                    msg, n, n, v.name(), h->magic, (unsigned long)h->from, (unsigned long)h->from_handle,
                    (unsigned long)h->to, (unsigned long)h->to_handle, (long)h->size,
                    (long)(h->form & MSG_FORM_SIZE_MASK), (long)(h->form & MSG_FORM_VER_MASK),
                    (long)(h->form & MSG_FORM_BIG_ENDIAN), (long)(h->flags & MSG_FLAG_BIT64));
}
