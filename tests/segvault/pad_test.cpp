// Whole-block writes through a vectored device: the same operations on a
// plain and on a vectored device, both filled with a pattern first, may
// differ only in the room the format leaves unused (the rest of a meta
// record's sector, the tail of a payload's last 512-byte block), and that
// room comes out zero, but for the payload checks a write-through device
// gets right after each meta record, which decode here without the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "be_bytes.h"
#include "emu_dev.h"
#include "seg_decode.h"
#include "segvault.h"
#include "smss_seg.h"

namespace segvault_test {
namespace {

struct pad_geom {
    uint32_t S, C, N;
};

constexpr uint8_t k_fill = 0x5A;
constexpr uint32_t k_cid = 2;

std::vector<uint8_t> bytes_of(uint32_t len, uint32_t seed) {
    std::vector<uint8_t> b(len);
    for (uint32_t i = 0; i < len; ++i) b[i] = uint8_t(seed * 29 + i * 11 + (i >> 9));
    return b;
}

smss_seg_desc desc_of(uint32_t len, uint64_t t, uint8_t flag) {
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = t;
    d.end_time = t + 40;
    d.flag = flag;
    d.data_type = 1;
    return d;
}

// Runs the same script on a device; returns the payloads written, in order.
// writev: 0 dev_write only, 1 vectored in whole blocks, 2 also write-through.
std::vector<std::vector<uint8_t>> script(emu_dev &dev, const pad_geom &g, int writev) {
    smss_dev_ctrl ctrl = dev.ctrl(2, 4);
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *h = smss_create(&ctrl);
    printf_ex_set_level("lib.orvex.segvault", 6);
    EXPECT_NE(h, nullptr);
    if (writev) {
        EXPECT_EQ(smss_dev_writev_set(h, &emu_dev::cb_writev,
                                      SMSS_DEV_WHOLE_BLOCKS | (writev == 2 ? SMSS_DEV_WRITE_THROUGH : 0u)), 0);
    }
    smss_format_param p{g.S, g.C, uint64_t(g.C) * g.N, 0};
    EXPECT_EQ(smss_format(h, &p), 0);
    smss_cluster_owner o{};
    o.id[0] = 'v';
    smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w');
    EXPECT_NE(w, nullptr);
    std::vector<std::vector<uint8_t>> out;
    uint64_t t = 1000;
    uint32_t seed = 1;
    auto whole = [&](uint32_t len) {
        auto b = bytes_of(len, seed++);
        smss_seg_desc d = desc_of(len, t, 0x23);
        int32_t r = smss_segment_write(h, w, &d, b.data());
        t += 40;
        if (r == 0) out.push_back(b);
        return r;
    };
    for (uint32_t len : {1u, 100u, 511u, 512u, 513u, 1316u, 4000u, 8191u, 20000u, SMSS__JOIN_MOST,
                         SMSS__JOIN_MOST + 3000}) EXPECT_EQ(whole(len), 0) << len;
    // A segment in three chunks: its chunks go out as they come.
    std::vector<uint8_t> joined;
    const uint32_t parts[3] = {300, 700, 13};
    const uint8_t flags[3] = {SMSS_SEG_FLAG_START, 0, SMSS_SEG_FLAG_END};
    for (int i = 0; i < 3; ++i) {
        auto b = bytes_of(parts[i], seed++);
        smss_seg_desc d = desc_of(parts[i], t, flags[i]);
        EXPECT_EQ(smss_segment_write(h, w, &d, b.data()), 0);
        joined.insert(joined.end(), b.begin(), b.end());
    }
    out.push_back(joined);
    t += 40;
    // Up to the last segment the cluster takes, which ends at its own index slot.
    int32_t r = 0;
    while ((r = whole(2900)) == 0) {}
    EXPECT_EQ(r, smss_err_cluster_full);
    EXPECT_EQ(smss_cluster_close(h, w), 0);
    // A flag change rewrites meta records in place.
    smss_cluster_hdl *rd = smss_cluster_open(h, k_cid, 'r');
    EXPECT_NE(rd, nullptr);
    EXPECT_EQ(smss_segment_direct_delete(h, rd, 3), 0);
    EXPECT_EQ(smss_cluster_close(h, rd), 0);
    EXPECT_EQ(smss_destroy(h), 0);
    EXPECT_EQ(dev.leak_report(), "");
    return out;
}

uint32_t crc_of(const uint8_t *p, size_t n) { return uint32_t(crc32(crc32(0, nullptr, 0), p, uInt(n))); }

// The 12 bytes after a meta record: "mgpc", the payload's CRC, and a CRC
// over the record's first 12 bytes and those 8.
bool check_ok(const uint8_t *meta, const uint8_t *payload, uint32_t len) {
    const uint8_t *c = meta + 192;
    if (std::memcmp(c, "mgpc", 4) != 0 || be32(c + 4) != crc_of(payload, len)) return false;
    uint8_t tie[20];
    std::memcpy(tie, meta, 12);
    std::memcpy(tie + 12, c, 8);
    return be32(c + 8) == crc_of(tie, sizeof tie);
}

struct pad_case {
    pad_geom g;
    int writev;
};

class Padding : public ::testing::TestWithParam<pad_case> {};

TEST_P(Padding, OnlyUnusedRoomChangesAndComesOutZero) {
    const pad_geom g = GetParam().g;
    const int mode = GetParam().writev;
    // Small segments join in either mode; a sector above 4096 bytes keeps
    // meta and payload in two writes.
    const bool joins = g.S <= 4096;
    const uint64_t size = uint64_t(g.C) * g.N;
    emu_dev plain(size, k_fill), vec(size, k_fill);
    const auto segs = script(plain, g, 0);
    vec.clear_log();
    ASSERT_EQ(script(vec, g, mode), segs);

    // The room of each segment, from the records on the vectored image.
    seg_view v{vec.mem(), g.S, g.C};
    // 1: unused room, 2: a payload check.
    std::vector<uint8_t> unused(g.C, 0);
    uint32_t pos = 2 * g.S;
    size_t checks = 0;
    const uint8_t *cl = vec.mem().data() + uint64_t(k_cid) * g.C;
    for (size_t i = 0; i < segs.size(); ++i) {
        rec_seg_meta m = v.meta(k_cid, pos);
        ASSERT_TRUE(m.ok) << "segment " << i;
        ASSERT_EQ(m.data_len, segs[i].size());
        ASSERT_TRUE(std::equal(segs[i].begin(), segs[i].end(), v.payload(k_cid, pos))) << "segment " << i;
        std::fill(unused.begin() + pos + 192, unused.begin() + pos + g.S, 1);
        std::fill(unused.begin() + pos + g.S + m.data_len, unused.begin() + pos + m.span, 1);
        if (joins && check_ok(cl + pos, cl + pos + g.S, m.data_len)) {
            std::fill(unused.begin() + pos + 192, unused.begin() + pos + 204, 2);
            ++checks;
        }
        pos += m.span;
    }
    EXPECT_GE(segs.size(), 10u);
    // Every whole segment but the one whose flags were rewritten (its meta
    // went out again without a check), the one in chunks, and the one above
    // SMSS__JOIN_MOST unless the device writes through.
    EXPECT_EQ(checks, joins ? segs.size() - 2 - (mode == 2 ? 0 : 1) : 0u);

    uint64_t changed = 0;
    for (uint64_t o = 0; o < size; ++o) {
        if (plain.mem()[o] == vec.mem()[o]) continue;
        const uint8_t room = o / g.C == k_cid ? unused[o % g.C] : 0;
        ASSERT_NE(room, 0) << "byte " << o << " of cluster " << o / g.C << " offset " << o % g.C
                           << " differs outside the unused room";
        if (room == 1) {
            ASSERT_EQ(vec.mem()[o], 0) << "byte " << o;
        }
        ++changed;
    }
    EXPECT_GT(changed, 0u) << "the vectored device was padded";

    // Meta records and whole payloads went out as whole 512-byte blocks.
    uint32_t whole_blocks = 0;
    const uint64_t base = uint64_t(k_cid) * g.C;
    for (const dev_call &c : vec.writes())
        if (c.pos >= base + 2 * g.S && c.pos % 512 == 0 && c.len % 512 == 0 && c.pos + c.len <= base + g.C - 44 * 64)
            ++whole_blocks;
    // Two writes per whole segment, or one where meta and payload join.
    const size_t per = joins ? 1 : 2;
    EXPECT_GE(whole_blocks, per * (segs.size() - 1)) << "whole blocks per whole segment";
}

INSTANTIATE_TEST_SUITE_P(Geometries, Padding,
                         ::testing::Values(pad_case{{512, 262144, 6}, 1}, pad_case{{4096, 262144, 6}, 1},
                                           pad_case{{8192, 524288, 6}, 1}, pad_case{{512, 262144, 6}, 2},
                                           pad_case{{4096, 262144, 6}, 2}, pad_case{{8192, 524288, 6}, 2}),
                         [](const ::testing::TestParamInfo<pad_case> &i) {
                             return std::string(i.param.writev == 2 ? "through_" : "vectored_") + "S" +
                                    std::to_string(i.param.g.S) + "_C" + std::to_string(i.param.g.C);
                         });

} // namespace
} // namespace segvault_test
