/*
 * Drives the mbuf allocator over memory the tests own and checks both its answers and the raw
 * bytes it leaves behind. Handles are byte offsets from the start of a region, so a test can turn
 * one into an address itself and compare. Result codes are 0 for success, -1 for a refused
 * argument or handle, -2 for no room and -3 for a damaged region. The random run compares the
 * allocator with a map of expected blocks; the damage and torn-write tests spoil the words of a
 * region and watch check, repair and the other entries respond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "mbuf_block.h"

namespace {

// An 8-byte aligned region.
struct region {
    // Whole 64-bit words give the alignment, so the size is rounded up: 8190 bytes become 1024
    // words and size() then gives 8192.
    explicit region(size_t bytes) : words((bytes + 7) / 8, 0) {}
    void *data() { return words.data(); }
    uint32_t size() const { return static_cast<uint32_t>(words.size() * 8); }
    unsigned char *at(uint32_t off) { return reinterpret_cast<unsigned char *>(words.data()) + off; }
    std::vector<uint64_t> words;
};

// A failed walk is recorded as a non-fatal failure with its reason and offset, and the caller goes
// on with the counts as they stand; n starts at zero for that case.
mbuf__counts walk_ok(mbuf *b) {
    mbuf__counts n{};
    const char *why = "";
    uint32_t at = 0;
    EXPECT_EQ(mbuf__walk(b, &n, &why, &at), 0) << why << " at " << at;
    return n;
}

uint32_t query(mbuf *b, int32_t code) {
    // Starts from a pattern so that a query which reports success without writing its answer shows
    // up in the caller's comparison.
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(mbuf_query(b, code, 4, &v), 0);
    return v;
}

// True when a failed allocation of size was right: no free block lies in a
// class whose every block would have held it.
bool no_room_is_right(mbuf *b, uint32_t size) {
    // Block size for a request: 8 bytes of head, rounded up to a multiple of 8, so 100 gives 115
    // and then 112. The sum is 64 bits wide because a size near the 32-bit limit would wrap to a
    // tiny block.
    uint64_t want = (uint64_t{size} + 15) & ~uint64_t{7};
    if (want < k_mbuf__min_block) want = k_mbuf__min_block;
    mbuf__::bin need;
    if (!mbuf__::bin_for_request(want, need)) return true;
    mbuf__counts n = walk_ok(b);
    if (!n.free_blocks) return true;
    mbuf__::bin big = mbuf__::bin_of(n.largest_free);
    // Looking at the largest free block is enough, since smaller ones lie in the same class or a
    // lower one. Classes compare by fl first and by sl only when fl is equal.
    return big.fl < need.fl || (big.fl == need.fl && big.sl < need.sl);
}

struct live {
    uint32_t size;
    unsigned char fill;
};

class model_run {
public:
    model_run(uint32_t bytes, uint32_t seed) : r(bytes), rng(seed) {
        b = mbuf_init(r.data(), r.size());
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // init is only recorded here.
        EXPECT_NE(b, nullptr);
    }

    uint32_t random_size() {
        // Half of the draws are 1 to 200 bytes and a quarter are 200 to 4199. One in eight is
        // 30000 to 49999, and a 256 KiB region holds at most eight of those, which is what drives
        // the run into refusals.
        switch (rng() % 8) {
        case 0: return 1 + rng() % 8;
        case 1: return 30000 + rng() % 20000;
        case 2:
        case 3: return 200 + rng() % 4000;
        default: return 1 + rng() % 200;
        }
    }

    void fill(uint32_t h, uint32_t from, uint32_t to, unsigned char v) { std::memset(r.at(h) + from, v, to - from); }

    void expect_intact(uint32_t h, const live &l) {
        const unsigned char *p = r.at(h);
        // Stops at the first changed byte, so one overwritten block gives one failure and not
        // thousands.
        for (uint32_t i = 0; i < l.size; ++i)
            if (p[i] != l.fill) {
                ADD_FAILURE() << "block " << h << " byte " << i << " changed";
                return;
            }
    }

    // The block of h lies inside the region and meets no other block.
    void expect_placed(uint32_t h, uint32_t size) {
        EXPECT_NE(h, 0u);
        EXPECT_EQ(h % 8, 0u);
        EXPECT_LE(uint64_t{h} + size, r.size());
        EXPECT_EQ(mbuf_get_pointer(b, h), r.at(h));
        EXPECT_EQ(mbuf_get_handle(b, r.at(h)), h);
        // The usable size may exceed the request through rounding and through a tail left unsplit:
        // 100 bytes take a block of at least 112, of which 104 are usable.
        EXPECT_GE(mbuf_get_size(b, h), size);
        EXPECT_LT(mbuf_get_size(b, h), size + 8 + k_mbuf__min_block); // at most a tail too small to split
        // Works whether or not h is in the map yet: step() calls this before inserting a new block
        // but after resizing an old one. upper_bound skips h itself in both cases.
        auto next = blocks.upper_bound(h);
        if (next != blocks.end()) {
            EXPECT_LE(uint64_t{h} + size, next->first) << "overlaps the next block";
        }
        // lower_bound gives h or the first block after it, so the element before that is strictly
        // below h.
        auto self = blocks.lower_bound(h);
        if (self != blocks.begin()) {
            auto prev = std::prev(self);
            EXPECT_LE(uint64_t{prev->first} + prev->second.size, h) << "overlaps the block before";
        }
    }

    void step() {
        // Of ten draws, 0 to 3 allocate, 4 to 6 resize and 7 to 9 free. An empty model has to
        // allocate, because the other two pick an existing block and rng() % 0 is undefined.
        const uint32_t op = rng() % 10;
        if (blocks.empty() || op < 4) {
            uint32_t size = random_size(), h = 0;
            int32_t res = mbuf_alloc(b, size, &h);
            if (res == -2) {
                EXPECT_TRUE(no_room_is_right(b, size)) << "refused " << size << " bytes with room left";
                ++refused;
                return;
            }
            ASSERT_EQ(res, 0);
            ASSERT_EQ(blocks.count(h), 0u) << "handle issued twice";
            expect_placed(h, size);
            live l{size, static_cast<unsigned char>(rng())};
            fill(h, 0, size, l.fill);
            blocks[h] = l;
            return;
        }
        auto it = blocks.begin();
        std::advance(it, rng() % blocks.size());
        const uint32_t h = it->first;
        live &l = it->second;
        if (op < 7) {
            const bool grow = rng() % 2;
            // A shrink draws 1 up to the present size, so it may ask for the same size again; a
            // growth adds 1 to 600 bytes.
            uint32_t size = grow ? l.size + 1 + rng() % 600 : 1 + rng() % l.size;
            int32_t res = mbuf_realloc(b, h, size);
            if (!grow) {
                ASSERT_EQ(res, 0) << "shrinking never fails";
            }
            ASSERT_TRUE(res == 0 || res == -2) << res;
            // Checked before the model changes. After a shrink only the kept bytes count, while
            // after a growth, granted or refused, the minimum is the old size and the whole old
            // content must still be there.
            expect_intact(h, {std::min(size, l.size), l.fill});
            if (grow) ++(res == 0 ? grown : not_grown);
            if (res == 0) {
                // Only the newly gained bytes are filled, so the old ones keep proving that the
                // later operations left them alone.
                if (size > l.size) fill(h, l.size, size, l.fill);
                l.size = size;
            }
            expect_placed(h, l.size);
            return;
        }
        expect_intact(h, l);
        ASSERT_EQ(mbuf_free(b, h), 0);
        blocks.erase(it);
        if (!blocks.count(h)) freed.push_back(h);
    }

    void expect_consistent() {
        ASSERT_EQ(mbuf_check(b, __FILE__, __LINE__), 0);
        mbuf__counts n = walk_ok(b);
        // Query 3 is the number of allocated blocks and query 1 the bytes they take with their
        // heads, so the first is held against the model and the second against the walk.
        EXPECT_EQ(query(b, 3), blocks.size());
        EXPECT_EQ(query(b, 1), n.used_bytes);
        for (auto &[h, l] : blocks) expect_intact(h, l);
        // A handle freed earlier and not issued again names no block.
        for (uint32_t h : freed)
            if (!blocks.count(h)) {
                EXPECT_EQ(mbuf_get_pointer(b, h), nullptr) << h;
                EXPECT_EQ(mbuf_get_size(b, h), 0u) << h;
            }
        // Handles are tested once and then dropped.
        freed.clear();
    }

    region r;
    std::mt19937 rng;
    mbuf *b = nullptr;
    std::map<uint32_t, live> blocks;
    std::vector<uint32_t> freed;
    uint32_t refused = 0, grown = 0, not_grown = 0;
};

TEST(Mbuf, RandomSequenceAgainstAModel) {
    orvex_test::log_capture logs; // refusals of a full region
    for (uint32_t seed : {1u, 2u, 3u}) {
        model_run m(256 * 1024, seed);
        for (int i = 0; i < 6000; ++i) {
            // A failed ASSERT inside step() returns from step() alone; this wrapper is what ends
            // the test, before the model and the region drift apart and flood the log.
            ASSERT_NO_FATAL_FAILURE(m.step()) << "seed " << seed << " step " << i;
            if (i % 97 == 0) {
                ASSERT_NO_FATAL_FAILURE(m.expect_consistent()) << "seed " << seed << " step " << i;
            }
        }
        m.expect_consistent();
        // The sequence reached every path: a full region, growth and its refusal.
        EXPECT_GT(m.refused, 0u);
        EXPECT_GT(m.grown, 0u);
        EXPECT_GT(m.not_grown, 0u);
        // Frees by ascending handle while iterating. That is sound because only the region
        // changes; the map keeps its entries.
        for (auto &[h, l] : m.blocks) ASSERT_EQ(mbuf_free(m.b, h), 0);
        EXPECT_EQ(query(m.b, 1), 0u);
        EXPECT_EQ(query(m.b, 3), 0u);
        mbuf__counts n = walk_ok(m.b);
        EXPECT_EQ(n.blocks, 1u) << "free neighbours were not merged";
        // The one block is the whole region again.
        uint32_t h = 0;
        // The request plus its head is exactly the size of the one free block, so it succeeds only
        // if merging gave back every byte.
        EXPECT_EQ(mbuf_alloc(m.b, n.largest_free - k_mbuf__block_head, &h), 0);
        EXPECT_EQ(h, k_mbuf__first + k_mbuf__block_head);
    }
}

TEST(Mbuf, InPlaceGrowAndShrink) {
    orvex_test::log_capture logs;
    region r(64 * 1024);
    mbuf *b = mbuf_init(r.data(), r.size());
    ASSERT_NE(b, nullptr);
    uint32_t a = 0, x = 0, c = 0;
    ASSERT_EQ(mbuf_alloc(b, 100, &a), 0);
    ASSERT_EQ(mbuf_alloc(b, 100, &x), 0);
    ASSERT_EQ(mbuf_alloc(b, 100, &c), 0);
    // 100 bytes plus the 8-byte head round up to 112, and the second block follows the first with
    // no gap.
    EXPECT_EQ(x, a + 112);
    std::memset(r.at(a), 0x5a, 100);
    ASSERT_EQ(mbuf_free(b, x), 0);
    EXPECT_EQ(mbuf_realloc(b, a, 200), 0); // into the freed neighbour
    // 216 plus 8 is 224, exactly the two 112-byte blocks together. That leaves the rest of the
    // region as the only free block.
    EXPECT_EQ(mbuf_realloc(b, a, 216), 0); // the whole neighbour, no tail left
    EXPECT_EQ(walk_ok(b).free_blocks, 1u);
    EXPECT_EQ(mbuf_realloc(b, a, 400), -2); // c is in the way
    EXPECT_TRUE(logs.has({"err: mbuf_realloc(", "no room to grow in place", "basekit/mbuf:"}));
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(r.at(a)[i], 0x5a);
    EXPECT_EQ(mbuf_realloc(b, a, 10), 0); // the tail comes back as a free block
    uint32_t y = 0;
    ASSERT_EQ(mbuf_alloc(b, 150, &y), 0);
    // Shrinking to 10 bytes leaves a 24-byte block, so 200 of the 224 bytes come free. The
    // 160-byte block needed for 150 is cut from their start.
    EXPECT_EQ(y, a + 24);
    EXPECT_EQ(query(b, 1), 24u + 160 + 112);
    // The last block grows into the free rest of the region.
    EXPECT_EQ(mbuf_realloc(b, c, 30000), 0);
    EXPECT_EQ(mbuf_check(b, __FILE__, __LINE__), 0);
    for (uint32_t h : {a, y, c}) ASSERT_EQ(mbuf_free(b, h), 0);
    EXPECT_EQ(walk_ok(b).blocks, 1u);
}

TEST(Mbuf, HandlesHoldInACopyAtAnotherAddress) {
    region r(64 * 1024);
    mbuf *b = mbuf_init(r.data(), r.size());
    ASSERT_NE(b, nullptr);
    uint32_t h[3];
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(mbuf_alloc(b, 40 + i, &h[i]), 0);
        std::memcpy(mbuf_get_pointer(b, h[i]), "block", 6);
    }
    region copy(r.size());
    // A plain byte copy is enough to move a region, because the links and handles in it are
    // offsets and not addresses.
    std::memcpy(copy.data(), r.data(), r.size());
    auto *b2 = static_cast<mbuf *>(copy.data());
    EXPECT_EQ(mbuf_check(b2, __FILE__, __LINE__), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        auto *p = static_cast<char *>(mbuf_get_pointer(b2, h[i]));
        ASSERT_EQ(p, reinterpret_cast<char *>(copy.at(h[i])));
        EXPECT_STREQ(p, "block");
    }
    EXPECT_EQ(mbuf_free(b2, h[1]), 0);
    EXPECT_EQ(mbuf_get_pointer(b2, h[1]), nullptr);
    EXPECT_NE(mbuf_get_pointer(b, h[1]), nullptr); // the original is another region
}

TEST(Mbuf, ArgumentsRefused) {
    orvex_test::log_capture logs;
    region r(8192);
    EXPECT_EQ(mbuf_init(nullptr, 8192), nullptr);
    // The region is 8-byte aligned, so an address 4 bytes into it is not.
    EXPECT_EQ(mbuf_init(r.at(4), 8000), nullptr);
    EXPECT_EQ(mbuf_init(r.data(), 4095), nullptr);
    EXPECT_TRUE(logs.has({"err: mbuf_init(", "invalid param"}));
    mbuf *b = mbuf_init(r.data(), 8190); // the odd tail is left unused
    ASSERT_NE(b, nullptr);
    uint32_t h = 0;
    EXPECT_EQ(mbuf_alloc(b, 0, &h), -1);
    EXPECT_EQ(mbuf_alloc(b, 8, nullptr), -1);
    EXPECT_EQ(mbuf_alloc(nullptr, 8, &h), -1);
    // Sizes that can never fit are answered with -2, like a full region, and not with -1. This one
    // would wrap round if the head were added in 32 bits.
    EXPECT_EQ(mbuf_alloc(b, 0xffffffffu, &h), -2);
    EXPECT_EQ(mbuf_alloc(b, 8190, &h), -2);
    ASSERT_EQ(mbuf_alloc(b, 64, &h), 0);
    EXPECT_EQ(mbuf_get_size(b, h), 64u);
    // Each value misses a block start in its own way: zero, inside the user bytes, inside the
    // block's head, unaligned, at the usable end (8190 rounded down to 8184), far outside, and
    // inside the region's own header.
    for (uint32_t bad : {0u, h + 8, h - 4, h + 1, 8184u, 0xfffffff8u, 8u}) {
        EXPECT_EQ(mbuf_get_pointer(b, bad), nullptr) << bad;
        EXPECT_EQ(mbuf_get_size(b, bad), 0u) << bad;
        EXPECT_EQ(mbuf_free(b, bad), -1) << bad;
        EXPECT_EQ(mbuf_realloc(b, bad, 10), -1) << bad;
    }
    EXPECT_EQ(mbuf_realloc(b, h, 0), -1);
    EXPECT_EQ(mbuf_get_handle(b, r.at(h) + 8), 0u);
    EXPECT_EQ(mbuf_get_handle(b, r.data()), 0u);
    EXPECT_EQ(mbuf_get_handle(b, &h), 0u);
    EXPECT_EQ(mbuf_get_handle(b, nullptr), 0u);
    uint64_t wide = 0;
    EXPECT_EQ(mbuf_query(b, 2, 8, &wide), 0);
    EXPECT_EQ(wide, 8190u);
    EXPECT_EQ(query(b, 3), 1u);
    // The 64 requested bytes plus the 8-byte head; used bytes are counted per block and not per
    // request.
    EXPECT_EQ(query(b, 1), 72u);
    uint32_t v;
    EXPECT_EQ(mbuf_query(b, 4, 4, &v), -1);
    EXPECT_EQ(mbuf_query(b, 1, 2, &v), -1);
    EXPECT_EQ(mbuf_query(b, 1, 4, nullptr), -1);
    EXPECT_EQ(mbuf_free(b, h), 0);
    EXPECT_EQ(mbuf_free(b, h), -1); // twice
    EXPECT_TRUE(logs.has({"err: mbuf_free(", "invalid handle"}));
    EXPECT_EQ(mbuf_check(nullptr, "x", 1), -1);
    EXPECT_EQ(mbuf_repair(nullptr, "x", 1), -1);
}

// A region with blocks a, b, c, d, e and b and d freed: two free blocks of
// one class in one list, and the free rest at the end.
struct damage_fixture {
    damage_fixture() : r(64 * 1024) {
        buf = mbuf_init(r.data(), r.size());
        // Blocks a, c and e stay allocated, so neither b nor d can merge with a neighbour or with
        // the free rest. Freeing b before d puts d first in the list, with b as its successor.
        for (uint32_t &h : hs) EXPECT_EQ(mbuf_alloc(buf, 100, &h), 0);
        EXPECT_EQ(mbuf_free(buf, hs[1]), 0);
        EXPECT_EQ(mbuf_free(buf, hs[3]), 0);
    }
    // Gives a raw 32-bit word of the region. In a block, word +0 holds size and flags, +4 the tag,
    // and in a free block +8 and +12 hold the next and previous links; a 112-byte block has its
    // footer at +108.
    uint32_t &w(uint32_t off) { return *reinterpret_cast<uint32_t *>(r.at(off)); }
    uint32_t block(int i) { return hs[i] - k_mbuf__block_head; }
    region r;
    mbuf *buf = nullptr;
    uint32_t hs[5] = {};
};

struct damage_case {
    const char *name;
    std::function<void(damage_fixture &)> apply;
    int32_t repaired = 0; // what mbuf_repair gives on a copy
};

TEST(Mbuf, DamageIsReportedNotFollowed) {
    // Each case spoils one thing in a fresh fixture. Damage to the region's own first words cannot
    // be repaired and expects -3; for the others repair must succeed.
    const damage_case cases[] = {
        {"magic", [](damage_fixture &f) { f.r.at(0)[0] = 'x'; }, -3},
        {"size word (seal broken)", [](damage_fixture &f) { f.w(8) = 0x40000000u; }, -3},
        {"used header overrun", [](damage_fixture &f) { f.w(f.block(2)) = 0x41414141u; }},
        {"used header tag", [](damage_fixture &f) { f.w(f.block(0) + 4) ^= 1; }},
        {"free next out of range", [](damage_fixture &f) { f.w(f.block(3) + 8) = 0x7ffffff8u; }},
        {"free next at a used block", [](damage_fixture &f) { f.w(f.block(3) + 8) = f.block(2); }},
        {"free prev mid-block", [](damage_fixture &f) { f.w(f.block(1) + 12) = f.block(2) + 16; }},
        {"free list cycle", [](damage_fixture &f) { f.w(f.block(1) + 8) = f.block(1); }},
        {"free footer", [](damage_fixture &f) { f.w(f.block(1) + 108) = 8; }},
        {"class head mid-block",
         [](damage_fixture &f) {
             // The fixture's 100-byte requests make 112-byte blocks, so this is the class that
             // holds d and b. Its head is pointed at the user bytes of a.
             mbuf__::bin c = mbuf__::bin_of(112);
             f.buf->heads[c.fl][c.sl] = f.block(0) + 8;
         }},
        {"class bitmap", [](damage_fixture &f) { f.buf->sl_map[mbuf__::bin_of(112).fl] = 0; }},
        {"used counters", [](damage_fixture &f) { f.buf->used_blocks += 1; }},
        {"free-before flag",
         [](damage_fixture &f) {
             // Clears the flag that says the block before c is free, then computes a matching tag.
             // The header of c is now valid taken alone, and only comparing it with the free block
             // b reveals the damage.
             uint32_t at = f.block(2), sf = f.w(at) & ~mbuf__::k_prev_free;
             f.w(at) = sf;
             f.w(at + 4) = mbuf__::tag_of(at, sf);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orvex_test::log_capture logs;
        damage_fixture f;
        ASSERT_EQ(mbuf_check(f.buf, "caller.cpp", 77), 0);
        c.apply(f);
        EXPECT_EQ(mbuf_check(f.buf, "caller.cpp", 77), -3);
        EXPECT_TRUE(logs.has({"err: mbuf_check(", "file[caller.cpp], line[77]", "basekit/mbuf_check:"}));
        // A repaired copy checks and keeps every allocated block with its bytes.
        for (uint32_t h : {f.hs[0], f.hs[2], f.hs[4]}) std::memset(f.r.at(h), int(h), 100);
        region copy(f.r.size());
        // Repair works on a copy because the calls further down need the region still damaged.
        copy.words = f.r.words;
        auto *cb = static_cast<mbuf *>(copy.data());
        EXPECT_EQ(mbuf_repair(cb, "caller.cpp", 79), c.repaired);
        EXPECT_TRUE(logs.has({"mbuf_repair(", "file[caller.cpp], line[79]", "basekit/mbuf_repair:"}));
        if (c.repaired == 0) {
            EXPECT_EQ(mbuf_check(cb, "caller.cpp", 80), 0);
            EXPECT_EQ(query(cb, 3), 3u);
            for (uint32_t h : {f.hs[0], f.hs[2], f.hs[4]}) {
                const auto *p = static_cast<const unsigned char *>(mbuf_get_pointer(cb, h));
                ASSERT_NE(p, nullptr) << h;
                // memset stored only the low byte of the handle, so the comparison narrows it the
                // same way.
                for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(h)) << h;
            }
        }
        // Every entry answers over the damaged bytes; none follows a bad link.
        for (int round = 0; round < 2; ++round) {
            for (uint32_t size : {100u, 8u, 2000u}) {
                uint32_t h = 0;
                int32_t res = mbuf_alloc(f.buf, size, &h);
                // -2 is not accepted: the free rest of the 64 KiB region has room for each of
                // these sizes, so a refusal can only be due to the damage.
                EXPECT_TRUE(res == 0 || res == -3) << res;
                if (res == 0) {
                    EXPECT_NE(mbuf_get_pointer(f.buf, h), nullptr);
                }
            }
            for (uint32_t h : f.hs) {
                (void)mbuf_get_pointer(f.buf, h);
                (void)mbuf_get_handle(f.buf, f.r.at(h));
                int32_t res = mbuf_realloc(f.buf, h, 300);
                EXPECT_TRUE(res >= -3 && res <= 0) << res;
                res = mbuf_free(f.buf, h);
                EXPECT_TRUE(res >= -3 && res <= 0) << res;
            }
            const int32_t again = mbuf_check(f.buf, "caller.cpp", 78);
            // Both answers are allowed because the calls above may themselves have rewritten the
            // damaged word.
            EXPECT_TRUE(again == 0 || again == -3) << again;
        }
    }
}

TEST(Mbuf, DamageOnTheWayIsRefusedBeforeAnyWrite) {
    orvex_test::log_capture logs;
    damage_fixture f;
    // The free list of 112-byte blocks is d -> b; b's successor link now
    // points out of the region. Whatever would unlink b must refuse and
    // leave every byte as it was.
    f.w(f.block(1) + 8) = 0x7ffffff8u;
    std::vector<uint64_t> before = f.r.words;
    EXPECT_EQ(mbuf_free(f.buf, f.hs[0]), -3);         // a would merge with b
    // 150 bytes need a 160-byte block and a has 112, so growing means taking b out of its list,
    // through the link that is spoiled.
    EXPECT_EQ(mbuf_realloc(f.buf, f.hs[0], 150), -3); // a would grow into b
    EXPECT_TRUE(f.r.words == before);
    uint32_t h = 0;
    EXPECT_EQ(mbuf_alloc(f.buf, 100, &h), 0); // d, first in the list, is sound
    EXPECT_EQ(h, f.hs[3]);
    // A new snapshot is needed, as the allocation of d just wrote to the region.
    before = f.r.words;
    EXPECT_EQ(mbuf_alloc(f.buf, 100, &h), -3); // b is next
    EXPECT_TRUE(logs.has({"err: mbuf_alloc(", "region damaged"}));
    EXPECT_TRUE(f.r.words == before);
    EXPECT_EQ(mbuf_free(f.buf, f.hs[4]), 0); // away from the damage
}

// A grows in place into N, the second block of a class whose first block
// is M; the rest of N stays in that class and goes first in it. The class's
// first word is damaged: it names the used block C, or lies outside the
// region. The grow must refuse before it writes (C's bytes, the rest of N).
TEST(Mbuf, GrowIntoASecondBlockOfAClassChecksItsFirst) {
    struct head_case {
        const char *name;
        bool at_c; // else out of range
    } cases[] = {{"the class's first names a used block", true}, {"the class's first is out of range", false}};
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        orvex_test::log_capture logs;
        region r(16 * 1024);
        mbuf *b = mbuf_init(r.data(), r.size());
        ASSERT_NE(b, nullptr);
        uint32_t a = 0, n = 0, x = 0, m = 0, cc = 0, rest = 0;
        for (auto [h, size] : {std::pair{&a, 24u}, {&n, 1100u}, {&x, 24u}, {&m, 1100u}, {&cc, 24u}})
            ASSERT_EQ(mbuf_alloc(b, size, h), 0);
        // Takes all remaining space, so that n and m are the only free blocks once they are
        // released.
        ASSERT_EQ(mbuf_alloc(b, walk_ok(b).largest_free - k_mbuf__block_head, &rest), 0);
        ASSERT_EQ(mbuf_free(b, n), 0);
        ASSERT_EQ(mbuf_free(b, m), 0); // first of the class, before n
        const mbuf__::bin cls = mbuf__::bin_of(1112);
        ASSERT_EQ(b->heads[cls.fl][cls.sl], m - k_mbuf__block_head);
        std::memset(r.at(cc), 0x3c, 24);
        // Putting the rest of n at the front of the list would write a previous link into the
        // block named here. With C as that block the link, at block offset 12, falls on C's user
        // bytes 4 to 7.
        b->heads[cls.fl][cls.sl] = c.at_c ? cc - k_mbuf__block_head : 0x7ffffff8u;
        const std::vector<uint64_t> before = r.words;
        // The block of a goes from 32 to 48 bytes, which takes 16 from the 1112-byte n and leaves
        // 1096 to go back into the class.
        EXPECT_EQ(mbuf_realloc(b, a, 40), -3);
        EXPECT_TRUE(logs.has({"err: mbuf_realloc(", "region damaged", "basekit/mbuf:"}));
        EXPECT_TRUE(r.words == before) << "the region was written";
        for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(r.at(cc)[i], 0x3c);
    }
}

// Runs every entry over a region of unknown state: results are codes,
// never a crash or an access outside the region (ASan checks that).
void every_entry(mbuf *b, const std::vector<uint32_t> &handles) {
    const int32_t checked = mbuf_check(b, __FILE__, __LINE__);
    EXPECT_TRUE(checked == 0 || checked == -3) << checked;
    uint32_t v;
    (void)mbuf_query(b, 1, 4, &v);
    for (uint32_t h : handles) {
        (void)mbuf_get_pointer(b, h);
        int32_t r = mbuf_realloc(b, h, 500);
        EXPECT_TRUE(r >= -3 && r <= 0) << r;
        r = mbuf_free(b, h);
        EXPECT_TRUE(r >= -3 && r <= 0) << r;
    }
    for (uint32_t size : {40u, 400u, 4000u}) {
        uint32_t h = 0;
        const int32_t r = mbuf_alloc(b, size, &h);
        EXPECT_TRUE(r >= -3 && r <= 0) << r;
    }
}

void fill(mbuf *b, uint32_t h, uint32_t size) {
    auto *p = static_cast<unsigned char *>(mbuf_get_pointer(b, h));
    // The pattern depends on both handle and position, so swapped or shifted contents are noticed
    // as well as overwritten ones. The handle must name a live block, since the pointer is used
    // unchecked.
    for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(h * 7 + i);
}

bool holds(mbuf *b, uint32_t h, uint32_t size) {
    const auto *p = static_cast<const unsigned char *>(mbuf_get_pointer(b, h));
    if (!p || mbuf_get_size(b, h) < size) return false;
    for (uint32_t i = 0; i < size; ++i)
        if (p[i] != static_cast<unsigned char>(h * 7 + i)) return false;
    return true;
}

// A process that dies inside an entry leaves any mix of the words that
// entry changes: each such mix is accepted or reported, and mbuf_repair
// makes it consistent again without losing an allocated block or a byte.
TEST(Mbuf, TornOperationsAreAcceptedOrReported) {
    orvex_test::log_capture logs;
    region r(32 * 1024);
    mbuf *b = mbuf_init(r.data(), r.size());
    ASSERT_NE(b, nullptr);
    std::mt19937 rng(5);
    std::vector<uint32_t> live;
    std::vector<uint32_t> asked; // user bytes filled, per live block
    uint32_t reported = 0, mixes = 0;
    for (int op = 0; op < 300; ++op) {
        const std::vector<uint64_t> before = r.words;
        // Kind 0 allocates, 1 resizes and 2 frees; with nothing live only an allocation is
        // possible. The fixed seed makes every run repeat the same sequence.
        const uint32_t kind = live.empty() ? 0 : rng() % 3;
        const size_t pick = live.empty() ? 0 : rng() % live.size();
        const uint32_t want = 1 + rng() % 1500;
        int32_t result = -1;
        uint32_t got = 0;
        if (kind == 0) {
            result = mbuf_alloc(b, want, &got);
        } else if (kind == 1) {
            result = mbuf_realloc(b, live[pick], want);
        } else {
            ASSERT_EQ(mbuf_free(b, live[pick]), 0);
        }
        ASSERT_EQ(mbuf_check(b, __FILE__, __LINE__), 0);
        const std::vector<uint64_t> sound = r.words;
        ASSERT_EQ(mbuf_repair(b, __FILE__, __LINE__), 0);
        ASSERT_TRUE(r.words == sound) << "a consistent region is left as it was";
        const uint32_t *old_w = reinterpret_cast<const uint32_t *>(before.data());
        const uint32_t *new_w = reinterpret_cast<const uint32_t *>(r.words.data());
        std::vector<size_t> changed;
        for (size_t i = 0; i < before.size() * 2; ++i)
            if (old_w[i] != new_w[i]) changed.push_back(i);
        // With fewer than two changed words a mix could only be the state before or after the
        // operation, so there is nothing torn to test.
        for (int k = 0; changed.size() >= 2 && k < 6; ++k) {
            region torn(r.size());
            torn.words = before;
            auto *w = reinterpret_cast<uint32_t *>(torn.words.data());
            // Each changed word takes its new value on a coin toss. The words are mixed in 32-bit
            // units, so the two halves of one 64-bit element can come from different states.
            for (size_t i : changed)
                if (rng() % 2) w[i] = new_w[i];
            auto *tb = static_cast<mbuf *>(torn.data());
            ++mixes;
            if (mbuf_check(tb, __FILE__, __LINE__) != 0) ++reported;
            region fixed(r.size());
            // Copied before every_entry runs, because that call resizes, frees and allocates in
            // the torn region.
            fixed.words = torn.words;
            ASSERT_NO_FATAL_FAILURE(every_entry(tb, live));

            auto *fb = static_cast<mbuf *>(fixed.data());
            ASSERT_EQ(mbuf_repair(fb, __FILE__, __LINE__), 0) << "op " << op << " mix " << k;
            ASSERT_EQ(mbuf_check(fb, __FILE__, __LINE__), 0) << "op " << op << " mix " << k;
            // live still describes the state before this operation, so a block that was just being
            // allocated is not looked for.
            for (size_t i = 0; i < live.size(); ++i) {
                if (kind == 2 && i == pick) continue; // asked to go: either answer is right
                // A torn resize may end at either size, so only the shorter length is promised:
                // 500 bytes going to 200 must keep 200, and 500 going to 900 must keep 500.
                const uint32_t keep = (kind == 1 && i == pick) ? std::min(asked[i], want) : asked[i];
                ASSERT_TRUE(holds(fb, live[i], keep)) << "op " << op << " mix " << k << " block " << i;
                if (kind != 1 || i != pick) {
                    ASSERT_EQ(mbuf_get_size(fb, live[i]), mbuf_get_size(b, live[i]));
                }
            }
            // The repaired region works on: every block frees.
            for (size_t i = 0; i < live.size(); ++i) {
                if (kind != 2 || i != pick) {
                    ASSERT_EQ(mbuf_free(fb, live[i]), 0) << "op " << op << " mix " << k;
                }
            }
            ASSERT_EQ(mbuf_check(fb, __FILE__, __LINE__), 0);
        }
        // The lists are updated last, since the mixes above compare against the old state.
        // Refilling here also puts the user bytes into the next round's snapshot, outside the
        // words an operation changes.
        if (kind == 0 && result == 0) {
            live.push_back(got);
            asked.push_back(want);
            fill(b, got, want);
        } else if (kind == 1 && result == 0) {
            asked[pick] = want;
            fill(b, live[pick], want);
        } else if (kind == 2) {
            live.erase(live.begin() + static_cast<long>(pick));
            asked.erase(asked.begin() + static_cast<long>(pick));
        }
    }
    EXPECT_GT(reported, mixes / 2) << "most torn mixes should be visible";
}

} // namespace
