// The folding CRC-32 against zlib's on every length 0-4096 at every
// alignment 0-63, and continuing from a seed as zlib does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "basekit.h"
#include "mcrc_fold.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

uint32_t zcrc(uint32_t seed, const uint8_t *p, size_t n) { return uint32_t(crc32_z(seed, p, n)); }

// zlib's value for each prefix comes from the one before plus a byte, so
// the reference costs nothing next to the lengths swept.
TEST(Crc32, EveryLengthAndAlignmentAsZlib) {
    if (!mcrc__fold_available()) GTEST_SKIP() << "no carry-less multiply here";
    const auto buf = random_bytes(4096 + 64, 1);
    for (size_t align = 0; align < 64; ++align)
        for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
            const uint8_t *p = buf.data() + align;
            uint32_t ref = seed;
            for (size_t n = 0; n <= 4096; ++n) {
                ASSERT_EQ(mcrc__fold(seed, p, n), ref) << "len " << n << " align " << align << " seed " << seed;
                ref = zcrc(ref, p + n, 1);
            }
        }
}

// No path reads a byte outside the message: each one ends at a guarded
// page's edge, then starts at the next guarded page's edge (a stray read
// kills the test).
TEST(Crc32, ReadsNothingOutsideTheMessage) {
    if (!mcrc__fold_available()) GTEST_SKIP() << "no carry-less multiply here";
    const size_t pg = size_t(sysconf(_SC_PAGESIZE));
    auto *map = static_cast<uint8_t *>(mmap(nullptr, 3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map, pg, PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + 2 * pg, pg, PROT_NONE), 0);
    uint8_t *const page = map + pg;
    const auto data = random_bytes(300, 3);
    for (size_t n = 0; n <= 300; ++n) {
        for (uint8_t *at : {page + pg - n, page}) {
            std::memcpy(at, data.data(), n);
            EXPECT_EQ(mcrc__fold(0x5555u, at, n), zcrc(0x5555u, data.data(), n)) << n;
        }
    }
    munmap(map, 3 * pg);
}

TEST(Crc32, ChainedPiecesAsOneRun) {
    const auto buf = random_bytes(70000, 2);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const size_t total = rng() % 9000;
        const size_t off = rng() % 64;
        uint32_t c = round % 2 ? 0xFFFFFFFFu : 0u;
        const uint32_t whole = zcrc(c, buf.data() + off, total);
        for (size_t at = 0; at < total;) {
            // Pieces of every class: under 4, under 16, under 64, long.
            static const size_t caps[] = {4, 16, 64, 5000};
            const size_t piece = std::min(total - at, size_t(rng() % caps[rng() % 4]));
            c = mcrc_32(c, buf.data() + off + at, uint32_t(piece));
            at += piece;
        }
        ASSERT_EQ(c, whole) << "round " << round << " total " << total;
    }
    EXPECT_EQ(mcrc_32(0x1234u, nullptr, 5), 0x1234u);
    EXPECT_EQ(mcrc_32(0x1234u, buf.data(), 0), 0x1234u);
    // The standard check value of "123456789".
    EXPECT_EQ(mcrc_32(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
