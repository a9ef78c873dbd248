// Packs: a run of a channel's frames in one segment behind a frame table.
// The table refuses whatever disagrees with its payload; the writer closes
// a pack at each bound; the reader gives back every frame of both forms,
// and a damaged pack not at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "es_split.h"
#include "filedev.h"
#include "frame_pack.h"
#include "frame_read.h"
#include "store_export.h"
#include "store_rec.h"

namespace {

using namespace orvex_rec;

// A valid pack payload of three frames over [1000, 1100].
std::vector<uint8_t> three_frames(std::vector<pack_entry> &entries) {
    // The offsets stay 0 here; the test below compares the parsed offsets with its own running
    // position. The frames follow each other without a gap from 1000 to 1100, and their lengths
    // add up to 9 bytes, so a changed length no longer fits the payload.
    entries = {{0, 5, 1000, 1040, true}, {0, 3, 1040, 1080, false}, {0, 1, 1080, 1100, false}};
    std::vector<uint8_t> p(pack_table_size(3));
    pack_table_write(p.data(), entries, 1000);
    // The high half of a byte tells which frame it belongs to: 0x50 to 0x54 for the first, 0x30 to
    // 0x32 for the second and 0x10 for the last.
    for (const pack_entry &e : entries)
        for (uint32_t i = 0; i < e.len; ++i) p.push_back(uint8_t(e.len * 16 + i));
    return p;
}

// Overwrites four bytes in place, low byte first, so 500 (0x1f4) becomes f4 01 00 00. The caller
// must keep at + 4 within p, as nothing is checked or grown here.
void put32(std::vector<uint8_t> &p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
}

TEST(frame_pack, a_table_reads_back_and_whatever_disagrees_with_its_payload_is_refused) {
    std::vector<pack_entry> want, got;
    const std::vector<uint8_t> good = three_frames(want);
    std::string why;
    ASSERT_TRUE(pack_parse(good.data(), good.size(), uint32_t(good.size()), 1000, 1100, got, why)) << why;
    ASSERT_EQ(got.size(), 3u);
    // Payload bytes start right behind the table, and a frame's offset is the sum of the lengths
    // in front of it. Counting along here checks that the parser derives offsets from the
    // payload's start, table included.
    uint32_t at = pack_table_size(3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].offset, at);
        EXPECT_EQ(got[i].len, want[i].len);
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].end, want[i].end);
        EXPECT_EQ(got[i].key, want[i].key);
        at += got[i].len;
    }
    // Little-endian on the device: the count's low byte first.
    EXPECT_EQ(good[0], 3);
    EXPECT_EQ(good[1], 0);

    // Each change damages one thing in a valid payload; len is the length the segment claims and
    // end its end time. Offsets 4, 16 and 28 are the length fields of the three frames, and 8 is
    // the first frame's start, stored relative to the segment's start. The count sits in bytes 0
    // and 1, so ff 0f asks for 4095 frames and ff ff for 65535. An end of 1090 is too early
    // because the last frame ends at 1100.
    struct bad_case {
        const char *name;
        void (*change)(std::vector<uint8_t> &p, uint32_t &len, uint64_t &end);
    } cases[] = {
        {"no frame", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[0] = 0; }},
        {"more frames than its bytes", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[0] = 0xff; p[1] = 0x0f; }},
        {"more frames than allowed", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[0] = 0xff; p[1] = 0xff; }},
        {"unknown version", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[2] = 2; }},
        {"a frame past the payload", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { put32(p, 4, 500); }},
        {"a length near 2^31", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { put32(p, 16, 0x7fffffff); }},
        {"an empty frame", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { put32(p, 28, 0); }},
        {"lengths short of the payload", [](std::vector<uint8_t> &p, uint32_t &len, uint64_t &) { p.push_back(0); ++len; }},
        {"a payload cut short", [](std::vector<uint8_t> &p, uint32_t &len, uint64_t &) { p.pop_back(); --len; }},
        {"a frame after the segment's end", [](std::vector<uint8_t> &, uint32_t &, uint64_t &end) { end = 1090; }},
        {"a start offset past 2^32", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { put32(p, 8, 0xffffffff); }},
        {"a table cut short", [](std::vector<uint8_t> &p, uint32_t &len, uint64_t &) { p.resize(10); len = 10; }},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's damage cannot make the next one fail for
        // the wrong reason.
        std::vector<uint8_t> p = good;
        uint32_t len = uint32_t(p.size());
        uint64_t end = 1100;
        c.change(p, len, end);
        // Exactly the bytes there are: anything read past them is caught by ASan.
        std::vector<uint8_t> exact(p.begin(), p.begin() + std::min<size_t>(p.size(), len));
        // Cleared so that a message left by the case before cannot pass for this one's.
        why.clear();
        EXPECT_FALSE(pack_parse(exact.data(), exact.size(), len, 1000, end, got, why));
        // The first case comes in with the three entries of the good parse still in got, so this
        // also shows that a refusal empties the caller's list.
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(why.empty());
    }
    // Only the table read (the head of a long payload): enough to list.
    EXPECT_TRUE(pack_parse(good.data(), pack_table_size(3), uint32_t(good.size()), 1000, 1100, got, why)) << why;
    // One byte less than the whole table is refused, so a caller that lists from the head alone
    // must read at least pack_table_size bytes.
    EXPECT_FALSE(pack_parse(good.data(), pack_table_size(3) - 1, uint32_t(good.size()), 1000, 1100, got, why));
}

