// What every transport of the bus benchmark carries: a 24-byte head
// {kind and sender, size, counter, counter mix} and a payload derived from
// the counter. Fields are little-endian whatever the host.
#pragma once

#include <bit>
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

// The payload: a fixed pattern of words, each XORed with a mix of the
// counter, so a stale, shifted or torn message fails the check. Built and
// checked a word at a time in loops the compiler vectorises: a few hundred
// nanoseconds at 8 KiB, the same for every transport and below what any
// of them costs (the benchmark prints it beside the figures).
inline uint64_t seq_mix(uint64_t seq) { return (seq + 1) * 0x9E3779B97F4A7C15ull; }

inline const uint64_t *pattern() {
    static const auto *words = [] {
        static uint64_t w[k_max_size / 8];
        uint64_t x = 0x243F6A8885A308D3ull;
        for (uint64_t &v : w) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            v = x;
        }
        return w;
    }();
    return words;
}

// Words in the wire's little-endian order (x86-64 here: as they lie).
static_assert(std::endian::native == std::endian::little, "payload words are little-endian on the wire");

// Builds a message of size bytes (a multiple of 8, at least 32) in p.
inline void build(void *msg, uint32_t size, kind k, uint32_t from, uint64_t seq) {
    auto *p = static_cast<unsigned char *>(msg);
    const uint64_t *pat = pattern();
    const uint64_t s = seq_mix(seq);
    for (uint32_t at = k_head; at < size; at += 8) {
        const uint64_t w = pat[at / 8] ^ s;
        memcpy(p + at, &w, 8);
    }
    put_le32(p, uint32_t(k) << 8 | from);
    put_le32(p + 4, size);
    put_le64(p + 8, seq);
    put_le64(p + 16, s);
}

struct head {
    kind k;
    uint32_t from;
    uint64_t seq;
};

// The head of a received message whose size, payload and kind hold;
// throws otherwise.
inline head check(const void *msg, uint32_t size, kind want) {
    const auto *p = static_cast<const unsigned char *>(msg);
    if (size < k_head + 8 || size > k_max_size || get_le32(p + 4) != size)
        throw std::runtime_error("message of " + std::to_string(size) + " bytes says " +
                                 std::to_string(size >= 8 ? get_le32(p + 4) : 0));
    const head h{kind(get_le32(p) >> 8), get_le32(p) & 0xff, get_le64(p + 8)};
    const uint64_t *pat = pattern();
    const uint64_t s = seq_mix(h.seq);
    uint64_t diff = get_le64(p + 16) ^ s;
    for (uint32_t at = k_head; at < size; at += 8) {
        uint64_t w;
        memcpy(&w, p + at, 8);
        diff |= w ^ pat[at / 8] ^ s;
    }
    if (diff != 0)
        throw std::runtime_error("payload mismatch at counter " + std::to_string(h.seq));
    if (h.k != want)
        throw std::runtime_error("kind " + std::to_string(h.k) + " where " + std::to_string(want) +
                                 " was due");
    return h;
}

} // namespace bus_bench
