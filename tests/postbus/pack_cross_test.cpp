// Message packs between processes mapped at different addresses: a tree
// and a data set built by a peer and decoded here, a tree built here and
// decoded, converted to JSON and sent back by the peer, then converted to
// binary here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "msg_header.h"
#include "msg_queue_map.h"
#include "pack_fixture.h"
#include "pb_test.h"
#include "peer_harness.h"

namespace {

constexpr uint32_t k_test_q = 1, k_peer_q = 2;
const len_str k_keys[2] = {{3, const_cast<char *>("abc")}, {5, const_cast<char *>("defgh")}};

const msg_header *hd(const void *m) { return static_cast<const msg_header *>(m); }
unsigned char *data_of(void *m) { return static_cast<unsigned char *>(m) + (hd(m)->form & MSG_FORM_SIZE_MASK); }
uint32_t data_len(const void *m) { return hd(m)->size - (hd(m)->form & MSG_FORM_SIZE_MASK); }

// pack_decode with the header's base, as a receiver does.
int32_t decode(const pack_def *def, void *m) {
    const uint64_t b = msg__header_data_addr(hd(m));
    return pack_decode(def, data_of(m), data_len(m), 0, (hd(m)->flags & MSG_FLAG_BIT64) ? 1 : 0, uint32_t(b),
                       uint32_t(b >> 32));
}

// KEY: sends a tree (seed 7) and a data set to the test; decodes the
// test's tree (seed 9), converts it to JSON and sends that back.
int pack_peer(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x80000, 16);
    if (!l) return 1;
    mmq_queue *in = mmq_open(l, k_peer_q);
    if (!in) return 2;
    pbt::tree_source mine;
    pbt::make_source(mine, 7);
    void *t = pbt::build_tree(l, mine);
    if (!t || msg_send_pack(l, k_peer_q, 70, k_test_q, 0, t, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0)
        return 3;
    void *s = msg_create_serial_pack_ds_set(l, &pbt::leaf_def, 2, k_keys, nullptr, 0x51, 0xd7, 0);
    if (!s || msg_send_pack(l, k_peer_q, 71, k_test_q, 0, s, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0)
        return 4;
    void *m = pb::pick_within(l, in, 30000);
    if (!m) return 5;
    pbt::tree_source theirs;
    pbt::make_source(theirs, 9);
    // Converting decodes it first; then the record reads as the source.
    void *json = msg_create_json_pack_by_bin_pack(l, &pbt::tree_def, m);
    if (!json) return 6;
    if (!pbt::compare_tree(reinterpret_cast<const pbt::tree_msg *>(data_of(m)), data_of(m), data_len(m), theirs)
             .empty())
        return 7;
    if ((hd(json)->form & MSG_FORM_VER_MASK) != 1 || hd(json)->word12 != hd(m)->word12) return 8;
    if (msg_send_pack(l, k_peer_q, 72, k_test_q, 0, json, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0)
        return 9;
    msg_destroy_pack(l, m);
    return mmq_list_destroy(l) == 0 ? 0 : 10;
}
ORVEX_PEER_ROLE("pack_peer", 1, pack_peer);

struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};

TEST(MsgPackCrossProcess, TreesDataSetsAndConversionsBetweenMappings) {
    const std::string key = orvex_test::unique_name("pack");
    std::unique_ptr<mmq_list, list_deleter> l(mmq_list_create(key.c_str(), 0x80000, 16));
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), k_test_q);
    ASSERT_TRUE(q);
    orvex_test::peer_process peer("pack_peer", {key});
    ASSERT_TRUE(peer.started());

    // The peer's tree: its base is the peer's address of the data area.
    void *t = pb::pick_within(l.get(), q, 30000);
    ASSERT_TRUE(t);
    EXPECT_EQ(hd(t)->from, k_peer_q);
    EXPECT_EQ(hd(t)->from_handle, 70u);
    EXPECT_EQ(hd(t)->flags, MSG_FLAG_BIT64);
    EXPECT_NE(hd(t)->data_addr[1], 0u);
    EXPECT_NE(msg__header_data_addr(hd(t)), reinterpret_cast<uintptr_t>(data_of(t))) << "mapped elsewhere";
    ASSERT_EQ(decode(&pbt::tree_def, t), 0);
    pbt::tree_source peers;
    pbt::make_source(peers, 7);
    EXPECT_EQ(pbt::compare_tree(reinterpret_cast<const pbt::tree_msg *>(data_of(t)), data_of(t), data_len(t), peers), "");
    msg_destroy_pack(l.get(), t);

    // The peer's data set, decoded with the shipped definition.
    void *s = pb::pick_within(l.get(), q, 30000);
    ASSERT_TRUE(s);
    EXPECT_EQ(hd(s)->size, 136u);
    EXPECT_EQ(hd(s)->magic, MSG_DS_SET_MAGIC);
    ASSERT_EQ(decode(&pack_type_ds_set, s), 0);
    const auto *set = reinterpret_cast<const msg_ds_set *>(data_of(s));
    EXPECT_EQ(set->set_flag, 0x51u);
    ASSERT_EQ(set->counts, 2u);
    const auto *items = static_cast<const msg_ds_item *>(pack_slot_ptr(&set->counts));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(items), data_of(s) + 16);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(items[i].dps_flag, 0xd7u);
        ASSERT_EQ(items[i].key_len, k_keys[i].len);
        EXPECT_EQ(memcmp(pack_slot_ptr(&items[i].key_len), k_keys[i].data, k_keys[i].len), 0);
        EXPECT_EQ(items[i].data_len, 0u);
        EXPECT_EQ(pack_slot_ptr(&items[i].data_len), nullptr);
    }
    msg_destroy_pack(l.get(), s);

    // Ours to the peer, back as JSON, converted here.
    pbt::tree_source ours;
    pbt::make_source(ours, 9);
    void *m = pbt::build_tree(l.get(), ours);
    ASSERT_TRUE(m);
    static_cast<msg_header *>(m)->word12 = 0x5eed;
    ASSERT_EQ(msg_send_pack(l.get(), k_test_q, 80, k_peer_q, 81, m, nullptr, nullptr, nullptr, __FILE__, __LINE__), 0);
    void *json = pb::pick_within(l.get(), q, 30000);
    ASSERT_TRUE(json);
    EXPECT_EQ(hd(json)->form & MSG_FORM_VER_MASK, 1u);
    EXPECT_EQ(hd(json)->word12, 0x5eedu);
    EXPECT_EQ(hd(json)->from_handle, 72u);
    void *bin = msg_create_bin_pack_by_json_pack(l.get(), &pbt::tree_def, json);
    ASSERT_TRUE(bin);
    EXPECT_EQ(hd(bin)->form & MSG_FORM_VER_MASK, 0u);
    EXPECT_EQ(hd(bin)->word12, 0x5eedu);
    ASSERT_EQ(decode(&pbt::tree_def, bin), 0);
    EXPECT_EQ(pbt::compare_tree(reinterpret_cast<const pbt::tree_msg *>(data_of(bin)), data_of(bin), data_len(bin), ours), "");
    msg_destroy_pack(l.get(), bin);
    msg_destroy_pack(l.get(), json);

    EXPECT_EQ(peer.wait(30000), 0);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

} // namespace