// A store on an image file in the test's temporary folder.
struct image_store {
    std::string path;
    // The store is created on a pointer to this, so it must stay in place until smss_destroy has
    // run.
    smss_dev_ctrl ctrl{};
    smss_dev *dev = nullptr;
    explicit image_store(const std::string &name, uint64_t size = 4u << 20, uint32_t cluster = 64u << 10)
        : path(::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".img") {
        // An image left behind by an earlier run or by another case under the same name would
        // otherwise be opened again.
        std::remove(path.c_str());
        ctrl.seg_cache_num = 16;
        ctrl.seg_index_window_num = 64;
        ctrl.cluster_info_cache_num = 64;
        EXPECT_EQ(filedev_open(&ctrl, path.c_str(), size, FILEDEV_CREATE), 0);
        dev = smss_create(&ctrl);
        smss_format_param fp{512, cluster, size, 0};
        EXPECT_EQ(smss_format(dev, &fp), 0);
    }
    // Goes back to what is on the image: a new store is created on the existing file, without
    // FILEDEV_CREATE and without formatting, so later reads cannot be served from the caches of
    // the store that wrote it.
    void reopen() {
        smss_destroy(dev);
        filedev_close(&ctrl);
        EXPECT_EQ(filedev_open(&ctrl, path.c_str(), 0, 0), 0);
        dev = smss_create(&ctrl);
    }
    // The store goes before the device it works on, and the file is removed last.
    ~image_store() {
        if (dev) smss_destroy(dev);
        filedev_close(&ctrl);
        std::remove(path.c_str());
    }
    // Every frame of the channel in the order written, and the segments holding them.
    std::vector<std::vector<uint8_t>> frames(const std::string &ch, std::vector<stored_frame> &meta,
                                             uint32_t &segments, uint32_t &damaged) {
        // Filled in step with meta: out[i] holds the bytes that meta[i] describes, and the tests
        // rely on the two having the same length.
        std::vector<std::vector<uint8_t>> out;
        std::vector<smss_cluster_info> all;
        std::string err;
        meta.clear();
        segments = damaged = 0;
        EXPECT_TRUE(list_clusters(dev, all, err)) << err;
        auto by = clusters_by_channel(all);
        for (const smss_cluster_info &c : by[ch]) {
            std::vector<smss_seg_info> segs;
            EXPECT_EQ(list_segments(dev, c.phy_id, segs), 0);
            smss_cluster_hdl *r = smss_cluster_open(dev, c.phy_id, 'r');
            std::vector<uint8_t> payload;
            std::vector<stored_frame> fs;
            for (const smss_seg_info &s : segs) {
                ++segments;
                const frames_state st = read_frames(dev, r, c.phy_id, s, payload, fs, err);
                if (st == frames_state::damaged) ++damaged;
                // A damaged segment leaves fs empty and adds nothing here. The offsets point into
                // payload, which is reused for the next segment, so the bytes are copied out now.
                for (const stored_frame &f : fs) {
                    meta.push_back(f);
                    out.emplace_back(payload.begin() + f.offset, payload.begin() + f.offset + f.len);
                }
            }
            smss_cluster_close(dev, r);
        }
        return out;
    }
};

