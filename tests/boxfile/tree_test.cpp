// The box tree: nodes, rings, lookup, one-box serialisation, release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mp4_box.h"

namespace {

// Serialises through a memory stream and returns the bytes.
template <typename Fn>
std::vector<uint8_t> capture(Fn &&fn) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    fn(mem);
    // The stream settles buf and len only when it is flushed or closed, so the copy below has to
    // come after this fclose. The buffer was allocated by the stream and is the caller's to free.
    std::fclose(mem);
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    return out;
}

// Each test starts with a fresh root and TearDown clears whatever still hangs from it. A node that
// a test unlinks is out of TearDown's reach and needs an mp4_clear_box of its own.
struct tree : ::testing::Test {
    mp4_box *root = nullptr;
    void SetUp() override { ASSERT_EQ(mp4_new_box(&root, nullptr, "mp4 ", 0), 0); }
    void TearDown() override { mp4_clear_box(root); }
};

// A plain box starts at 8 bytes, the size word and the type; a full box, made with 1 as the last
// argument, starts at 12 because a version and flags word follows.
TEST_F(tree, new_box_sizes_and_ring_order) {
    EXPECT_EQ(root->size, 8u);
    EXPECT_EQ(root->parent, nullptr);
    mp4_box *a = mp4__add_box(root, "ftyp", 0);
    mp4_box *b = mp4__add_box(root, "moov", 0);
    mp4_box *c = mp4__add_box(b, "mvhd", 1);
    mp4_box *d = mp4__add_box(root, "mdat", 0);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(c->size, 12u);
    EXPECT_EQ(c->parent, b);
    // Only direct children count: ftyp, moov and mdat make 3, while mvhd belongs to moov.
    EXPECT_EQ(root->child_count, 3);
    // A ring: the last child is the prev of the first.
    EXPECT_EQ(root->children, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(d->next, a);
    EXPECT_EQ(a->prev, d);
    EXPECT_EQ(c->next, c);
    EXPECT_EQ(c->prev, c);
    EXPECT_EQ(root->size, 8u); // linking does not settle sizes
    EXPECT_EQ(mp4_find_box(root, "moov"), b);
    EXPECT_EQ(mp4_find_box(root, "mdat"), d);
    EXPECT_EQ(mp4_find_box(root, "mvhd"), nullptr); // children only, not grandchildren
    EXPECT_EQ(mp4_find_box(b, "mvhd"), c);
}

// The ring goes from a, b, c to b, c when the first child is unlinked, so the head moves to b and
// c closes the ring on it. Putting a back after b gives b, a, c, with b still the head.
TEST_F(tree, unlink_and_insert_keep_the_ring) {
    mp4_box *a = mp4__add_box(root, "aaaa", 0);
    mp4_box *b = mp4__add_box(root, "bbbb", 0);
    mp4_box *c = mp4__add_box(root, "cccc", 0);
    mp4__unlink_box(a);
    EXPECT_EQ(root->children, b);
    EXPECT_EQ(root->child_count, 2);
    EXPECT_EQ(c->next, b);
    mp4__insert_box_after(b, a);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(root->child_count, 3);
    mp4__unlink_box(b);
    mp4__unlink_box(a);
    mp4__unlink_box(c);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(root->child_count, 0);
    // Nothing links these nodes to root any more, so TearDown would leak them.
    for (mp4_box *x : {a, b, c}) mp4_clear_box(x);
}

// The 20 bytes are an 8-byte header, the version word 0x01000003 and 8 bytes of payload, which is
// why the payload is compared from offset 12.
TEST_F(tree, fill_full_box_takes_payload_and_version_word) {
    const uint8_t bytes[20] = {0, 0, 0, 20, 'm', 'v', 'h', 'd', 0x01, 0x00, 0x00, 0x03,
                               1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(mp4_fill_box(root, "mvhd", bytes, sizeof bytes, 1), 0);
    // The same bytes taken as a plain box: the payload is not kept, data stays null and the size
    // is 8 instead of 20.
    ASSERT_EQ(mp4_fill_box(root, "moov", bytes, sizeof bytes, 0), 0);
    mp4_box *full = mp4_find_box(root, "mvhd");
    mp4_box *empty = mp4_find_box(root, "moov");
    ASSERT_TRUE(full && empty);
    EXPECT_EQ(full->size, 20u);
    EXPECT_EQ(full->version_flags, 0x01000003u);
    ASSERT_NE(full->data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(full->data, full->data + 8), std::vector<uint8_t>(bytes + 12, bytes + 20));
    EXPECT_EQ(empty->size, 8u);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->parent, root);
    // Round trip: the full box serialises to the same 20 bytes.
    EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(mp4_box_write(f, full, 1), 0); }),
              std::vector<uint8_t>(bytes, bytes + 20));
}

