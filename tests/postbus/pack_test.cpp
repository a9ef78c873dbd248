// Message packs in one process: creation, the builders' arithmetic and
// refusals, send sizes and header bits, finish and send in both orders,
// the data set byte by byte, and the JSON conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "log_capture.h"
#include "msg_header.h"
#include "msg_pack.h"
#include "pack_fixture.h"
#include "pb_test.h"

namespace {

// Frees the list when the owning pointer goes out of scope, so a test that leaves early through an
// ASSERT still destroys it. The result of the destroy call is dropped here.
struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

// Each caller gets its own list, created with a null key, so the float_msg_counts checks at the
// end of a test count that test's messages alone.
list_ptr private_list() { return list_ptr(mmq_list_create(nullptr, 0x40000, 8)); }

// The cursor is stored as an absolute address; this turns it into an offset from the start of the
// message, so expected values do not depend on where the block lies.
uint32_t cursor_off(void *m) { return uint32_t(msg__cursor_of(m) - reinterpret_cast<uintptr_t>(m)); }
const msg_header *hd(const void *m) { return static_cast<const msg_header *>(m); }
// Offsets count from the header's first byte, not from the data area: with the type "abc" the data
// starts at 48.
unsigned char *at(void *m, uint32_t off) { return static_cast<unsigned char *>(m) + off; }

// Sends m to queue id and takes it back: the message as a receiver sees it.
void *round_trip(mmq_list *l, void *m, uint32_t id, const void *base = nullptr) {
    // The queue is opened before the send because a message for a queue nobody has opened goes to
    // the transfer queue, 0, instead. On a failed send null is returned and the message still
    // belongs to the caller. With base left null, the send writes the address of the data area
    // into the header.
    mmq_queue *q = mmq_open(l, id);
    if (!q || msg_send_pack(l, 1, 11, id, 22, m, base, nullptr, nullptr, __FILE__, __LINE__) != 0) return nullptr;
    return pb::pick_within(l, q, 10000);
}

// Checks the layout of a fresh message for names around the header size steps, then the inputs
// that must yield null.
TEST(MsgPackCreate, HeaderSizesAndRefusals) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    const std::string name80(80, 'n'), name79(79, 'n');
    // The total is (header + size + 4) & ~3, which leaves at least one byte after the data asked
    // for. For "abc" with 3 bytes that is (48 + 3 + 4) & ~3 = 52, and with 4 bytes 56. The two
    // refused rows are a name of 80 characters and a data size of 0.
    struct row {
        std::string name;
        uint32_t size;
        uint32_t header; // 0: refused
        uint32_t total;
    } rows[] = {
        {"ds_set", 88, 52, 144}, {"abcd", 1, 52, 56}, {"abc", 4, 48, 56},       {"abc", 3, 48, 52},
        {name79, 8, 124, 136},  {name80, 8, 0, 0},   {"abc", 0, 0, 0},
    };
    for (const row &r : rows) {
        // A new capture for each row, so a line logged by one refusal cannot satisfy the check of
        // the next.
        orvex_test::log_capture log;
        void *m = msg_create_pack(l.get(), r.name.data(), uint32_t(r.name.size()), 0xabcdef01, r.size, "t", 7);
        SCOPED_TRACE(r.name.size());
        if (r.header == 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(log.has({"err: msg_create_pack(mqlst[", "invalid param. src/frameworks/lib/orvex/postbus/msg_pack:"}));
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(hd(m)->form, r.header) << "ver 0, little-endian";
        EXPECT_EQ(hd(m)->flags, 0);
        EXPECT_EQ(hd(m)->size, r.total);
        EXPECT_EQ(hd(m)->word12, 0u);
        EXPECT_EQ(hd(m)->magic, 0xabcdef01u);
        EXPECT_EQ(msg__header_name_len(m, r.header), r.name.size());
        EXPECT_EQ(memcmp(hd(m)->type, r.name.data(), r.name.size()), 0);
        // A new message has nothing saved, so its cursor stands on the first byte after the
        // header.
        EXPECT_EQ(cursor_off(m), r.header);
        EXPECT_EQ(msg__cursor_of(m) >> 32, reinterpret_cast<uintptr_t>(m) >> 32) << "all 64 bits of the cursor";
        EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    }
    // Null list or name, and a total beyond 32 bits: refused, never wrapped into a small block.
    EXPECT_EQ(msg_create_pack(nullptr, "abc", 3, 1, 8, nullptr, 0), nullptr);
    EXPECT_EQ(msg_create_pack(l.get(), nullptr, 3, 1, 8, nullptr, 0), nullptr);
    orvex_test::log_capture log;
    // The total is worked out in 64 bits: 4294967292 + 48 + 4 = 4294967344, the number in the log
    // line. Cut to 32 bits it would be 48, a block with no room for the data the caller believes
    // it has.
    EXPECT_EQ(msg_create_pack(l.get(), "abc", 3, 1, 0xfffffffc, nullptr, 0), nullptr);
    EXPECT_TRUE(log.has({"size[4294967292]", "failed when mmq_alloc(4294967344)."}));
    mmq_info i{};
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    // Every message made above was destroyed and the refused calls made none, so a count other
    // than zero means a leak.
    EXPECT_EQ(i.float_msg_counts, 0u);
}

// One builder call on a fresh message of 48 + 64 bytes (63 asked) (type "abc") whose
// cursor the row first moves to pre: the result, the cursor after it
// (failures: where it was), and a fragment of the line a failure logs.
struct builder_row {
    // Names the row in the trace of a failed check.
    const char *what;
    // An offset from the start of the message, at least 48, since the loop reaches it by
    // allocating pre - 48 bytes.
    uint32_t pre;
    std::function<int64_t(void *m)> op; // returns the result, or an offset from m for pointers
    // Pointer results are offsets, with -100 for null. Rows that check several things inside op
    // return -1 when one of them does not hold, so in those rows -1 is a mismatch and not a code
    // from the builder.
    int64_t want;
    uint32_t cursor; // after
    // Null means the call must succeed and log nothing at all.
    const char *line;
};

// Null becomes -100, a value apart from the builders' own codes of -1 to -4 and from every offset
// inside the message, so a null pointer cannot pass for another result.
int64_t off_or_null(void *m, const void *p) {
    return p ? int64_t(static_cast<const unsigned char *>(p) - static_cast<unsigned char *>(m)) : -100;
}

// Each row runs on its own message, so rows do not depend on their order. A refused call must put
// the cursor back where it was, even when it had already allocated part of what it needed.
TEST(MsgPackBuilders, ArithmeticAndRefusals) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    static const char five[] = "hello";
    // Three kinds of source: ordinary text, zero length with a valid pointer, and a length of 3
    // with a null pointer. The lenstr2 row treats the last as empty instead of refusing it.
    const len_str s5{5, const_cast<char *>(five)}, s0{0, const_cast<char *>(five)}, snull{3, nullptr};
    // The middle element is empty, so the array builder must write {0, null} for it and use no
    // text space.
    static const len_str arr3[3] = {{1, const_cast<char *>("a")}, {0, nullptr}, {2, const_cast<char *>("bc")}};
    // The second element needs 41 bytes with its terminator, more than is left after the table and
    // the first text, so the failure comes halfway through the array.
    static const len_str big[2] = {{1, const_cast<char *>("a")},
                                   {40, const_cast<char *>("0123456789012345678901234567890123456789")}};
    pbt::leaf lf{};
    const std::string leafname = "lf";
    // The slot holds a pointer to leafname's characters, so leafname has to outlive the rows that
    // copy lf. A leaf is 16 bytes: the 4-byte id and a 12-byte slot of count and pointer.
    pack_slot_set(&lf.name, uint32_t(leafname.size()), leafname.data());
    // Data area 48..112: the last byte (111) stays free, so the cursor stops at 110 at most.
    const builder_row rows[] = {
        {"alloc 0 keeps an odd cursor", 49, [](void *m) { return off_or_null(m, msg_alloc(m, 0)); }, 49, 49, nullptr},
        {"alloc rounds to 4", 49, [](void *m) { return off_or_null(m, msg_alloc(m, 1)); }, 52, 53, nullptr},
        {"alloc up to the byte before the last", 48, [](void *m) { return off_or_null(m, msg_alloc(m, 63)); }, 48, 111, nullptr},
        {"alloc reaching the last byte", 48, [](void *m) { return off_or_null(m, msg_alloc(m, 64)); }, -100, 48, "overflow."},
        {"alloc of 2^32 - 1", 48, [](void *m) { return off_or_null(m, msg_alloc(m, 0xffffffffu)); }, -100, 48, "overflow."},
        {"calloc clears", 48,
         [](void *m) {
             // The loop has zeroed the data area, so it is dirtied here first; otherwise plain
             // msg_alloc would pass this row too.
             memset(at(m, 48), 0xee, 8);
             auto *p = static_cast<unsigned char *>(msg_calloc(m, 8));
             return p && p[0] == 0 && p[7] == 0 ? off_or_null(m, p) : -1;
         },
         48, 56, nullptr},
        {"save_data copies", 50, [](void *m) { return off_or_null(m, msg_save_data(m, "xyz", 3)); }, 52, 55, nullptr},
        {"save_data of 2^32 - 1", 50, [](void *m) { return off_or_null(m, msg_save_data(m, "xyz", 0xffffffffu)); }, -100, 50, "failed when msg_alloc()."},
        {"save_data null", 50, [](void *m) { return off_or_null(m, msg_save_data(m, nullptr, 3)); }, -100, 50, "invalid param."},
        {"save_str with terminator", 48,
         [](void *m) {
             // The reported length is 5, while the cursor moves by 6, from 48 to 54, because the
             // terminator is stored as well.
             uint32_t n = 0;
             char *p = msg_save_str(m, "hello", &n);
             return p && n == 5 && p[5] == 0 ? off_or_null(m, p) : -1;
         },
         48, 54, nullptr},
        {"save_str null", 48, [](void *m) { return off_or_null(m, msg_save_str(m, nullptr, nullptr)); }, -100, 48, "failed with invalid param."},
        {"lenstr of 5 takes 6 at 4-aligned", 61,
         [&](void *m) {
             // The slot takes bytes 48 to 59, below the cursor at 61. The text is aligned up to
             // 64, and 5 characters plus the terminator end at 70.
             pack_slot *d = static_cast<pack_slot *>(static_cast<void *>(at(m, 48)));
             const int r = msg_save_lenstr(m, &s5, d);
             return r == 0 && pack_slot_counts(d) == 5 && pack_slot_ptr(d) == at(m, 64) && *at(m, 69) == 0 ? 0 : -1;
         },
         0, 70, nullptr},
        {"bytes have no terminator", 60,
         [&](void *m) {
             *at(m, 65) = 0x55;
             // Byte 65 is the first one after the copy at 60 to 64; it was set to 0x55, so finding
             // it nonzero shows that no terminator was written. The slot at 48 ends exactly at the
             // cursor, 60, which is allowed. One at 52 would end at 64 and is refused with -2 in a
             // later row.
             const int r = msg_save_bytes(m, &s5, at(m, 48));
             return r == 0 && pack_slot_ptr(at(m, 48)) == at(m, 60) && *at(m, 65) != 0 ? 0 : -1;
         },
         0, 65, nullptr},
        {"bytes of zero length leave {0, null}", 60,
         [&](void *m) {
             // The slot is given a stale count and pointer first, so the row proves that an empty
             // source overwrites it and does not merely leave it alone.
             pack_slot_set(at(m, 48), 9, m);
             const int r = msg_save_bytes(m, &s0, at(m, 48));
             return r == 0 && pack_slot_counts(at(m, 48)) == 0 && pack_slot_ptr(at(m, 48)) == nullptr ? 0 : -1;
         },
         0, 60, nullptr},
        {"lenstr2 of a null pointer is empty", 60, [&](void *m) { return int64_t(msg_save_lenstr2(m, &snull, at(m, 48))); }, 0, 60, nullptr},
        {"bytes into a null dst", 60, [&](void *m) { return int64_t(msg_save_bytes(m, &s5, nullptr)); }, -1, 60, "invalid param."},
        {"bytes into the header", 60, [&](void *m) { return int64_t(msg_save_bytes(m, &s5, at(m, 36))); }, -2, 60, "invalid param."},
        {"bytes into a slot past the cursor", 60, [&](void *m) { return int64_t(msg_save_bytes(m, &s5, at(m, 52))); }, -2, 60, "invalid param."},
        {"lenstr that does not fit", 108, [&](void *m) { return int64_t(msg_save_lenstr(m, &s5, at(m, 48))); }, -2, 108, "failed when msg_alloc()."},
        {"lenstr array of 3", 60,
         [&](void *m) {
             // The pointer field at 52 and the count field at 48 together form one slot. The table
             // of three 12-byte slots fills 60 to 95, "a" with its terminator 96 and 97, the empty
             // element nothing, and "bc" starts at the next multiple of 4, 100, ending at 103.
             // Comparing 3 bytes of "bc" covers its terminator.
             const int r = msg_save_lenstr_array(m, at(m, 52), at(m, 48), arr3, 3);
             const auto *a = static_cast<const pack_slot *>(pack_slot_ptr(at(m, 48)));
             return r == 0 && pack_slot_counts(at(m, 48)) == 3 && a == static_cast<void *>(at(m, 60)) &&
                            pack_slot_counts(&a[1]) == 0 && pack_slot_ptr(&a[1]) == nullptr &&
                            memcmp(pack_slot_ptr(&a[2]), "bc", 3) == 0
                        ? 0
                        : -1;
         },
         0, 103, nullptr},
        {"lenstr array of 0 clears and allocates nothing", 60,
         [&](void *m) {
             // With a count of 0 a null source is accepted and the stale slot is cleared; the next
             // row shows the same null source refused once the count is 2.
             pack_slot_set(at(m, 48), 7, m);
             const int r = msg_save_lenstr_array(m, at(m, 52), at(m, 48), nullptr, 0);
             return r == 0 && pack_slot_counts(at(m, 48)) == 0 && pack_slot_ptr(at(m, 48)) == nullptr ? 0 : -1;
         },
         0, 60, nullptr},
        {"lenstr array with null src", 60, [&](void *m) { return int64_t(msg_save_lenstr_array(m, at(m, 52), at(m, 48), nullptr, 2)); }, -1, 60, "invalid param."},
        {"lenstr array fields past the cursor", 56, [&](void *m) { return int64_t(msg_save_lenstr_array(m, at(m, 52), at(m, 48), arr3, 3)); }, -2, 56, "overflow dst_counts|dst in msg."},
        {"lenstr array beyond 2^32 bytes", 60, [&](void *m) { return int64_t(msg_save_lenstr_array(m, at(m, 52), at(m, 48), arr3, 0x20000000)); }, -3, 60, "failed when msg_alloc(6442450944) array-buffer."},
        {"lenstr array whose element does not fit", 60,
         [&](void *m) {
             // The table takes 60 to 83 and "a" ends at 86, so the second text would run from 88
             // to 129, past the message. The builder must then undo everything: the slot reads {0,
             // null} and the cursor is back at 60, leaving no half-filled array for a receiver to
             // find.
             const int r = msg_save_lenstr_array(m, at(m, 52), at(m, 48), big, 2);
             return r == -4 && pack_slot_counts(at(m, 48)) == 0 && pack_slot_ptr(at(m, 48)) == nullptr ? -4 : -1;
         },
         -4, 60, "failed when msg_save_lenstr2(items[1])."},
        {"pack into its place", 68,
         [&](void *m) { return int64_t(msg_save_pack(m, &pbt::leaf_def, at(m, 52), &lf)); }, 0, 71, nullptr},
        {"pack past the cursor", 60, [&](void *m) { return int64_t(msg_save_pack(m, &pbt::leaf_def, at(m, 52), &lf)); }, -2, 60, "invalid param."},
        {"pack into the header", 100, [&](void *m) { return int64_t(msg_save_pack(m, &pbt::leaf_def, at(m, 40), &lf)); }, -2, 100, "invalid param."},
        {"pack whose name does not fit", 110, [&](void *m) { return int64_t(msg_save_pack(m, &pbt::leaf_def, at(m, 88), &lf)); }, -1, 110, "failed when pack_copy()."},
        {"pack array of 2", 60,
         [&](void *m) {
             // The table of two 16-byte leaves fills 60 to 91. The names follow, each "lf" with
             // its terminator: the first at 92 to 94, the second aligned to 96 and ending at 99.
             const pbt::leaf two[2] = {lf, lf};
             return int64_t(msg_save_pack_array(m, &pbt::leaf_def, at(m, 52), at(m, 48), two, 2));
         },
         0, 99, nullptr},
        {"pack array beyond 2^32 bytes", 60, [&](void *m) { return int64_t(msg_save_pack_array(m, &pbt::leaf_def, at(m, 52), at(m, 48), &lf, 0x10000000)); }, -1, 60, "failed when msg_alloc(4294967296) array-buffer."},
        {"pack array fields in the header", 60, [&](void *m) { return int64_t(msg_save_pack_array(m, &pbt::leaf_def, at(m, 4), at(m, 0), &lf, 1)); }, -2, 60, "overflow dst_counts|dst in msg."},
        {"pack array whose element does not fit", 60,
         [&](void *m) {
             // The table of 48 bytes ends at 108 and the first name at 111, the highest cursor
             // allowed. The second name would start at 112, outside the message, so items[1] fails
             // and the cursor returns to 60.
             const pbt::leaf three[3] = {lf, lf, lf};
             return int64_t(msg_save_pack_array(m, &pbt::leaf_def, at(m, 52), at(m, 48), three, 3));
         },
         -1, 60, "failed when msg_save_pack(items[1])."},
        {"serial pack", 60,
         [&](void *m) {
             // The count in the slot is returned as the result, so the row compares it with
             // pack_serial_get_size. The cursor must move by that same number: the serial form has
             // no terminator after it.
             const int r = msg_save_serial_pack(m, &pbt::leaf_def, at(m, 48), &lf, 0);
             return r == 0 && pack_slot_ptr(at(m, 48)) == at(m, 60) ? int64_t(pack_slot_counts(at(m, 48))) : -1;
         },
         pack_serial_get_size(&pbt::leaf_def, &lf, 0), 60 + uint32_t(pack_serial_get_size(&pbt::leaf_def, &lf, 0)), nullptr},
        {"serial pack past the cursor", 56, [&](void *m) { return int64_t(msg_save_serial_pack(m, &pbt::leaf_def, at(m, 48), &lf, 0)); }, -2, 56, "overflow dst in msg."},
        {"serial pack that does not fit", 100, [&](void *m) { return int64_t(msg_save_serial_pack(m, &pbt::leaf_def, at(m, 48), &lf, 0)); }, -3, 100, "failed when pack_serial_encode()."},
    };
    for (const builder_row &r : rows) {
        SCOPED_TRACE(r.what);
        // Asking for 63 bytes gives (48 + 63 + 4) & ~3 = 112, so all rows work in a data area from
        // 48 to 111.
        void *m = msg_create_pack(l.get(), "abc", 3, 0x1234, 63, __FILE__, __LINE__);
        ASSERT_TRUE(m);
        ASSERT_EQ(hd(m)->size, 112u);
        // Zeroed before any builder runs, so slots start out empty and the later check of byte 111
        // would notice a write there.
        memset(at(m, 48), 0, 64);
        // Allocating pre - 48 bytes from the aligned start at 48 puts the cursor exactly on pre;
        // for a pre of 48 it is an allocation of 0, which returns the cursor and does not move it.
        ASSERT_EQ(off_or_null(m, msg_alloc(m, r.pre - 48)), 48);
        ASSERT_EQ(cursor_off(m), r.pre);
        // Opened after the set-up calls, so the lines counted below come from the row's own call.
        orvex_test::log_capture log;
        EXPECT_EQ(r.op(m), r.want);
        EXPECT_EQ(cursor_off(m), r.cursor);
        if (r.line) {
            EXPECT_TRUE(log.has({"err: msg_", r.line, "src/frameworks/lib/orvex/postbus/msg_pack:"}))
                << (log.count() ? log.lines()[0] : "no line");
            // Counts just the lines that carry this source's tag, since a failure in pack_copy or
            // the serial encoder may log one of its own.
            size_t ours = 0;
            for (const std::string &x : log.lines()) ours += x.find("postbus/msg_pack:") != std::string::npos;
            EXPECT_EQ(ours, 1u) << "one line per failure (the schema code below may add its own)";
        } else {
            EXPECT_EQ(log.count(), 0u) << log.lines()[0];
        }
        EXPECT_EQ(*at(m, 111), 0) << "the last byte stays free";
        // Still usable: a byte more can be had unless the row filled it.
        if (r.cursor < 108) {
            // From a cursor below 108, aligning to 4 lands on 108 at the latest, so one more byte
            // fits. This shows that a refused call does not spoil the message for later ones.
            EXPECT_NE(msg_alloc(m, 1), nullptr);
        }
        EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    }
}