// A frame to be written. Entries that give only the first four fields keep no_seq, and must read
// back with has_seq false.
struct frame_in {
    uint64_t start, end;
    uint32_t len;
    bool key;
    uint32_t seq = channel_writer::no_seq, session = 0;
};

// The pattern depends on the frame's index, so neighbours of equal length still differ and a
// swapped frame shows: frame 2 begins 14, 15, 16. It repeats after 256 frames; the longest case
// has 50.
std::vector<uint8_t> bytes_of(const frame_in &f, size_t i) {
    std::vector<uint8_t> b(f.len);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * 7 + k);
    return b;
}

// Where each run of frames closes: the frames per segment written.
TEST(pack_writer, a_pack_closes_at_each_bound_and_every_frame_reads_back) {
    struct bound_case {
        const char *name;
        uint8_t kind;
        pack_bounds bounds;
        std::vector<frame_in> in;
        std::vector<uint32_t> per_segment;
    };
    // Makes n frames back to back, step ms each. A key_every of 0 gives no key frames, and is
    // tested before the division; 3 makes frames 0, 3 and 6 keys.
    auto run = [](uint64_t from, int n, uint32_t step, uint32_t len, int key_every = 0) {
        std::vector<frame_in> v;
        for (int i = 0; i < n; ++i)
            v.push_back({from + uint64_t(i) * step, from + uint64_t(i + 1) * step, len, key_every && i % key_every == 0});
        return v;
    };
    // The list must hold at least one number per frame, as the iterator is not checked against its
    // end.
    auto seqs = [](std::vector<frame_in> v, uint32_t session, std::initializer_list<uint32_t> s) {
        auto it = s.begin();
        for (frame_in &f : v) {
            f.session = session;
            f.seq = *it++;
        }
        return v;
    };
    const pack_bounds packs{pack_bytes_default, 500};
    // Audio by time: 21 frames of 23 ms span 483 ms and a 22nd would make 506, past 500, so 50
    // frames give 21, 21 and 8. All of these are key frames, so a key frame starts a segment for
    // video only. By size: three frames of 300 bytes stay below 1000 and a fourth would not. The
    // 2000-byte frame closes the pack in front of it and takes no frame after it, which leaves 1,
    // 1 and 2.
    const bound_case cases[] = {
        {"one segment per frame without packing", data_h264, pack_bounds{}, run(0, 3, 40, 100), {1, 1, 1}},
        {"a video key frame starts a segment", data_h264, packs, run(0, 7, 40, 100, 3), {3, 3, 1}},
        {"audio packs by time: 500 ms", data_aac, packs, run(0, 50, 23, 160, 1), {21, 21, 8}},
        {"the size bound", data_aac, pack_bounds{1000, 10000}, run(0, 9, 10, 300), {3, 3, 3}},
        {"the frame bound", data_aac, pack_bounds{pack_bytes_default, 10000, 4}, run(0, 9, 10, 10), {4, 4, 1}},
        {"a frame larger than the size bound goes alone", data_aac, pack_bounds{1000, 10000},
         {{0, 10, 100, true}, {10, 20, 2000, true}, {20, 30, 100, true}, {30, 40, 100, true}}, {1, 1, 2}},
        {"a clock stepped back starts a pack", data_aac, packs,
         {{5000, 5010, 10, true}, {5010, 5020, 10, true}, {100, 110, 10, true}, {110, 120, 10, true}}, {2, 2}},
        {"another session starts a pack", data_h264, packs,
         [&] {
             // The second run starts at 80, just where the first ends, and neither has key frames,
             // so neither time nor a key frame causes the split.
             auto a = seqs(run(0, 2, 40, 50), 7, {0, 1});
             auto b = seqs(run(80, 2, 40, 50), 9, {0, 1});
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         {2, 2}},
        {"a gap in the seqs starts a pack", data_h264, packs, seqs(run(0, 4, 40, 50), 7, {0, 1, 5, 6}), {2, 2}},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        image_store st("pack_bounds");
        {
            channel_writer w(st.dev, {"ch", c.kind});
            w.set_packing(c.bounds);
            std::string err;
            for (size_t i = 0; i < c.in.size(); ++i) {
                const frame_in &f = c.in[i];
                const std::vector<uint8_t> b = bytes_of(f, i);
                ASSERT_EQ(w.write(b.data(), f.len, f.start, f.end, f.key, err, f.seq, f.session), 0) << err;
            }
            // The last run may not have reached a bound, such as the final 8 audio frames, so the
            // writer must be closed before the store is reopened.
            ASSERT_EQ(w.close(), 0);
        }
        st.reopen();
        std::vector<stored_frame> meta;
        uint32_t segments = 0, damaged = 0;
        const auto got = st.frames("ch", meta, segments, damaged);
        EXPECT_EQ(damaged, 0u);
        // Must stop the test on a mismatch, because the loop below indexes c.in with the same i.
        ASSERT_EQ(got.size(), c.in.size());
        std::vector<uint32_t> per;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const frame_in &f = c.in[i];
            EXPECT_EQ(got[i], bytes_of(f, i));
            EXPECT_EQ(meta[i].start, f.start);
            EXPECT_EQ(meta[i].end, f.end);
            EXPECT_EQ(meta[i].key, f.key);
            EXPECT_EQ(meta[i].has_seq, f.seq != channel_writer::no_seq);
            if (meta[i].has_seq) {
                EXPECT_EQ(meta[i].seq, f.seq);
                EXPECT_EQ(meta[i].session, f.session);
            }
            // A run of one is stored as the plain form.
            EXPECT_EQ(is_packed(meta[i].seg.data_type), meta[i].count > 1);
            // Each frame carries the count of its segment; taking it at index 0 only gives one
            // entry per segment.
            if (meta[i].index == 0) per.push_back(meta[i].count);
        }
        EXPECT_EQ(per, c.per_segment);
        EXPECT_EQ(segments, c.per_segment.size());
    }
}

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A pack whose payload was changed is refused whole (its CRC-32): it gives
// no frame, and an export leaves all of its frames out, names it and
// counts it once; the frames around it are exported.
TEST(pack_reader, a_changed_byte_loses_its_pack_whole_and_the_export_says_so) {
    es_stream aac;
    std::string err;
    ASSERT_TRUE(read_file(std::string(ORVEX_DEMO_DATA) + "/demo.aac", aac.bytes, err)) << err;
    ASSERT_TRUE(split_adts(aac, 1000, err)) << err;
    image_store st("pack_changed");
    {
        channel_writer w(st.dev, {"audio", data_aac});
        w.set_packing(pack_bounds{pack_bytes_default, 500});
        for (uint32_t i = 0; i < aac.units.size(); ++i) {
            const es_unit &u = aac.units[i];
            // The seq is the unit's index, so a frame read back can be traced to its unit, as the
            // check for seq 100 does.
            ASSERT_EQ(w.write(aac.bytes.data() + u.offset, u.len, u.start, u.end, u.key, err, i, 3), 0) << err;
        }
        ASSERT_EQ(w.close(), 0);
    }
    smss_destroy(st.dev);
    st.dev = nullptr;
    filedev_close(&st.ctrl);
    // A byte in the middle of frame 100.
    const es_unit &u = aac.units[100];
    // Takes 32 bytes around the middle of the frame, so byte 16 of the piece is the middle one. It
    // must occur exactly once in the image, or the change could land in something else.
    const std::string piece(reinterpret_cast<const char *>(aac.bytes.data() + u.offset + u.len / 2 - 16), 32);
    std::string image = slurp(st.path);
    const size_t at = image.find(piece);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(piece, at + 1), std::string::npos);
    image[at + 16] ^= 0x5a;
    std::ofstream(st.path, std::ios::binary | std::ios::trunc) << image;
    st.reopen();

    std::vector<stored_frame> meta;
    uint32_t segments = 0, damaged = 0;
    const auto got = st.frames("audio", meta, segments, damaged);
    EXPECT_EQ(damaged, 1u);
    const size_t lost = aac.units.size() - got.size();
    EXPECT_GT(lost, 1u) << "the pack's other frames go with it";
    // A frame of 1024 samples at 44100 Hz lasts about 23.2 ms, so 21 frames fit in 500 ms; 22
    // leaves one to spare.
    EXPECT_LE(lost, 22u) << "at most one pack of 500 ms";
    for (const stored_frame &f : meta) EXPECT_NE(f.seq, 100u) << "a frame of the damaged pack was given";

    export_request req;
    req.out = st.path + ".mp4";
    export_result res;
    ASSERT_EQ(export_range(st.dev, req, res, err), 0) << err;
    EXPECT_EQ(res.audio_samples, got.size());
    EXPECT_EQ(res.damaged, 1u);
    // Counts segments, whereas lost counts frames, so it is 1 however many frames the pack held.
    EXPECT_EQ(res.skipped, 1u) << "one segment left out";
    bool named = false;
    for (const std::string &w : res.warnings) named = named || w.find("fails its CRC-32; left out") != std::string::npos;
    EXPECT_TRUE(named);
    std::remove(req.out.c_str());
}

