/*
 * Checks that a record with strings, arrays and nested records can be packed into one flat block
 * by pack_copy, moved, and made usable again by pack_decode. A record is first filled by the test
 * kit, then copied so that its parts follow it in the block and its pointers are written for a
 * chosen base address, then decoded against that same base. The later tests spoil the source or
 * the block and require an exact error code, a log line naming the field, and untouched bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "pack_testkit.h"
#include "postbus.h"

namespace {

using pack_kit::block_of;
using pack_kit::sample;

// pack_decode takes the sender's base address as two 32-bit halves, low half first; these two
// functions split a pointer that way.
uint32_t lo(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t hi(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 32); }

// Moves a block to another address and decodes it there against the base
// its pointers were written for.
std::vector<uint8_t> moved(const std::vector<uint8_t> &block, const void *old_base, const pack_def *def,
                           int32_t *rc) {
    std::vector<uint8_t> there(block.size() + 64);
    there.resize(block.size());
    std::memcpy(there.data(), block.data(), block.size());
    *rc = pack_decode(def, there.data(), static_cast<uint32_t>(there.size()), 0, 1, lo(old_base), hi(old_base));
    // Returning the vector keeps its heap buffer, so the addresses pack_decode wrote into the
    // block still point inside it for the caller.
    return there;
}

TEST(PackCopyDecode, RecordsOfEveryKindSurviveAMove) {
    for (int variant : {0, 1, 2}) {
        sample s;
        pack_kit::fill(s, variant);
        std::vector<uint8_t> block = block_of(&fx_all_def, &s.rec);
        ASSERT_FALSE(block.empty()) << variant;
        std::string why;
        EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, block.data(), &why)) << variant << " " << why;
        EXPECT_TRUE(pack_kit::pointers_within(&fx_all_def, block.data(), block.data(), block.data() + block.size()));
        int32_t rc;
        std::vector<uint8_t> there = moved(block, block.data(), &fx_all_def, &rc);
        ASSERT_EQ(rc, 0) << variant;
        EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, there.data(), &why)) << variant << " " << why;
        EXPECT_TRUE(pack_kit::pointers_within(&fx_all_def, there.data(), there.data(), there.data() + there.size()));
        // Decoding again with the receiver's own base changes nothing.
        const std::vector<uint8_t> decoded = there;
        // The pointers already refer to this address, so decoding against it must give back the
        // same bytes.
        ASSERT_EQ(pack_decode(&fx_all_def, there.data(), static_cast<uint32_t>(there.size()), 0, 0, lo(there.data()),
                              hi(there.data())),
                  0);
        EXPECT_EQ(there, decoded);
    }
}

TEST(PackCopyDecode, OffsetBlocksAndTraceRecords) {
    // dst_base null: pointers are offsets from the block, decoded with base 0.
    sample s;
    pack_kit::fill(s, 1);
    std::vector<uint8_t> b(4096);
    int32_t n = pack_copy(&fx_all_def, b.data(), nullptr, 0, 4096, 144, &s.rec, &s.rec, 0);
    ASSERT_GT(n, 0);
    // pack_copy returns only the bytes of the parts. The record itself takes the first 144 bytes,
    // the offset given for the parts, and has to be added to get the block's size.
    b.resize(144 + static_cast<size_t>(n));
    ASSERT_EQ(pack_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), 0, 0, 0, 0), 0);
    std::string why;
    EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, b.data(), &why)) << why;

    // A trap of three trace records, each with its strings.
    std::vector<trace_pack_rec> packs(3);
    // The slots keep raw pointers into these strings. A deque does not move its elements on
    // push_back, while a vector would relocate them and leave pointers to short strings dangling.
    std::deque<std::string> keep;
    for (size_t i = 0; i < packs.size(); ++i) {
        trace_pack_rec &p = packs[i];
        std::memset(&p, 0, sizeof p);
        std::memcpy(&p.type, "Info", 4);
        keep.push_back("comp" + std::to_string(i));
        pack_slot_set(&p.comp_name, static_cast<uint32_t>(keep.back().size()), keep.back().data());
        keep.push_back("file.c");
        pack_slot_set(&p.file, 6, keep.back().data());
        p.line = static_cast<uint32_t>(100 + i);
        p.time = pack_get_date();
        p.l_cid = -1;
        // Lengths 0, 7 and 14, so the first record carries an empty content string.
        keep.push_back(std::string(i * 7, 'x'));
        pack_slot_set(&p.content, static_cast<uint32_t>(keep.back().size()), keep.back().data());
    }
    trace_trap_rec trap;
    // The trap holds a pointer to packs, so packs and keep must both outlive the copy and the
    // comparison at the end.
    pack_slot_set(&trap.trace_pack, 3, packs.data());
    std::vector<uint8_t> tb = block_of(&pack_type_trace_trap, &trap);
    ASSERT_FALSE(tb.empty());
    int32_t rc;
    std::vector<uint8_t> there = moved(tb, tb.data(), &pack_type_trace_trap, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(pack_kit::equal(&pack_type_trace_trap, &trap, there.data(), &why)) << why;
}

// Parts are aligned from the block, where the receiver checks them; the
// base only names the pointers, whatever its low bits.
TEST(PackCopyDecode, PartsAlignFromTheBlockWhateverTheBase) {
    sample s;
    pack_kit::fill(s, 1);
    const std::vector<uint8_t> plain = block_of(&fx_all_def, &s.rec);
    ASSERT_FALSE(plain.empty());
    for (uintptr_t base : {uintptr_t{0x10000000}, uintptr_t{0x10000001}, uintptr_t{0x10000002},
                           uintptr_t{0x10000003}, uintptr_t{0x7ffff00000000005}}) {
        SCOPED_TRACE(base);
        std::vector<uint8_t> b(4096);
        // This address is only a number to write pointers against. The bytes go to b and nothing
        // is read through the base, so it need not be mapped.
        const void *dst_base = reinterpret_cast<const void *>(base);
        const int32_t n = pack_copy(&fx_all_def, b.data(), dst_base, 0, 4096, 144, &s.rec, &s.rec, 0);
        ASSERT_GT(n, 0);
        // If alignment were taken from the base, an odd one such as 0x10000001 would shift the
        // padding and change this total.
        EXPECT_EQ(144u + static_cast<uint32_t>(n), plain.size()) << "same layout as a plain block";
        b.resize(144 + static_cast<size_t>(n));
        ASSERT_EQ(pack_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), 0, 1, lo(dst_base), hi(dst_base)), 0);
        std::string why;
        EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, b.data(), &why)) << why;
    }
}

TEST(PackCopy, NeverWritesPastItsRoomAndRefusesBadSources) {
    sample s;
    pack_kit::fill(s, 1);
    std::vector<uint8_t> full = block_of(&fx_all_def, &s.rec);
    ASSERT_FALSE(full.empty());
    uint32_t need = static_cast<uint32_t>(full.size());
    orvex_test::log_capture logs;
    for (uint32_t room = 144; room <= need; ++room) {
        // The 16 bytes beyond the needed size act as a guard: they must keep their pattern even
        // when the copy succeeds.
        std::vector<uint8_t> b(need + 16, 0xA5);
        int32_t n = pack_copy(&fx_all_def, b.data(), b.data(), 0, room, 144, &s.rec, &s.rec, 0);
        if (room < need) {
            ASSERT_EQ(n, PACK_ERR_ROOM) << room;
            // Nothing is written unless all of it fits.
            for (uint8_t v : b) ASSERT_EQ(v, 0xA5) << room;
        } else {
            ASSERT_EQ(n, static_cast<int32_t>(need - 144));
            for (size_t k = need; k < b.size(); ++k) ASSERT_EQ(b[k], 0xA5);
        }
    }
    EXPECT_TRUE(logs.has({"err: pack_copy(def[", "fx_all:22222222", "room too small", "pack_copy:"}));

    // A source or argument that pack_copy must refuse: brk spoils the filled record, and
    // var_offset and flags are passed on as they are.
    struct bad {
        const char *what;
        std::function<void(fx_all &)> brk;
        uint32_t var_offset, flags;
        int32_t code;
        const char *line;
    };
    // Gives the slot a pointer that is not null, so the count is the only thing wrong with it.
    int32_t dummy[9] = {};
    // An offset of 100 would lay the parts over bytes 100 to 143 of the 144-byte record, which is
    // why that case fails with a sound source.
    const bad cases[] = {
        {"count above max", [&](fx_all &r) { pack_slot_set(&r.ints, FX_INTS_MAX + 1, dummy); }, 144, 0,
         PACK_ERR_COUNT, "field[fx_all.ints] count outside min..max"},
        {"null with a count", [](fx_all &r) { pack_slot_set(&r.text, 3, nullptr); }, 144, 0, PACK_ERR_PARAM,
         "field[fx_all.text] null pointer with a count"},
        {"nested null", [&](fx_all &r) { pack_slot_set(&(const_cast<fx_inner *>(s.inners.data()))[1].name, 2, nullptr); (void)r; },
         144, 0, PACK_ERR_PARAM, "field[fx_all.inners[1].name] null pointer"},
        {"parts over the record", [](fx_all &) {}, 100, 0, PACK_ERR_PARAM, "invalid param"},
        {"flags", [](fx_all &) {}, 144, 1, PACK_ERR_PARAM, "invalid param"},
    };
    for (const bad &c : cases) {
        sample t;
        pack_kit::fill(t, 0);
        // Each case starts from a freshly filled record. It has to be this same s, because the
        // nested case reaches its inner records through the captured reference.
        s = sample();
        pack_kit::fill(s, 0);
        c.brk(s.rec);
        std::vector<uint8_t> b(4096, 0x5A);
        logs.clear();
        EXPECT_EQ(pack_copy(&fx_all_def, b.data(), b.data(), c.flags, 4096, c.var_offset, &s.rec, &s.rec, 0), c.code)
            << c.what;
        EXPECT_TRUE(logs.has({"err: pack_copy(", c.line})) << c.what;
        for (uint8_t v : b) ASSERT_EQ(v, 0x5A) << c.what;
    }
}

// A valid block of the every-kind record, broken one way per case.
struct hostile {
    const char *what;
    std::function<void(std::vector<uint8_t> &, uint64_t base)> brk;
    int32_t code;
    const char *line;
    uint32_t big_endian = 0;
};

// A slot is a 4-byte count followed directly by an 8-byte pointer. The pointer may therefore be
// unaligned, and memcpy is used to read and write it.
void set_ptr(std::vector<uint8_t> &b, size_t slot, uint64_t p) { std::memcpy(b.data() + slot + 4, &p, 8); }
uint64_t get_ptr(const std::vector<uint8_t> &b, size_t slot) {
    uint64_t p;
    std::memcpy(&p, b.data() + slot + 4, 8);
    return p;
}
void set_count(std::vector<uint8_t> &b, size_t slot, uint32_t n) { std::memcpy(b.data() + slot, &n, 4); }

TEST(PackDecode, HostileBlocksAreRefusedWithTheirFieldAndLeftAsTheyWere) {
    sample s;
    pack_kit::fill(s, 0);
    const std::vector<uint8_t> good = block_of(&fx_all_def, &s.rec);
    ASSERT_FALSE(good.empty());
    // A fixed base below 4 GiB has a high half of zero, which also lets the same block stand for
    // one from a 32-bit sender.
    const uint64_t base = 0x10000000ull;
    // Re-base the good block so its pointers refer to `base`.
    std::vector<uint8_t> rebased(good.size());
    // The room is exactly the size of the first block. It is enough because the layout does not
    // depend on the base.
    ASSERT_GT(pack_copy(&fx_all_def, rebased.data(), reinterpret_cast<void *>(base), 0,
                        static_cast<uint32_t>(rebased.size()), 144, &s.rec, &s.rec, 0),
              0);
    // These offsets are constants, so the lambdas below can use them without capturing them; end
    // is known only at run time and has to be captured.
    const size_t text = offsetof(fx_all, text), blob = offsetof(fx_all, blob), ints = offsetof(fx_all, ints);
    const size_t inners = offsetof(fx_all, inners), octets = offsetof(fx_all, octets);
    // One past the last valid address, as the sender would see it.
    const uint64_t end = base + rebased.size();
    const hostile cases[] = {
        {"pointer before the data", [](auto &b, uint64_t bs) { set_ptr(b, text, bs - 8); }, PACK_ERR_RANGE,
         "field[fx_all.text] pointer before the data"},
        {"pointer past the data", [&](auto &b, uint64_t) { set_ptr(b, blob, end); }, PACK_ERR_RANGE,
         "field[fx_all.blob] part past the end"},
        {"part running past the end", [&](auto &b, uint64_t) { set_ptr(b, blob, end - 2); }, PACK_ERR_RANGE,
         "field[fx_all.blob] part past the end"},
        {"pointer - base overflows", [](auto &b, uint64_t) { set_ptr(b, blob, ~uint64_t{0}); }, PACK_ERR_RANGE,
         "field[fx_all.blob] part past the end"},
        {"count above max", [](auto &b, uint64_t) { set_count(b, ints, FX_INTS_MAX + 1); }, PACK_ERR_COUNT,
         "field[fx_all.ints] count outside min..max"},
        {"array past the end", [&](auto &b, uint64_t) { set_ptr(b, ints, end - 8); }, PACK_ERR_RANGE,
         "field[fx_all.ints] part past the end"},
        {"unterminated string", [](auto &b, uint64_t bs) { b[get_ptr(b, text) - bs + 5] = '!'; }, PACK_ERR_STRING,
         "field[fx_all.text] string not terminated"},
        {"nested unterminated",
         [](auto &b, uint64_t bs) {
             // Follows the pointers by hand: subtracting the base gives the array's offset in the
             // block, and inners[1] starts one element further. The byte overwritten is the
             // terminator behind a two-character name.
             size_t arr = get_ptr(b, inners) - bs;
             size_t name = arr + sizeof(fx_inner) + offsetof(fx_inner, name);
             b[get_ptr(b, name) - bs + 2] = 'x';
         },
         PACK_ERR_STRING, "field[fx_all.inners[1].name] string not terminated"},
        {"part overlapping the record", [](auto &b, uint64_t bs) { set_ptr(b, blob, bs + 8); }, PACK_ERR_OVERLAP,
         "part overlapping the record"},
        {"two parts on the same bytes", [](auto &b, uint64_t) { set_ptr(b, octets, get_ptr(b, blob)); set_count(b, octets, 4); },
         PACK_ERR_OVERLAP, "part overlapping another part"},
        {"misaligned array", [](auto &b, uint64_t) { set_ptr(b, ints, get_ptr(b, ints) + 2); }, PACK_ERR_RANGE,
         "field[fx_all.ints] array not 4-aligned"},
        {"big-endian sender", [](auto &, uint64_t) {}, PACK_ERR_ENDIAN, "big-endian sender", 1},
    };
    {
        // Unbroken, the block decodes as a 32-bit sender's (upper halves 0).
        std::vector<uint8_t> b = rebased;
        ASSERT_EQ(pack_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), 0, 0, uint32_t(base), 0), 0);
        std::string why;
        EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, b.data(), &why)) << why;
    }
    orvex_test::log_capture logs;
    for (const hostile &c : cases) {
        std::vector<uint8_t> b = rebased;
        c.brk(b, base);
        // The bytes are compared after the refusal. A decoder that rewrote pointers while still
        // checking would already have changed the fields before the bad one, so checking must be
        // finished before anything is written.
        const std::vector<uint8_t> before = b;
        logs.clear();
        EXPECT_EQ(pack_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), c.big_endian, 1, lo(reinterpret_cast<void *>(base)),
                              hi(reinterpret_cast<void *>(base))),
                  c.code)
            << c.what;
        EXPECT_TRUE(logs.has({"err: pack_decode(def[", "fx_all:22222222", c.line, "pack_decode:"})) << c.what;
        EXPECT_EQ(b, before) << c.what;
    }
    // A base above every pointer (the sender's high half wrong).
    std::vector<uint8_t> b = rebased;
    logs.clear();
    // High half 1 and low half 0 make the base 0x100000000, above pointers near 0x10000000, so the
    // subtraction must be refused and not wrap.
    EXPECT_EQ(pack_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), 0, 0, 0, 1), PACK_ERR_RANGE);
    EXPECT_TRUE(logs.has({"base[00000001:00000000]", "pointer before the data"}));
    EXPECT_EQ(b, rebased);
    // Shorter than the record, or no def.
    EXPECT_EQ(pack_decode(&fx_all_def, b.data(), 143, 0, 0, 0, 0), PACK_ERR_PARAM);
    EXPECT_EQ(pack_decode(nullptr, b.data(), 144, 0, 0, 0, 0), PACK_ERR_PARAM);
    EXPECT_EQ(b, rebased);
    // A count below the minimum: a trap holds at least one record.
    std::vector<uint8_t> trap(12, 0);
    logs.clear();
    // Twelve zero bytes are a single slot with count 0 and a null pointer, so the block is long
    // enough and only the count is at fault.
    EXPECT_EQ(pack_decode(&pack_type_trace_trap, trap.data(), 12, 0, 0, 0, 0), PACK_ERR_COUNT);
    EXPECT_TRUE(logs.has({"trace_trap:994c6a30", "field[trace_trap.trace_pack] count outside min..max"}));
}

// A chain of nodes each holding one child: depth levels of records.
std::vector<uint8_t> chain(int depth) {
    // The nodes lie one after another with no gaps. The last one keeps the zero count it was
    // created with, and that ends the chain.
    std::vector<uint8_t> b(static_cast<size_t>(depth) * sizeof(fx_node), 0);
    for (int i = 0; i < depth; ++i) {
        size_t at = static_cast<size_t>(i) * sizeof(fx_node);
        int32_t v = i;
        std::memcpy(b.data() + at, &v, 4);
        if (i + 1 < depth) {
            set_count(b, at + 4, 1);
            // Pointers here are plain offsets into the block, so the result must be decoded with
            // base 0.
            set_ptr(b, at + 4, at + sizeof(fx_node));
        }
    }
    return b;
}

TEST(PackDecode, NestingIsBoundedByTheDepthLimit) {
    // The outermost node does not count towards the limit, so one level more than PACK_MAX_DEPTH
    // still decodes and two more are refused.
    std::vector<uint8_t> ok = chain(PACK_MAX_DEPTH + 1);
    EXPECT_EQ(pack_decode(&fx_node_def, ok.data(), static_cast<uint32_t>(ok.size()), 0, 1, 0, 0), 0);
    std::vector<uint8_t> deep = chain(PACK_MAX_DEPTH + 2);
    const std::vector<uint8_t> before = deep;
    orvex_test::log_capture logs;
    EXPECT_EQ(pack_decode(&fx_node_def, deep.data(), static_cast<uint32_t>(deep.size()), 0, 1, 0, 0), PACK_ERR_DEPTH);
    EXPECT_TRUE(logs.has({"fx_node.kids[0].kids[0]", "nesting beyond the depth limit"}));
    EXPECT_EQ(deep, before);
    // A node that holds itself: refused as an overlap, not walked for ever.
    std::vector<uint8_t> loop = chain(2);
    // With base 0 a pointer of 0 names the start of the block, so the second node gets the first
    // one, its own parent, as its child.
    set_ptr(loop, sizeof(fx_node) + 4, 0);
    set_count(loop, sizeof(fx_node) + 4, 1);
    EXPECT_LT(pack_decode(&fx_node_def, loop.data(), static_cast<uint32_t>(loop.size()), 0, 1, 0, 0), 0);
}

} // namespace
