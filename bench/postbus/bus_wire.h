// What every transport of the bus benchmark carries: a 24-byte head
// {kind and sender, size, counter, checksum} and a payload derived from
// the counter. Fields are little-endian whatever the host.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bus_bench {

enum kind : uint32_t { k_hello = 1, k_data = 2, k_ack = 3, k_ping = 4, k_pong = 5, k_end = 6, k_go = 7 };
constexpr uint32_t k_head = 24;
constexpr uint32_t k_ack_size = 32;
constexpr uint32_t k_max_size = 8192;

inline void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get_le32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline uint64_t get_le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

inline uint64_t payload_word(uint64_t seq, uint32_t at) {
    return (seq + 1) * 0x9E3779B97F4A7C15ull ^ uint64_t(at) * 0xBF58476D1CE4E5B9ull;
}
inline uint64_t fold(uint64_t sum, uint64_t w) { return (sum << 5 | sum >> 59) ^ w; }

// Builds a message of size bytes (a multiple of 8, at least 32) in p.
inline void build(void *msg, uint32_t size, kind k, uint32_t from, uint64_t seq) {
    auto *p = static_cast<unsigned char *>(msg);
    uint64_t sum = 0;
    for (uint32_t at = k_head; at < size; at += 8) {
        const uint64_t w = payload_word(seq, at);
        put_le64(p + at, w);
        sum = fold(sum, w);
    }
    put_le32(p, uint32_t(k) << 8 | from);
    put_le32(p + 4, size);
    put_le64(p + 8, seq);
    put_le64(p + 16, sum);
}

struct head {
    kind k;
    uint32_t from;
    uint64_t seq;
};

// The head of a received message whose size, checksum and kind hold;
// throws otherwise.
inline head check(const void *msg, uint32_t size, kind want) {
    const auto *p = static_cast<const unsigned char *>(msg);
    if (size < k_head + 8 || get_le32(p + 4) != size)
        throw std::runtime_error("message of " + std::to_string(size) + " bytes says " +
                                 std::to_string(size >= 8 ? get_le32(p + 4) : 0));
    uint64_t sum = 0;
    for (uint32_t at = k_head; at < size; at += 8) sum = fold(sum, get_le64(p + at));
    const head h{kind(get_le32(p) >> 8), get_le32(p) & 0xff, get_le64(p + 8)};
    if (sum != get_le64(p + 16))
        throw std::runtime_error("checksum mismatch at counter " + std::to_string(h.seq));
    if (h.k != want)
        throw std::runtime_error("kind " + std::to_string(h.k) + " where " + std::to_string(want) +
                                 " was due");
    return h;
}

} // namespace bus_bench
