// The message header: size for a type name, the name read back from a
// header, the print form, sendable bits and the 64-bit data address.
#include <gtest/gtest.h>

#include <cstring>

#include "msg_header.h"
#include "pb_test.h"

namespace {

struct name_case {
    const char *name;
    uint32_t header_size;
};

TEST(MsgHeader, SizeAndNameLengthFollowEachOther) {
    const name_case cases[] = {{"", 48},        {"abc", 48},     {"abcd", 52},
                               {"abcdef", 52},  {"abcdefg", 52}, {"abcdefgh", 56},
                               {"abcdefghijk", 56}};
    for (const name_case &c : cases) {
        const uint32_t n = uint32_t(strlen(c.name));
        EXPECT_EQ(msg__header_size_for(n), c.header_size) << c.name;
        unsigned char bytes[128] = {};
        bytes[0] = uint8_t(c.header_size);
        memcpy(bytes + 44, c.name, n);
        EXPECT_EQ(msg__header_name_len(bytes, c.header_size), n) << c.name;
        EXPECT_EQ(bytes[44 + n], 0) << "a zero byte always ends the name";
    }
    EXPECT_EQ(msg__header_size_for(79), 124u);
    EXPECT_EQ(msg__header_size_for(80), 0u) << "names of 80 characters need a larger header";
}

TEST(MsgHeader, NameLengthFromTheLastBytesAlone) {
    // Bytes 48-51 "et\0\0": a six-character name, whatever came before.
    unsigned char bytes[64] = {};
    bytes[0] = 52;
    memcpy(bytes + 44, "targ", 4);
    memcpy(bytes + 48, "et", 2);
    EXPECT_EQ(msg__header_name_len(bytes, sizeof bytes), 6u);
    bytes[0] = 44 | 1; // below 48: an empty name (and ver bits do not count)
    EXPECT_EQ(msg__header_name_len(bytes, sizeof bytes), 0u);
    // Bytes past what is readable count as zero: the name is cut there.
    unsigned char full[128];
    memset(full, 'x', sizeof full);
    full[0] = 124;
    EXPECT_EQ(msg__header_name_len(full, 124), 79u);
    EXPECT_EQ(msg__header_name_len(full, 100), 124u - 48);
    EXPECT_EQ(msg__header_name_len(full, 10), 124u - 48) << "the name bytes all count as zero";
}

TEST(MsgHeader, PrintForm) {
    alignas(8) unsigned char bytes[64] = {};
    auto *h = reinterpret_cast<msg_header *>(bytes);
    h->form = 52 | 1 | MSG_FORM_BIG_ENDIAN;
    h->flags = MSG_FLAG_BIT64;
    h->size = 300;
    h->from = 0x11;
    h->from_handle = 0x22;
    h->to = 0x33;
    h->to_handle = 0x44;
    h->magic = 0xdeadbeef;
    memcpy(bytes + 44, "target", 6);
    char out[512];
    msg__header_print(out, sizeof out, bytes, sizeof bytes);
    const std::string text = pb::normalised(out);
    EXPECT_EQ(text, "msg[P{type[target], magic:deadbeef, from[00000011:00000022], to[00000033:00000044], "
                    "size[300{header[52]}], ver[1], big_endian[128], bit64[16]}]");
    // A message shorter than a header prints zeros for what it lacks (the
    // name's length still comes from the header size).
    msg__header_print(out, sizeof out, bytes, 6);
    EXPECT_NE(std::string(out).find("type[    ], magic:00000000, from[00000000:00000000]"), std::string::npos) << out;
    EXPECT_NE(std::string(out).find("size[300{header[52]}]"), std::string::npos) << out;
}

TEST(MsgHeader, SendableBitsAndDataAddress) {
    msg_header h{};
    EXPECT_TRUE(msg__header_sendable(&h));
    for (uint8_t bit : {uint8_t(0x40), uint8_t(0x80)}) {
        h.flags = bit;
        EXPECT_FALSE(msg__header_sendable(&h)) << int(bit);
    }
    h.flags = 0;
    const uint64_t addr = 0x00007f1234567890ull;
    msg__header_set_data_addr(&h, addr);
    EXPECT_EQ(msg__header_data_addr(&h), addr) << "no truncation to 32 bits";
    EXPECT_EQ(h.data_addr[1], 0x7f12u);
    EXPECT_EQ(h.flags & MSG_FLAG_BIT64, MSG_FLAG_BIT64);
    EXPECT_EQ(offsetof(msg_header, data_addr), 32u);
    EXPECT_EQ(offsetof(msg_header, magic), 40u);
    EXPECT_EQ(offsetof(msg_header, type), 44u);
}

} // namespace
