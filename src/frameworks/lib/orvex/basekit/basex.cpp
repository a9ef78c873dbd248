// Base-64 text form (RFC 4648, padded).
#include "basekit.h"

namespace {

// Turns bytes into padded base-64 characters and back, with no state between calls. Both
// directions work in 24-bit groups, three bytes against four characters, and write only to the
// caller's buffer. They return the length written, -1 for invalid input and -2 when capacity is
// too small.
const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' has no value here and yields -1, so decode rejects padding that is out of place.
int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

extern "C" int32_t basex_encode(const uint8_t *bytes, uint32_t count, char *text,
                                uint32_t capacity, int32_t flags, int32_t type) {
    (void)flags;
    if (type != 1 || (!bytes && count) || !text) return -1;
    // Summed in 64 bits so a count near the 32-bit limit cannot wrap; 4 bytes need (4 + 2) / 3 * 4
    // = 8 characters.
    uint64_t need = (static_cast<uint64_t>(count) + 2) / 3 * 4;
    if (need > 0x7FFFFFFFu) return -1;
    if (need > capacity) return -2;
    uint32_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text[o++] = k_alphabet[(v >> 18) & 63];
        text[o++] = k_alphabet[(v >> 12) & 63];
        text[o++] = k_alphabet[(v >> 6) & 63];
        text[o++] = k_alphabet[v & 63];
    }
    if (uint32_t rest = count - i; rest) {
        // A single byte 0x4D gives indexes 19 and 16, hence "TQ==".
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
        text[o++] = k_alphabet[(v >> 18) & 63];
        text[o++] = k_alphabet[(v >> 12) & 63];
        text[o++] = rest == 2 ? k_alphabet[(v >> 6) & 63] : '=';
        text[o++] = '=';
    }
    // The terminator is written only if room is left; at an exact fit the caller must rely on the
    // returned length.
    if (o < capacity) text[o] = '\0';
    return static_cast<int32_t>(o);
}

extern "C" int32_t basex_decode(const char *text, uint32_t length, uint8_t *bytes,
                                uint32_t capacity, int32_t type) {
    if (type != 1 || (!text && length) || (!bytes && capacity)) return -1;
    if (length % 4 != 0 || length > 0x7FFFFFFFu) return -1;
    uint32_t o = 0;
    for (uint32_t i = 0; i < length; i += 4) {
        const auto *q = reinterpret_cast<const unsigned char *>(text + i);
        bool last = i + 4 == length;
        int pad = 0;
        // Padding counts only in the last group.
        if (last && q[3] == '=') pad = q[2] == '=' ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = value_of(q[k])) < 0) return -1;
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
        uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        uint32_t n = 3 - static_cast<uint32_t>(pad);
        // Non-canonical trailing bits mean the text was not made by encode.
        if ((pad == 1 && (w & 0xFF)) || (pad == 2 && (w & 0xFFFF))) return -1;
        // o never exceeds capacity, so the subtraction cannot wrap. Groups before a failing one
        // are already written.
        if (capacity - o < n) return -2;
        bytes[o++] = static_cast<uint8_t>(w >> 16);
        if (n > 1) bytes[o++] = static_cast<uint8_t>(w >> 8);
        if (n > 2) bytes[o++] = static_cast<uint8_t>(w);
    }
    return static_cast<int32_t>(o);
}
