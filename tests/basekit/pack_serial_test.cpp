/*
 * Checks the binary form of records: pack_serial_get_size gives its length, pack_serial_encode
 * writes it, and pack_serial_decode rebuilds a record in a caller's buffer. A form starts with
 * three 32-bit words, the total length, the def's magic and the flags, followed by the def's name
 * if PACK_SERIAL_NAME is set, and then the fields. Round trips are judged by pack_kit::equal, and
 * refusals by code and logged line. The damaged forms are made by patching fixed offsets of a good
 * one, so a change of the layout or of fx_all means working those offsets out again.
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

using pack_kit::sample;

// Encodes into a buffer of exactly the size that pack_serial_get_size reported. An empty vector
// means failure, which includes an encode that returns another length than the one promised.
std::vector<uint8_t> serial(const pack_def *def, const void *rec, uint32_t flags) {
    int32_t n = pack_serial_get_size(def, rec, flags);
    if (n <= 0) return {};
    std::vector<uint8_t> b(static_cast<size_t>(n));
    if (pack_serial_encode(def, rec, b.data(), static_cast<uint32_t>(n), flags) != n) return {};
    return b;
}

TEST(PackSerial, EveryKindRoundTripsAndTheFormIsSelfDelimiting) {
    for (uint32_t flags : {0u, PACK_SERIAL_NAME}) {
        for (int variant : {0, 1, 2}) {
            sample s;
            pack_kit::fill(s, variant);
            std::vector<uint8_t> form = serial(&fx_all_def, &s.rec, flags);
            ASSERT_FALSE(form.empty()) << variant;
            // The words are copied out with memcpy, which needs no alignment, and are compared in
            // the byte order of the host.
            uint32_t total, magic, fl;
            std::memcpy(&total, form.data(), 4);
            std::memcpy(&magic, form.data() + 4, 4);
            std::memcpy(&fl, form.data() + 8, 4);
            EXPECT_EQ(total, form.size());
            EXPECT_EQ(magic, 0x22222222u);
            EXPECT_EQ(fl, flags);
            // Followed by other bytes, the form still ends where it says.
            std::vector<uint8_t> data = form;
            data.insert(data.end(), 40, 0xEE);
            std::vector<uint8_t> out(8192);
            int32_t used = pack_serial_decode(&fx_all_def, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                              static_cast<uint32_t>(out.size()));
            ASSERT_GT(used, 0) << variant;
            std::string why;
            EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, out.data(), &why)) << variant << " " << why;
            EXPECT_TRUE(pack_kit::pointers_within(&fx_all_def, out.data(), out.data(), out.data() + used));
        }
    }
    // The little-endian field bytes: a record of one uint32 and one lenstr.
    trace_request_rec req{0x01020304, -2};
    // The def is picked by its position in trace_def_list, so reordering that list changes what is
    // tested here.
    std::vector<uint8_t> form = serial(trace_def_list.defs[16], &req, 0);
    // 20 is the 12 bytes of header plus two 4-byte fields. The magic and zero flags follow, then
    // 0x01020304 with its lowest byte first, and -2 as FE FF FF FF.
    const std::vector<uint8_t> want = {20, 0, 0, 0, 0xED, 0x0C, 0x1F, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(form, want);
}

TEST(PackSerial, EncodeStaysInItsRoom) {
    sample s;
    pack_kit::fill(s, 1);
    std::vector<uint8_t> form = serial(&fx_all_def, &s.rec, PACK_SERIAL_NAME);
    ASSERT_FALSE(form.empty());
    orvex_test::log_capture logs;
    for (uint32_t room = 0; room < form.size(); room += 7) {
        // Eight spare bytes follow the full size, and everything from room onwards must keep its
        // 0xA5.
        std::vector<uint8_t> b(form.size() + 8, 0xA5);
        EXPECT_EQ(pack_serial_encode(&fx_all_def, &s.rec, b.data(), room, PACK_SERIAL_NAME), PACK_ERR_ROOM) << room;
        for (size_t k = room; k < b.size(); ++k) ASSERT_EQ(b[k], 0xA5) << room;
    }
    EXPECT_TRUE(logs.has({"err: pack_serial_encode(def[", "room too small", "pack_serial:"}));
    int32_t bad[FX_INTS_MAX + 1] = {};
    pack_slot_set(&s.rec.ints, FX_INTS_MAX + 1, bad);
    logs.clear();
    EXPECT_EQ(pack_serial_get_size(&fx_all_def, &s.rec, 0), PACK_ERR_COUNT);
    EXPECT_TRUE(logs.has({"err: pack_serial_get_size(", "field[fx_all.ints] count outside min..max"}));
    // The record still holds the overlong ints, yet the code is the one for a bad parameter, so
    // the flags have to be checked before the fields are walked.
    EXPECT_EQ(pack_serial_get_size(&fx_all_def, &s.rec, 2), PACK_ERR_PARAM);
}

// One way to damage a good form: brk edits a copy in place, and code and line are what the decoder
// must answer.
struct hostile {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> brk;
    int32_t code;
    const char *line;
};

// Overwrites four bytes in place and never grows the vector, so at + 4 must not exceed its size.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Each damaged form must be refused for its own reason, and the decoder must leave its input as it
// was.
TEST(PackSerial, HostileFormsAreRefusedWithTheirLine) {
    sample s;
    pack_kit::fill(s, 0);
    const std::vector<uint8_t> good = serial(&fx_all_def, &s.rec, PACK_SERIAL_NAME);
    ASSERT_FALSE(good.empty());
    // Header 12 + name (4 + 6); the body starts with the 1-byte fields, and
    // blob's length sits after the 56 fixed bytes before it.
    const size_t body = 22, blob_len = body + 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 + 4 + 8 + 8 + 4;
    // With a 22-byte head and 54 bytes of fields, blob's length word is at 76. Offset 16 is the
    // first letter of the name, after 12 bytes of header and 4 of length. The case with an extra
    // byte also raises the length word; otherwise the byte would just count as data after the form
    // and be ignored.
    const hostile cases[] = {
        {"length above the data", [](auto &b) { put32(b, 0, static_cast<uint32_t>(b.size() + 1)); }, PACK_ERR_FORMAT,
         "length word outside the data"},
        {"length below the header", [](auto &b) { put32(b, 0, 11); }, PACK_ERR_FORMAT, "length word outside"},
        {"another magic", [](auto &b) { b[4] ^= 1; }, PACK_ERR_FORMAT, "magic of another def"},
        {"another name", [](auto &b) { b[16] = 'F'; }, PACK_ERR_FORMAT, "name of another def"},
        {"unknown flags", [](auto &b) { b[8] |= 4; }, PACK_ERR_FORMAT, "unknown flags"},
        {"string past the end", [&](auto &b) { put32(b, blob_len, 0x7FFFFFF0u); }, PACK_ERR_FORMAT,
         "field[fx_all.blob] form ends inside a string"},
        {"bytes after the last field", [](auto &b) { b.push_back(0); put32(b, 0, static_cast<uint32_t>(b.size())); },
         PACK_ERR_FORMAT, "bytes after the last field"},
        {"short length word", [](auto &b) { put32(b, 0, static_cast<uint32_t>(b.size() - 1)); }, PACK_ERR_FORMAT,
         "form ends inside"},
    };
    orvex_test::log_capture logs;
    for (const hostile &c : cases) {
        std::vector<uint8_t> b = good;
        c.brk(b);
        const std::vector<uint8_t> before = b;
        std::vector<uint8_t> out(8192);
        logs.clear();
        EXPECT_EQ(pack_serial_decode(&fx_all_def, b.data(), static_cast<uint32_t>(b.size()), out.data(), 8192), c.code)
            << c.what;
        EXPECT_TRUE(logs.has({"err: pack_serial_decode(def[", c.line, "pack_serial:"})) << c.what;
        EXPECT_EQ(b, before) << c.what;
    }
    // Every cut of the form is refused; so is every room short of the record.
    std::vector<uint8_t> out(8192);
    // Only a negative result is asked for, since the code may depend on where the cut falls.
    for (uint32_t cut = 0; cut < good.size(); ++cut)
        ASSERT_LT(pack_serial_decode(&fx_all_def, good.data(), cut, out.data(), 8192), 0) << cut;
    int32_t used = pack_serial_decode(&fx_all_def, good.data(), static_cast<uint32_t>(good.size()), out.data(), 8192);
    ASSERT_GT(used, 0);
    for (uint32_t room = 0; room < static_cast<uint32_t>(used); room += 5) {
        std::vector<uint8_t> small(static_cast<size_t>(used) + 8, 0xA5);
        ASSERT_EQ(pack_serial_decode(&fx_all_def, good.data(), static_cast<uint32_t>(good.size()), small.data(), room),
                  PACK_ERR_ROOM)
            << room;
        for (size_t k = room; k < small.size(); ++k) ASSERT_EQ(small[k], 0xA5) << room;
    }
}

// Builds forms by hand, because the limits on depth and count need input that is valid in every
// other respect.
TEST(PackSerial, CountsAndNestingOfHandMadeForms) {
    // A chain of nodes, each "v, count 1" but the last "v, count 0".
    auto chain = [](int depth, uint32_t last_count) {
        // The 12-byte header keeps zero flags, so no name follows it. Its length word is filled in
        // last, once the number of nodes is fixed.
        std::vector<uint8_t> b(12, 0);
        put32(b, 4, 0x33333333u);
        for (int i = 0; i < depth; ++i) {
            uint8_t w[8];
            int32_t v = i;
            uint32_t n = i + 1 < depth ? 1u : last_count;
            std::memcpy(w, &v, 4);
            std::memcpy(w + 4, &n, 4);
            b.insert(b.end(), w, w + 8);
        }
        put32(b, 0, static_cast<uint32_t>(b.size()));
        return b;
    };
    std::vector<uint8_t> out(1 << 16);
    // The root does not use up a level: PACK_MAX_DEPTH + 1 nodes in a chain pass, and one more is
    // refused.
    std::vector<uint8_t> ok = chain(PACK_MAX_DEPTH + 1, 0);
    EXPECT_GT(pack_serial_decode(&fx_node_def, ok.data(), static_cast<uint32_t>(ok.size()), out.data(), 1 << 16), 0);
    orvex_test::log_capture logs;
    std::vector<uint8_t> deep = chain(PACK_MAX_DEPTH + 2, 0);
    EXPECT_EQ(pack_serial_decode(&fx_node_def, deep.data(), static_cast<uint32_t>(deep.size()), out.data(), 1 << 16),
              PACK_ERR_DEPTH);
    EXPECT_TRUE(logs.has({"nesting beyond the depth limit"}));
    // A single node claims five kids, one above the maximum, and brings none of them. The expected
    // code is the one for the count, so the count must be tested before the elements are read.
    std::vector<uint8_t> many = chain(1, 5);
    EXPECT_EQ(pack_serial_decode(&fx_node_def, many.data(), static_cast<uint32_t>(many.size()), out.data(), 1 << 16),
              PACK_ERR_COUNT);
    EXPECT_TRUE(logs.has({"field[fx_node.kids] count outside min..max"}));
}

} // namespace