// The size sent is taken from the cursor as (cursor + 4) & ~3, unless the cursor stands at the
// data area. msg_save_finish applies the same sum early and then moves the cursor back there, so a
// later send leaves the size alone.
TEST(MsgPackSend, SizesHeaderBitsAndFinishInBothOrders) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    // A cursor of 61 gives 64, and 64 gives 68, as a zero byte must still follow the data. With
    // nothing saved the two ways differ: an unfinished message keeps its created size of 112,
    // while finishing it first gives 52.
    struct row {
        uint32_t cursor;
        bool finish;
        uint32_t size;
    } rows[] = {{61, false, 64}, {64, false, 68}, {61, true, 64}, {64, true, 68}, {48, false, 112}, {48, true, 52}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.cursor << (r.finish ? " finished" : ""));
        void *m = msg_create_pack(l.get(), "abc", 3, 0x1234, 63, __FILE__, __LINE__);
        ASSERT_TRUE(m);
        // Filled with a nonzero value so that the zero expected at the end of the sent message
        // must have been written by the finish or the send.
        memset(at(m, 48), 0x77, 64);
        ASSERT_NE(msg_alloc(m, r.cursor - 48), nullptr);
        if (r.finish) {
            ASSERT_EQ(msg_save_finish(m), 0);
            EXPECT_EQ(hd(m)->size, r.size);
            EXPECT_EQ(cursor_off(m), 48u) << "the cursor back at the data area";
        }
        void *got = round_trip(l.get(), m, 5);
        // Within one mapping a message is handed over by address and not copied, so the receiver
        // gets the very block that was sent.
        ASSERT_EQ(got, m);
        EXPECT_EQ(hd(m)->size, r.size) << "a finished message keeps its size";
        EXPECT_EQ(*at(m, r.size - 1), 0);
        EXPECT_EQ(hd(m)->flags, MSG_FLAG_BIT64);
        EXPECT_EQ(msg__header_data_addr(hd(m)), reinterpret_cast<uintptr_t>(m) + 48);
        EXPECT_NE(hd(m)->data_addr[1], 0u) << "the upper half of a 64-bit address";
        EXPECT_EQ(hd(m)->from, 1u);
        EXPECT_EQ(hd(m)->from_handle, 11u);
        EXPECT_EQ(hd(m)->to, 5u);
        EXPECT_EQ(hd(m)->to_handle, 22u);
        EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    }
    // A base the caller names; a receiver whose queue is not open: the transfer queue.
    void *m = msg_create_pack(l.get(), "abc", 3, 0x1234, 63, __FILE__, __LINE__);
    ASSERT_NE(msg_alloc(m, 8), nullptr);
    // A value that needs more than 32 bits. It goes into the header as a number and is not
    // followed in this test.
    const uintptr_t base = 0x123456789000ull;
    int calls = 0;
    // The comma expression counts the call through refer and returns 0; the send below must
    // succeed and make exactly one such call.
    auto on_send = [](void *refer, void *, const char *, int32_t) -> int32_t { return ++*static_cast<int *>(refer), 0; };
    ASSERT_EQ(msg_send_pack(l.get(), 3, 0, 77, 0, m, reinterpret_cast<void *>(base), on_send, &calls, "f", 1), 0);
    EXPECT_EQ(calls, 1);
    uint32_t owner = 0;
    // Queue 77 was not opened, so the message is picked from queue 0, and owner tells which queue
    // it was meant for.
    void *t = mmq_pick(l.get(), mmq_open(l.get(), 0), 1000, nullptr, &owner, nullptr);
    ASSERT_EQ(t, m);
    EXPECT_EQ(owner, 77u);
    EXPECT_EQ(msg__header_data_addr(hd(m)), base);
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    // Bits 6 and 7 of byte 1 make a message unsendable; so does a cursor out of its message.
    for (uint8_t bits : {uint8_t(0x40), uint8_t(0x80)}) {
        m = msg_create_pack(l.get(), "abc", 3, 0x1234, 63, __FILE__, __LINE__);
        static_cast<msg_header *>(m)->flags = bits;
        orvex_test::log_capture log;
        // A refused send does not take the message over, which is why it is still destroyed here
        // by the caller.
        EXPECT_EQ(msg_send_pack(l.get(), 1, 0, 5, 0, m, nullptr, nullptr, nullptr, "f", 1), -1);
        EXPECT_TRUE(log.has({"err: msg_send_pack(mqlst[", "invalid param."}));
        EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    }
    m = msg_create_pack(l.get(), "abc", 3, 0x1234, 63, __FILE__, __LINE__);
    // 200 lies past the 112 bytes of the message. Sending, allocating and finishing each have to
    // check the cursor before using it, whereas destroying the message works whatever the cursor
    // holds.
    msg__cursor_set(m, reinterpret_cast<uintptr_t>(m) + 200);
    EXPECT_EQ(msg_send_pack(l.get(), 1, 0, 5, 0, m, nullptr, nullptr, nullptr, "f", 1), -1);
    EXPECT_EQ(msg_alloc(m, 4), nullptr);
    EXPECT_EQ(msg_save_finish(m), -1);
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    EXPECT_EQ(msg_send_pack(nullptr, 1, 0, 5, 0, m, nullptr, nullptr, nullptr, "f", 1), -1);
}

