/*
 * Writes and checks messages that carry their own seq, length and CRC, and wraps the list's pick
 * for callers that want a deadline or an emptied queue. intact_seq recomputes what fill stored, so
 * a receiver in another process needs only the bytes and the size. drain uses it to turn each
 * message into a number before freeing it. normalised and like work on text alone.
 */
#include "pb_test.h"

#include <cctype>
#include <cstring>

#include "basekit.h"
#include "msg_queue_map.h"

namespace pb {

void fill(void *msg, uint32_t size, uint32_t seq) {
    auto *b = static_cast<uint8_t *>(msg);
    memcpy(b, &seq, 4);
    memcpy(b + 4, &size, 4);
    // Stops where the CRC begins: with size 64 it fills bytes 8 to 59, and the CRC takes 60 to 63.
    for (uint32_t i = 8; i + 4 < size; ++i) b[i] = uint8_t(seq * 31 + i);
    const uint32_t crc = mcrc_32(0, b, size - 4);
    memcpy(b + size - 4, &crc, 4);
}

int64_t intact_seq(const void *msg, uint32_t size) {
    const auto *b = static_cast<const uint8_t *>(msg);
    uint32_t seq, len, crc;
    if (size < 12) return -1;
    memcpy(&seq, b, 4);
    memcpy(&len, b + 4, 4);
    memcpy(&crc, b + size - 4, 4);
    if (len != size || crc != mcrc_32(0, b, size - 4)) return -1;
    return seq;
}

void *pick_within(mmq_list *l, mmq_queue *q, uint32_t ms, uint32_t *size) {
    const uint64_t until = mtime_us() + uint64_t(ms) * 1000;
    for (;;) {
        const uint64_t now = mtime_us();
        // Less than a whole millisecond left rounds down to 0, which makes this the last pick.
        const uint32_t left = now < until ? uint32_t((until - now) / 1000) : 0;
        if (void *m = mmq_pick(l, q, left, size, nullptr, nullptr)) return m;
        if (left == 0) return nullptr;
    }
}

std::string normalised(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && isxdigit(uint8_t(text[i + 2]))) {
            i += 2;
            while (i < text.size() && isxdigit(uint8_t(text[i]))) ++i;
            out += "P";
        } else if (text.compare(i, 5, "(nil)") == 0) {
            i += 5;
            out += "P";
        } else if (text[i] == '[' && i + 24 < text.size() && text[i + 24] == ']' && text[i + 5] == '-' &&
                   text[i + 11] == ' ' && text[i + 20] == '.') {
            // The bracketed time is 25 characters long, from '[' at offset 0 to ']' at 24.
            i += 25;
            out += "[T]";
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool like(const std::string &text, const std::string &pattern) {
    size_t t = 0;
    // '#' takes the whole run of digits, so a digit right after it in the pattern cannot match.
    for (char c : pattern) {
        if (c == '#') {
            if (t >= text.size() || !isdigit(uint8_t(text[t]))) return false;
            while (t < text.size() && isdigit(uint8_t(text[t]))) ++t;
        } else if (t >= text.size() || text[t++] != c) {
            return false;
        }
    }
    return t == text.size();
}

std::vector<int64_t> drain(mmq_list *l, mmq_queue *q) {
    std::vector<int64_t> out;
    for (;;) {
        uint32_t size = 0;
        void *m = mmq_pick(l, q, 0, &size, nullptr, nullptr);
        if (!m) break;
        out.push_back(intact_seq(m, size));
        mmq_free(l, m);
    }
    return out;
}

} // namespace pb
