// The folding CRC-32 against zlib's on every length 0-4096 at every
// alignment 0-15, and continuing from a seed as zlib does.
#include <gtest/gtest.h>

#include <random>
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

TEST(Crc32, EveryLengthAndAlignmentAsZlib) {
    if (!mcrc__fold_available()) GTEST_SKIP() << "no carry-less multiply here";
    const auto buf = random_bytes(4096 + 16, 1);
    for (size_t align = 0; align < 16; ++align)
        for (size_t n = 0; n <= 4096; ++n)
            for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u})
                ASSERT_EQ(mcrc__fold(seed, buf.data() + align, n), zcrc(seed, buf.data() + align, n))
                    << "len " << n << " align " << align << " seed " << seed;
}

TEST(Crc32, PublicCallMatchesZlibAndContinues) {
    const auto buf = random_bytes(70000, 2);
    struct { size_t a, b; } splits[] = {{0, 70000}, {1, 69999}, {63, 64}, {64, 4096}, {1000, 69000}, {69999, 1}};
    for (auto s : splits) {
        const uint32_t whole = zcrc(0, buf.data(), s.a + s.b);
        const uint32_t first = mcrc_32(0, buf.data(), uint32_t(s.a));
        EXPECT_EQ(first, zcrc(0, buf.data(), s.a)) << s.a;
        EXPECT_EQ(mcrc_32(first, buf.data() + s.a, uint32_t(s.b)), whole) << s.a << "+" << s.b;
    }
    EXPECT_EQ(mcrc_32(0x1234u, nullptr, 5), 0x1234u);
    EXPECT_EQ(mcrc_32(0x1234u, buf.data(), 0), 0x1234u);
    // The standard check value of "123456789".
    EXPECT_EQ(mcrc_32(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