TEST(MsgPackDataSet, TwoKeysWithoutDataByteByByte) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    const len_str keys[2] = {{3, const_cast<char *>("abc")}, {5, const_cast<char *>("defgh")}};
    // Null in place of the data array makes a set of keys alone: every item gets a data length of
    // 0 and a null data pointer.
    void *m = msg_create_serial_pack_ds_set(l.get(), &pbt::leaf_def, 2, keys, nullptr, 0x51, 0xd7, 0);
    ASSERT_TRUE(m);
    // Values are read through memcpy because the 64-bit fields lie at offsets such as 60 and 76,
    // which are not multiples of 8.
    const auto u32 = [&](uint32_t off) {
        uint32_t v;
        memcpy(&v, at(m, off), 4);
        return v;
    };
    const auto u64 = [&](uint32_t off) {
        uint64_t v;
        memcpy(&v, at(m, off), 8);
        return v;
    };
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    EXPECT_EQ(*at(m, 0), 0x34) << "header size 52, ver 0";
    EXPECT_EQ(u32(4), 144u) << "(2 x 28 + 16 + 7 + 9) & ~3, + 56";
    EXPECT_EQ(u32(40), MSG_DS_SET_MAGIC);
    EXPECT_EQ(memcmp(at(m, 44), "ds_set\0\0", 8), 0);
    EXPECT_EQ(u32(52), 0x51u) << "set flag";
    EXPECT_EQ(u32(56), 2u) << "item count";
    EXPECT_EQ(u64(60), base + 68) << "the item table's 64-bit address";
    for (uint32_t i = 0; i < 2; ++i) {
        // The table starts after the 52-byte header and the 16-byte set record, at 68. An item is
        // 28 bytes: a 4-byte flag and two 12-byte slots, key and data. Two items end at 124, where
        // the key bytes begin.
        const uint32_t it = 68 + 28 * i;
        EXPECT_EQ(u32(it), 0xd7u) << "dps_flag";
        EXPECT_EQ(u32(it + 4), keys[i].len);
        // The first key takes 124 to 126 and the second is aligned up from 127 to 128.
        EXPECT_EQ(u64(it + 8), base + (i ? 128 : 124));
        EXPECT_EQ(u32(it + 16), 0u) << "no data";
        EXPECT_EQ(u64(it + 20), 0u);
    }
    EXPECT_EQ(memcmp(at(m, 124), "abc", 3), 0);
    EXPECT_EQ(memcmp(at(m, 128), "defgh", 5), 0);
    // 128 + 5: keys are stored as plain bytes, with no terminator counted.
    EXPECT_EQ(cursor_off(m), 133u);
    // Sent and decoded with the shipped definition.
    void *got = round_trip(l.get(), m, 6);
    ASSERT_EQ(got, m);
    // Creation reserved 144 bytes, but the send trims the size to what the cursor shows: (133 + 4)
    // & ~3 = 136.
    EXPECT_EQ(hd(m)->size, 136u);
    const uint64_t b = msg__header_data_addr(hd(m));
    // The length given is the message without its header, 84 bytes. The sender's base address is
    // passed as its low and high halves.
    ASSERT_EQ(pack_decode(&pack_type_ds_set, at(m, 52), 136 - 52, 0, 1, uint32_t(b), uint32_t(b >> 32)), 0);
    msg_ds_set set;
    memcpy(&set, at(m, 52), sizeof set);
    EXPECT_EQ(set.counts, 2u);
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
}