// A pack whose table disagrees with its payload though its CRC-32 holds
// (a writer that got it wrong) is refused too, listed or read.
TEST(pack_reader, a_table_that_disagrees_with_its_payload_is_refused_listed_or_read) {
    image_store st("pack_forged");
    std::vector<pack_entry> entries;
    std::vector<uint8_t> p = three_frames(entries);
    // The lengths now add up to 10 against 9 bytes of frames.
    put32(p, 4, 6); // the first frame one byte longer than it is
    smss_cluster_owner owner;
    std::string err;
    ASSERT_TRUE(make_owner({"audio", data_aac}, owner, err));
    smss_cluster_hdl *w = smss_cluster_alloc(st.dev, &owner, 'w');
    ASSERT_NE(w, nullptr);
    smss_seg_desc d{};
    d.data_len = uint32_t(p.size());
    d.start_time = 1000;
    d.end_time = 1100;
    d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
    d.data_type = data_aac | data_packed;
    // Computed after the length was changed, so the CRC matches and only the check of the table
    // can refuse the pack.
    refer_set_crc(d.refer, p.data(), d.data_len);
    ASSERT_EQ(smss_segment_write(st.dev, w, &d, p.data()), 0);
    ASSERT_EQ(smss_cluster_close(st.dev, w), 0);

    std::vector<smss_cluster_info> all;
    ASSERT_TRUE(list_clusters(st.dev, all, err));
    ASSERT_EQ(all.size(), 1u);
    std::vector<smss_seg_info> segs;
    ASSERT_EQ(list_segments(st.dev, all[0].phy_id, segs), 0);
    ASSERT_EQ(segs.size(), 1u);
    smss_cluster_hdl *r = smss_cluster_open(st.dev, all[0].phy_id, 'r');
    std::vector<stored_frame> frames;
    std::vector<uint8_t> payload;
    std::string why;
    // Listing and reading are separate ways to the frames, so both must refuse the pack and name
    // the frame table as the reason.
    EXPECT_EQ(segment_frames(st.dev, r, all[0].phy_id, segs[0], frames, why), frames_state::damaged);
    EXPECT_TRUE(frames.empty());
    EXPECT_NE(why.find("frame table"), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(read_frames(st.dev, r, all[0].phy_id, segs[0], payload, frames, why), frames_state::damaged);
    EXPECT_TRUE(frames.empty());
    EXPECT_NE(why.find("frame table"), std::string::npos) << why;
    smss_cluster_close(st.dev, r);
}

} // namespace