TEST_F(tree, fill_refuses_bad_arguments_and_short_full_boxes) {
    orvex_test::log_capture cap;
    // The size word in the buffer says 11, yet the last call passes 12 and gets a box of 12 bytes:
    // the length argument decides, not the word.
    const uint8_t bytes[12] = {0, 0, 0, 11, 'a', 'b', 'c', 'd', 0, 0, 0, 0};
    EXPECT_EQ(mp4_fill_box(nullptr, "abcd", bytes, 12, 1), -2);
    EXPECT_EQ(mp4_fill_box(root, nullptr, bytes, 12, 1), -2);
    EXPECT_EQ(mp4_fill_box(root, "abcd", nullptr, 12, 1), -2);
    EXPECT_EQ(mp4_fill_box(root, "abcd", bytes, 0, 1), -2);
    EXPECT_EQ(mp4_fill_box(root, "abcd", bytes, 11, 1), -2); // no room for the version word
    // A refused call must leave no half-made node in the ring.
    EXPECT_EQ(root->child_count, 0);
    EXPECT_TRUE(cap.has({"err: mp4_fill_box() failed with param 'parent'=[", "'type'=[abcd]",
                         "data_size'=[11]", "src/frameworks/lib/orvex/boxfile/mp4_tree:"}));
    // A full box of exactly 12 bytes has no payload.
    EXPECT_EQ(mp4_fill_box(root, "abcd", bytes, 12, 1), 0);
    EXPECT_EQ(mp4_find_box(root, "abcd")->data, nullptr);
    EXPECT_EQ(mp4_find_box(root, "abcd")->size, 12u);
}

TEST_F(tree, box_write_forms) {
    mp4_box *moov = mp4__add_box(root, "moov", 0);
    mp4_box *url = mp4__add_box(moov, "url ", 1);
    url->version_flags = 1;
    // The header carries the stored size as it stands, 1234 or 0x04D2, and not a sum over the
    // children, so sizes must be settled before a box is written.
    moov->size = 1234;
    EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(mp4_box_write(f, moov, 0), 0); }),
              (std::vector<uint8_t>{0, 0, 4, 0xD2, 'm', 'o', 'o', 'v'}));
    EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(mp4_box_write(f, url, 1), 0); }),
              (std::vector<uint8_t>{0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1}));
    // mp4_write_box looks the type up among the children of the given parent, writes that box and
    // hands it back through the second argument.
    mp4_box *found = nullptr;
    EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(mp4_write_box(moov, &found, f, "url ", 1), 0); }).size(), 12u);
    EXPECT_EQ(found, url);
    // A type the parent lacks: -8 and nothing written.
    EXPECT_TRUE(capture([&](FILE *f) { EXPECT_EQ(mp4_write_box(moov, &found, f, "stts", 1), -8); }).empty());
}

TEST_F(tree, box_write_reports_a_failed_stream) {
    orvex_test::log_capture cap;
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without this, stdio would hold the few header bytes in its buffer and the write would seem
    // to succeed until fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    mp4_box *b = mp4__add_box(root, "free", 0);
    EXPECT_EQ(mp4_box_write(full, b, 0), -5);
    // The second argument may be null when the caller does not need the box that was found.
    EXPECT_EQ(mp4_write_box(root, nullptr, full, "free", 0), -5);
    std::fclose(full);
    EXPECT_TRUE(cap.has({"err: mp4_box_write() failed."}));
    EXPECT_TRUE(cap.has({"err: mp4_write_box() failed."}));
}

TEST_F(tree, clear_frees_a_nested_tree) {
    // Every node and payload is freed once; leaks or double frees show
    // under the sanitizers. TearDown clears the root.
    mp4_box *moov = mp4__add_box(root, "moov", 0);
    for (int t = 0; t < 3; ++t) {
        mp4_box *trak = mp4__add_box(moov, "trak", 0);
        mp4_box *mdia = mp4__add_box(trak, "mdia", 0);
        for (int i = 0; i < 4; ++i) {
            mp4_box *leaf = mp4__add_box(mdia, "leaf", 1);
            // The test keeps no pointer to this payload: from here on it belongs to the leaf and
            // goes when the tree is cleared.
            leaf->data = static_cast<uint8_t *>(std::malloc(16));
        }
    }
    EXPECT_EQ(moov->child_count, 3);
    // A detached subtree is cleared on its own.
    mp4_box *first = moov->children;
    // Unlinking has to come first. Otherwise moov's ring would still lead to freed memory when
    // TearDown walks it.
    mp4__unlink_box(first);
    EXPECT_EQ(mp4_clear_box(first), 0);
    EXPECT_EQ(moov->child_count, 2);
}

} // namespace