TEST(MsgPackDataSet, ItemsWithSerialFormsAndRefusals) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    pbt::tree_source src;
    pbt::make_source(src, 3);
    // Together with datas this covers the mixed cases: item 0 has key and data, item 1 data under
    // an empty key, and item 2 a key without data.
    const len_str keys[3] = {{2, const_cast<char *>("k0")}, {0, nullptr}, {4, const_cast<char *>("key2")}};
    const void *datas[3] = {&src.branches[0], &src.branches[1], nullptr};
    void *m = msg_create_serial_pack_ds_set(l.get(), &pbt::branch_def, 3, keys, datas, 1, 2, PACK_SERIAL_NAME);
    ASSERT_TRUE(m);
    ASSERT_EQ(round_trip(l.get(), m, 6), m);
    const uint32_t hs = hd(m)->form & MSG_FORM_SIZE_MASK, size = hd(m)->size;
    const uint64_t b = msg__header_data_addr(hd(m));
    // Decoding comes before the items are read, because it turns the sender's addresses in the
    // slots into pointers valid in this mapping.
    ASSERT_EQ(pack_decode(&pack_type_ds_set, at(m, hs), size - hs, 0, 1, uint32_t(b), uint32_t(b >> 32)), 0);
    const auto *set = reinterpret_cast<const msg_ds_set *>(at(m, hs));
    const auto *items = static_cast<const msg_ds_item *>(pack_slot_ptr(&set->counts));
    ASSERT_EQ(set->counts, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].key_len, keys[i].len);
        if (keys[i].len) {
            EXPECT_EQ(memcmp(pack_slot_ptr(&items[i].key_len), keys[i].data, keys[i].len), 0);
        }
        if (!datas[i]) {
            EXPECT_EQ(items[i].data_len, 0u);
            continue;
        }
        // Aligned to 8 because the decoded bytes are read as a branch record below.
        alignas(8) unsigned char back[512];
        ASSERT_GT(pack_serial_decode(&pbt::branch_def, pack_slot_ptr(&items[i].data_len), items[i].data_len, back,
                                     sizeof back),
                  0);
        EXPECT_EQ(reinterpret_cast<const pbt::branch *>(back)->tag, src.branches[i].tag);
    }
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    // Refusals: each one line, nothing left allocated.
    orvex_test::log_capture log;
    EXPECT_EQ(msg_create_serial_pack_ds_set(l.get(), &pbt::branch_def, 0, keys, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(msg_create_serial_pack_ds_set(l.get(), nullptr, 1, keys, nullptr, 0, 0, 0), nullptr);
    // A key with a length but no pointer is refused, unlike the {0, null} key accepted above.
    const len_str bad[1] = {{3, nullptr}};
    EXPECT_EQ(msg_create_serial_pack_ds_set(l.get(), &pbt::branch_def, 1, bad, nullptr, 0, 0, 0), nullptr);
    EXPECT_TRUE(log.has({"err: msg_create_serial_pack_ds_set(mqlst[", "def[", "pbt_branch:b2a0c001}]", "invalid param."}));
    pbt::branch loose{};
    pack_slot_set(&loose.leaves, 9, &src.leaves[0]); // above the field's maximum
    const void *bad_data[1] = {&loose};
    EXPECT_EQ(msg_create_serial_pack_ds_set(l.get(), &pbt::branch_def, 1, keys, bad_data, 0, 0, 0), nullptr);
    EXPECT_TRUE(log.has({"failed when pack_serial_encode(datas[0])."}));
    mmq_info info{};
    ASSERT_EQ(mmq_query(l.get(), &info), 0);
    // Also covers the encoding that failed on loose: whatever the call had allocated by then must
    // have been released.
    EXPECT_EQ(info.float_msg_counts, 0u);
}

TEST(MsgPackTree, BuiltSentDecodedAndConvertedInOneProcess) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    pbt::tree_source src;
    pbt::make_source(src, 5);
    void *m = pbt::build_tree(l.get(), src);
    ASSERT_TRUE(m);
    // An arbitrary mark that both conversions have to carry over into the header of the message
    // they create.
    static_cast<msg_header *>(m)->word12 = 0xc0ffee;
    ASSERT_EQ(round_trip(l.get(), m, 7), m);
    // Taken from m and used for json and bin as well, so the checks below rely on both conversions
    // keeping the header size.
    const uint32_t hs = hd(m)->form & MSG_FORM_SIZE_MASK;
    // Binary -> JSON decodes the message first; then JSON -> binary.
    void *json = msg_create_json_pack_by_bin_pack(l.get(), &pbt::tree_def, m);
    ASSERT_TRUE(json);
    EXPECT_EQ(hd(json)->form & MSG_FORM_VER_MASK, 1u);
    EXPECT_EQ(hd(json)->word12, 0xc0ffeeu);
    EXPECT_EQ(hd(json)->to_handle, 22u);
    EXPECT_EQ(msg__header_data_addr(hd(m)), reinterpret_cast<uintptr_t>(m) + hs) << "decoded in place";
    EXPECT_EQ(pbt::compare_tree(reinterpret_cast<const pbt::tree_msg *>(at(m, hs)), at(m, hs), hd(m)->size - hs, src), "");
    // Read up to the first zero byte, so the JSON text must be terminated inside the message.
    const std::string text(reinterpret_cast<const char *>(at(json, hs)));
    EXPECT_NE(text.find("\"title\":\"title \xc3\xa9 5\""), std::string::npos) << text;
    // Header and text plus at least one zero byte, rounded to 4: with a 56-byte header, 100
    // characters give 160.
    EXPECT_EQ(hd(json)->size, (text.size() + hs + 4) & ~3u);
    void *bin = msg_create_bin_pack_by_json_pack(l.get(), &pbt::tree_def, json);
    ASSERT_TRUE(bin);
    EXPECT_EQ(hd(bin)->form & MSG_FORM_VER_MASK, 0u);
    EXPECT_EQ(hd(bin)->word12, 0xc0ffeeu);
    EXPECT_EQ(hd(bin)->from, 1u);
    EXPECT_EQ(hd(bin)->magic, pbt::tree_def.magic);
    // A cursor at the data area marks the message as finished, so the round trip below must leave
    // its size unchanged.
    EXPECT_EQ(cursor_off(bin), hs) << "finished: sent as it is";
    const uint32_t bsize = hd(bin)->size;
    ASSERT_EQ(round_trip(l.get(), bin, 7), bin);
    EXPECT_EQ(hd(bin)->size, bsize);
    const uint64_t b = msg__header_data_addr(hd(bin));
    ASSERT_EQ(pack_decode(&pbt::tree_def, at(bin, hs), bsize - hs, 0, 1, uint32_t(b), uint32_t(b >> 32)), 0);
    EXPECT_EQ(pbt::compare_tree(reinterpret_cast<const pbt::tree_msg *>(at(bin, hs)), at(bin, hs), bsize - hs, src), "");
    for (void *x : {m, json, bin}) EXPECT_EQ(msg_destroy_pack(l.get(), x), 0);
}

// Each case damages one thing in an otherwise well-formed message. The conversions must return
// null, leave the source message to the caller and release anything they had created.
TEST(MsgPackJson, HostileMessagesAreRefused) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    pbt::tree_source src;
    pbt::make_source(src, 1);
    orvex_test::log_capture log;
    // A binary message whose pointer leaves the message: refused before export.
    void *m = pbt::build_tree(l.get(), src);
    ASSERT_TRUE(m);
    ASSERT_EQ(round_trip(l.get(), m, 7), m);
    const uint32_t hs = hd(m)->form & MSG_FORM_SIZE_MASK;
    auto *rec = reinterpret_cast<pbt::tree_msg *>(at(m, hs));
    // The title now points 64 bytes past the end of the message. The conversion has to notice this
    // while decoding, before the exporter would read the text.
    pack_slot_set(&rec->title, 5, at(m, hd(m)->size + 64));
    EXPECT_EQ(msg_create_json_pack_by_bin_pack(l.get(), &pbt::tree_def, m), nullptr);
    EXPECT_TRUE(log.has({"err: msg_create_json_pack_by_bin_pack( mqlst:", "invalid param src/frameworks/lib/orvex/postbus/msg_pack:"}));
    // A size field beyond the block, another def's magic, a message of another list.
    static_cast<msg_header *>(m)->size = 0x100000;
    EXPECT_EQ(msg_create_json_pack_by_bin_pack(l.get(), &pbt::tree_def, m), nullptr);
    EXPECT_EQ(msg_create_bin_pack_by_json_pack(l.get(), &pbt::tree_def, m), nullptr);
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    m = pbt::build_tree(l.get(), src);
    ASSERT_EQ(msg_save_finish(m), 0);
    EXPECT_EQ(msg_create_json_pack_by_bin_pack(l.get(), &pbt::leaf_def, m), nullptr);
    alignas(8) unsigned char heap[256] = {};
    // The copy has the same header and magic, but its address is not that of a block in the list,
    // and that alone must be enough for a refusal.
    memcpy(heap, m, 256);
    EXPECT_EQ(msg_create_json_pack_by_bin_pack(l.get(), &pbt::tree_def, heap), nullptr);
    EXPECT_EQ(msg_destroy_pack(l.get(), m), 0);
    // JSON text that does not parse, or does not fit the def.
    for (const char *text : {"{\"title\": ", "{\"names\": 5}"}) {
        SCOPED_TRACE(text);
        // Name and magic match the definition, so the refusal below can be put down to the text.
        void *j = msg_create_pack(l.get(), "pbt_tree", 8, pbt::tree_def.magic, 64, __FILE__, __LINE__);
        ASSERT_TRUE(msg_save_str(j, text, nullptr));
        ASSERT_EQ(msg_save_finish(j), 0);
        // Version 1 in the form byte marks the data as JSON; the size bits beside it stay as they
        // are.
        static_cast<msg_header *>(j)->form |= 1;
        log.clear();
        EXPECT_EQ(msg_create_bin_pack_by_json_pack(l.get(), &pbt::tree_def, j), nullptr);
        // The first text is 10 characters long, so text[10] is its terminator and the decode
        // failure is expected. In the second that position holds the 5, and the error comes from
        // the step after parsing.
        EXPECT_TRUE(log.has({"err: msg_create_bin_pack_by_json_msg( mqlst:", text[10] ? "fail when json_obj" : "fail when json_decode"}));
        EXPECT_EQ(msg_destroy_pack(l.get(), j), 0);
    }
    mmq_info info{};
    ASSERT_EQ(mmq_query(l.get(), &info), 0);
    EXPECT_EQ(info.float_msg_counts, 0u) << "no converted message left behind";
}

// Records whose text is several times their bytes, and the other way
// round: each conversion is sized from what it writes.
#pragma pack(push, 4)
struct wide_msg {
    uint32_t id;
    pack_slot octets; // uint8, 0..65536
    pack_slot zeros;  // int64, 0..65536
    pack_slot text;   // lenstr
};
#pragma pack(pop)
// Field offsets come from offsetof, but types and limits are repeated by hand, so a change to
// wide_msg has to be made here too. The limit of 65536 leaves room for the 20000 elements used
// below.
PACK_RECORD_AS(wide_def, "pbt_wide", 0x71de0001, sizeof(wide_msg), PACK_FIELD(id, uint32, offsetof(wide_msg, id), ""),
               PACK_FIELD_ARRAY_OF(octets, uint8, offsetof(wide_msg, octets), 0, 65536, ""),
               PACK_FIELD_ARRAY_OF(zeros, int64, offsetof(wide_msg, zeros), 0, 65536, ""),
               PACK_FIELD(text, lenstr, offsetof(wide_msg, text), ""));

// Neither form's size can be guessed from the other's. 20000 octets of 255 become about 80000
// characters, while 20000 zero int64 values shrink from 160000 bytes to about 40000 characters.
TEST(MsgPackJson, LargeRecordsConvertBothWays) {
    struct row {
        const char *what;
        uint32_t octets, zeros, text; // element counts
        unsigned char octet, text_byte;
    };
    const row rows[] = {
        {"uint8[20000] of 255: text about 4x the bytes", 20000, 0, 0, 255, 0},
        {"int64[20000] of 0: bytes 4x the text", 0, 20000, 0, 0, 0},
        {"lenstr of 20000 non-UTF-8 bytes: 6 text bytes each", 0, 0, 20000, 0, 0x80},
        {"all three", 20000, 20000, 20000, 7, 0xff},
    };
    // 4 MiB instead of the usual 256 KiB: the source, its JSON form and the message converted back
    // exist at the same time, and in the last row the source alone takes about 200000 bytes.
    list_ptr l(mmq_list_create(nullptr, 4u << 20, 8));
    ASSERT_TRUE(l);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> octets(r.octets, r.octet);
        std::vector<int64_t> zeros(r.zeros, 0);
        std::string text(r.text, char(r.text_byte));
        wide_msg src{};
        src.id = 42;
        // The slots point into the local vectors and string, which must stay alive until
        // msg_save_pack has copied them.
        pack_slot_set(&src.octets, r.octets, octets.data());
        pack_slot_set(&src.zeros, r.zeros, zeros.data());
        pack_slot_set(&src.text, r.text, text.data());
        // The record, its three variable parts, and 16 spare bytes for alignment gaps and the
        // text's terminator. The last row asks for 40 + 20000 + 160000 + 20000 + 16 = 200056.
        const uint64_t bytes = sizeof src + r.octets + 8ull * r.zeros + r.text + 16;
        void *m = msg_create_pack(l.get(), "pbt_wide", 8, wide_def.magic, uint32_t(bytes), __FILE__, __LINE__);
        ASSERT_TRUE(m);
        // The record is allocated first, so it sits at the start of the data area, where decoding
        // expects it, and below the cursor, as msg_save_pack requires of its destination. The
        // variable parts then go behind it.
        void *rec = msg_alloc(m, sizeof src);
        ASSERT_TRUE(rec);
        ASSERT_EQ(msg_save_pack(m, &wide_def, rec, &src), 0);
        ASSERT_EQ(round_trip(l.get(), m, 7), m);
        const uint32_t hs = hd(m)->form & MSG_FORM_SIZE_MASK;

        void *json = msg_create_json_pack_by_bin_pack(l.get(), &wide_def, m);
        ASSERT_TRUE(json);
        const std::string out(reinterpret_cast<const char *>(at(json, hs)));
        EXPECT_EQ(hd(json)->size, (out.size() + hs + 4) & ~3u);
        void *bin = msg_create_bin_pack_by_json_pack(l.get(), &wide_def, json);
        ASSERT_TRUE(bin);
        const uint32_t bsize = hd(bin)->size;
        ASSERT_EQ(round_trip(l.get(), bin, 7), bin);
        const uint64_t b = msg__header_data_addr(hd(bin));
        ASSERT_EQ(pack_decode(&wide_def, at(bin, hs), bsize - hs, 0, 1, uint32_t(b), uint32_t(b >> 32)), 0);
        wide_msg got;
        // Only the record is copied; its slots still point into bin, so the comparisons have to
        // come before bin is destroyed.
        memcpy(&got, at(bin, hs), sizeof got);
        EXPECT_EQ(got.id, 42u);
        ASSERT_EQ(pack_slot_counts(&got.octets), r.octets);
        ASSERT_EQ(pack_slot_counts(&got.zeros), r.zeros);
        // An empty field may hold a null pointer, which memcmp must not be given even for a length
        // of 0.
        if (r.octets) {
            EXPECT_EQ(memcmp(pack_slot_ptr(&got.octets), octets.data(), r.octets), 0);
        }
        if (r.zeros) {
            EXPECT_EQ(memcmp(pack_slot_ptr(&got.zeros), zeros.data(), 8ull * r.zeros), 0);
        }
        // Bytes that are not UTF-8 come back as the code points of their values.
        std::string utf8;
        // Builds the two-byte UTF-8 form of each value: 0x80 becomes c2 80 and 0xff becomes c3 bf,
        // so 20000 bytes come back as 40000. The formula holds for values from 0x80 up, which is
        // what the rows with text use.
        for (unsigned char c : text) utf8 += {char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f))};
        ASSERT_EQ(pack_slot_counts(&got.text), utf8.size());
        if (r.text) {
            EXPECT_EQ(std::string(static_cast<const char *>(pack_slot_ptr(&got.text)), utf8.size()), utf8);
        }
        // The conversions do not consume their source, so all three messages are destroyed
        // separately.
        for (void *x : {m, json, bin}) EXPECT_EQ(msg_destroy_pack(l.get(), x), 0);
    }
    mmq_info info{};
    ASSERT_EQ(mmq_query(l.get(), &info), 0);
    EXPECT_EQ(info.float_msg_counts, 0u);
}

} // namespace
