// Cutting streams into units, channel owners and the look-only device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "basekit.h"
#include "es_split.h"
#include "filedev.h"
#include "overlay_dev.h"
#include "store_rec.h"

#ifndef ORVEX_DEMO_DATA
#error "ORVEX_DEMO_DATA must name examples/data"
#endif

namespace {

using namespace orvex_rec;

// Tests the recorder's building blocks on the demo streams and on small hand-made inputs. A stream
// is loaded into an es_stream, a splitter fills in its units with offsets and times, and
// interleave merges the units of two channels into one order. The other tests cover the packing of
// a channel into a store owner, the device that keeps writes in memory over an untouched image,
// and the checksum kept in a segment's refer. Timing checks use whole milliseconds, so the
// expected values include the rounding down.
es_stream load(const std::string &name) {
    es_stream s;
    std::string err;
    EXPECT_TRUE(read_file(std::string(ORVEX_DEMO_DATA) + "/" + name, s.bytes, err)) << err;
    return s;
}

// Units must tile the stream: no byte lost or counted twice.
void expect_tiled(const es_stream &s) {
    uint32_t pos = 0;
    for (const es_unit &u : s.units) {
        // A failed assertion leaves just this helper; the calling test carries on with its own
        // checks.
        ASSERT_EQ(u.offset, pos);
        ASSERT_GT(u.len, 0u);
        pos += u.len;
    }
    EXPECT_EQ(pos, s.bytes.size());
}

TEST(split_h264, demo_stream_is_125_pictures_with_a_key_every_second) {
    es_stream s = load("demo.h264");
    std::string err;
    // The fallback interval is 0, so the split can succeed only by finding the timing in the
    // stream itself.
    ASSERT_TRUE(split_h264(s, 5000, 0, err)) << err;
    ASSERT_EQ(s.units.size(), 125u);
    EXPECT_EQ(s.frame_interval_us, 40000u) << "taken from the SPS timing";
    expect_tiled(s);
    for (size_t i = 0; i < s.units.size(); ++i) {
        // At 40 ms a picture, 25 pictures make a second: unit 25 is a key picture and starts at
        // 6000.
        EXPECT_EQ(s.units[i].key, i % 25 == 0) << i;
        EXPECT_EQ(s.units[i].start, 5000 + 40 * i);
        EXPECT_EQ(s.units[i].end, 5040 + 40 * i);
    }
}

// Puts a four-byte start code before each NAL unit. Those bytes count towards the unit lengths and
// offsets the tests expect.
std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    for (const auto &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

TEST(split_h264, access_units_start_at_delimiters_sei_and_first_slices) {
    es_stream s;
    // The byte after a slice's NAL header begins with first_mb in Exp-Golomb code: 0x88 starts
    // with the bit 1, which is 0, and 0x40 starts with 010, which is 1. A slice with 0 opens a new
    // picture, unless an SEI has already opened the access unit.
    s.bytes = annexb({{0x09, 0xF0},             // delimiter: AU 0
                      {0x65, 0x88, 0x84},       // IDR, first_mb 0
                      {0x65, 0x40, 0x84},       // IDR, first_mb 1: same picture
                      {0x06, 0x05, 0x01, 0x80}, // SEI after a picture: AU 1
                      {0x41, 0x88, 0x84},       // P, first_mb 0: still AU 1
                      {0x41, 0x88, 0x84}});     // P, first_mb 0 again: AU 2
    std::string err;
    ASSERT_TRUE(split_h264(s, 0, 33333, err)) << err;
    ASSERT_EQ(s.units.size(), 3u);
    expect_tiled(s);
    EXPECT_TRUE(s.units[0].key);
    EXPECT_FALSE(s.units[1].key);
    EXPECT_FALSE(s.units[2].key);
    // Delimiter and both IDR slices with their start codes, 20 bytes in all.
    EXPECT_EQ(s.units[0].len, 4u + 2 + 4 + 3 + 4 + 3);
    // Two intervals are 66.666 ms, cut to 66. Multiplying an interval already cut to 33 would
    // happen to agree here but drift later on.
    EXPECT_EQ(s.units[2].start, 66u) << "fallback interval of 33.333 ms";
}

TEST(split_h264, refusals) {
    std::string err;
    es_stream junk;
    // A run of 0x55 has no start code anywhere.
    junk.bytes.assign(1000, 0x55);
    EXPECT_FALSE(split_h264(junk, 0, 40000, err));
    EXPECT_NE(err.find("Annex B"), std::string::npos) << err;
    es_stream headers_only;
    // Valid start codes, but just a delimiter and an SEI, so there is no picture to build a unit
    // from.
    headers_only.bytes = annexb({{0x09, 0xF0}, {0x06, 0x05, 0x01, 0x80}});
    EXPECT_FALSE(split_h264(headers_only, 0, 40000, err));
    EXPECT_NE(err.find("no coded pictures"), std::string::npos) << err;
    es_stream no_rate;
    no_rate.bytes = annexb({{0x65, 0x88, 0x84}});
    EXPECT_FALSE(split_h264(no_rate, 0, 0, err)) << "no SPS timing and no fallback";
}

// H.265: units open at delimiters, parameter sets, prefix SEI and first
// slice segments; a suffix SEI and later segments stay with their picture;
// an IRAP unit without parameter sets gets the last ones behind its
// delimiter, and the stream is rebuilt around them.
TEST(split_h265, access_units_and_parameter_sets_in_front_of_irap) {
    const std::vector<uint8_t> vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
    const std::vector<uint8_t> aud = {0x46, 0x01, 0x50};
    es_stream s;
    s.bytes = annexb({vps, sps, pps,
                      {0x26, 0x01, 0xA0, 0x11},       // IDR_W_RADL, first segment: AU 0
                      {0x26, 0x01, 0x40, 0x22},       // a later segment of it
                      {0x02, 0x01, 0xC0, 0x33},       // TRAIL_R, first segment: AU 1
                      {0x50, 0x01, 0x05},             // suffix SEI: still AU 1
                      aud,                            // AU 2
                      {0x2A, 0x01, 0xA0, 0x44},       // CRA without parameter sets
                      {0x4E, 0x01, 0x05, 0x02},       // prefix SEI: AU 3
                      {0x02, 0x01, 0xC0, 0x55},
                      {0x4E, 0x09, 0x05, 0x02},       // layer 1's SEI and picture: still AU 3
                      {0x02, 0x09, 0xC0, 0x66}});
    std::string err;
    ASSERT_TRUE(split_h265(s, 0, 40000, err)) << err;
    EXPECT_EQ(s.codec, codec_h265);
    ASSERT_EQ(s.units.size(), 4u);
    expect_tiled(s);
    EXPECT_TRUE(s.units[0].key);
    EXPECT_FALSE(s.units[1].key);
    EXPECT_TRUE(s.units[2].key);
    EXPECT_FALSE(s.units[3].key);
    EXPECT_EQ(s.units[0].len, 4u * 5 + 3 * 3 + 4 + 4);
    EXPECT_EQ(s.units[1].len, 4u * 2 + 4 + 3);
    const std::vector<uint8_t> cra(s.bytes.begin() + s.units[2].offset,
                                   s.bytes.begin() + s.units[2].offset + s.units[2].len);
    EXPECT_EQ(cra, annexb({aud, vps, sps, pps, {0x2A, 0x01, 0xA0, 0x44}}));
    EXPECT_EQ(s.units[3].start, 120u);
    EXPECT_EQ(s.units[3].len, 4u * 4 + 4 * 4);
    // The codec is told by content; the same bytes under split_video.
    es_stream t;
    t.bytes = annexb({vps, sps, pps, {0x26, 0x01, 0xA0, 0x11}});
    ASSERT_TRUE(split_video(t, 0, 40000, err)) << err;
    EXPECT_EQ(t.codec, codec_h265);
    es_stream d = load("demo.h264");
    ASSERT_TRUE(split_video(d, 0, 0, err)) << err;
    EXPECT_EQ(d.codec, codec_h264);
    es_stream none;
    none.bytes = annexb({vps, sps, pps, {0x4E, 0x01, 0x05, 0x02}});
    EXPECT_FALSE(split_h265(none, 0, 40000, err));
    EXPECT_NE(err.find("no coded pictures"), std::string::npos) << err;
}

TEST(split_adts, demo_stream_frames_are_timed_by_samples) {
    es_stream s = load("demo.aac");
    std::string err;
    ASSERT_TRUE(split_adts(s, 100, err)) << err;
    ASSERT_EQ(s.units.size(), 217u);
    EXPECT_EQ(s.sample_rate, 44100u);
    expect_tiled(s);
    for (size_t j = 0; j < s.units.size(); ++j) {
        // Each time is computed from the total number of samples and rounded once, so errors don't
        // add up. Frame 5 starts at 100 + 116 = 216; adding a rounded 23 ms five times would give
        // 215. The end of a frame equals the start of the next by the same formula.
        EXPECT_EQ(s.units[j].start, 100 + j * 1024 * 1000 / 44100) << j;
        EXPECT_EQ(s.units[j].end, 100 + (j + 1) * 1024 * 1000 / 44100) << j;
    }
}

TEST(split_adts, damaged_streams_name_the_offset) {
    es_stream good = load("demo.aac");
    std::string err;
    ASSERT_TRUE(split_adts(good, 0, err));
    // Taken from a good split, so the test doesn't depend on the length of the demo's first frame.
    const uint32_t second = good.units[1].offset;
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        // The offset the message must name is where the damaged frame starts, not where the data
        // runs out: the first row is cut 20 bytes into the second frame but expects that frame's
        // beginning.
        std::string offset;
    } rows[] = {
        {"cut in the second frame", {good.bytes.begin(), good.bytes.begin() + second + 20}, std::to_string(second)},
        {"junk in front", {}, "0"},
        {"too short for a header", {0xFF, 0xF1, 0x50}, "0"},
    };
    rows[1].bytes = {0x12, 0x34};
    rows[1].bytes.insert(rows[1].bytes.end(), good.bytes.begin(), good.bytes.end());
    for (auto &r : rows) {
        es_stream s;
        s.bytes = r.bytes;
        EXPECT_FALSE(split_adts(s, 0, err)) << r.what;
        EXPECT_NE(err.find("offset " + r.offset), std::string::npos) << r.what << ": " << err;
    }
}

TEST(interleave, merges_by_start_time_with_video_first_on_a_tie) {
    es_stream s[2];
    // The fields are offset, length, start, end and key. Video starts at 0 and 40, audio at 0, 23
    // and 46, so the merge gives video 0, audio 0, audio 23, video 40, audio 46.
    s[0].units = {{0, 1, 0, 40, true}, {1, 1, 40, 80, false}};
    s[1].units = {{0, 1, 0, 23, true}, {1, 1, 23, 46, true}, {2, 1, 46, 69, true}};
    std::vector<std::pair<int, uint32_t>> got;
    for (const unit_ref &u : interleave(s)) got.emplace_back(u.ch, u.index);
    const std::vector<std::pair<int, uint32_t>> want = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}};
    EXPECT_EQ(got, want);
    // An empty channel must not hold up the merge or drop units of the other.
    es_stream audio_only[2];
    audio_only[1].units = s[1].units;
    EXPECT_EQ(interleave(audio_only).size(), 3u);
}

TEST(owner, channel_name_and_kind_round_trip) {
    smss_cluster_owner o;
    std::string err;
    ASSERT_TRUE(make_owner({"cam0-front", data_h264}, o, err)) << err;
    channel ch = owner_channel(o);
    EXPECT_EQ(ch.name, "cam0-front");
    EXPECT_EQ(ch.data_type, data_h264);
    // Twelve characters fill the name completely and must come back without a terminator to end
    // them; thirteen are refused.
    ASSERT_TRUE(make_owner({"123456789012", data_aac}, o, err));
    EXPECT_EQ(owner_channel(o).name, "123456789012");
    EXPECT_EQ(owner_channel(o).data_type, data_aac);
    EXPECT_FALSE(make_owner({"1234567890123", data_aac}, o, err));
    EXPECT_FALSE(make_owner({"", data_aac}, o, err));
    // A foreign owner shows as printable text and an unknown kind.
    std::memset(&o, 0xFF, sizeof o);
    o.id[0] = 'x';
    o.id[1] = '\n';
    ch = owner_channel(o);
    // The line break and the ten 0xFF bytes each turn into a question mark, so the name keeps its
    // full width of twelve.
    EXPECT_EQ(ch.name, "x???????????");
    EXPECT_EQ(ch.data_type, 0);
}

TEST(overlay_dev, writes_stay_in_memory_and_read_back) {
    std::string path = ::testing::TempDir() + "overlay_" + std::to_string(getpid());
    smss_dev_ctrl inner{};
    ASSERT_EQ(filedev_open(&inner, path.c_str(), 3 * 4096 + 100, FILEDEV_CREATE), 0);
    // Three full pages of 4096 and a partial one of 100 bytes, so the end of the device lies
    // inside a page.
    std::vector<uint8_t> base(3 * 4096 + 100);
    // 251 doesn't divide the page size, so the pages differ: byte 4096 is 80 where byte 0 is 0.
    for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i % 251);
    ASSERT_EQ(inner.dev_write(&inner, 0, base.size(), base.data()), 0);
    {
        overlay_dev ov(inner, base.size());
        smss_dev_ctrl c = ov.ctrl();
        std::vector<uint8_t> patch(5000, 0xEE);
        // Bytes 4000 to 8999: the end of the first page, all of the second and the start of the
        // third. The partly written pages must show the image's bytes around the patch.
        ASSERT_EQ(c.dev_write(&c, 4000, patch.size(), patch.data()), 0) << "across three pages";
        EXPECT_EQ(c.dev_write(&c, base.size() - 10, 11, patch.data()), smss_err_write_fail);
        std::vector<uint8_t> want = base;
        std::fill(want.begin() + 4000, want.begin() + 9000, 0xEE);
        std::vector<uint8_t> got(base.size() + 50, 0);
        // Asks for 50 bytes more than there are and gets the count up to the end.
        EXPECT_EQ(c.dev_read(&c, 0, got.size(), got.data()), base.size());
        got.resize(base.size());
        EXPECT_EQ(got, want);
        EXPECT_EQ(c.dev_read(&c, base.size(), 4, got.data()), 0u);
        // Still three: the refused write near the end must not have added a page.
        EXPECT_EQ(ov.pages_written(), 3u);
    }
    // Read after the overlay has been destroyed, so a write-back at that point would be noticed as
    // well.
    std::vector<uint8_t> disk(base.size());
    ASSERT_EQ(inner.dev_read(&inner, 0, disk.size(), disk.data()), disk.size());
    EXPECT_EQ(disk, base) << "the image is untouched";
    filedev_close(&inner);
    std::remove(path.c_str());
}

} // namespace

// The payload CRC in a segment's refer: a refer without the tag (segments
// recorded before it) is unchecked, not damaged.
TEST(refer_crc, tagged_checked_untagged_unchecked) {
    const uint8_t payload[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x7f};
    smss_seg_refer r{};
    // A zeroed refer has no tag, so the result is 0; 1 stands for a match and -1 for a mismatch.
    EXPECT_EQ(orvex_rec::refer_check_crc(r, payload, sizeof payload), 0);
    orvex_rec::refer_set_crc(r, payload, sizeof payload);
    EXPECT_EQ(std::memcmp(r.pdata, "crc1", 4), 0);
    const uint32_t crc = mcrc_32(0, payload, sizeof payload);
    // The checksum follows the four tag bytes with its highest byte first, whatever the byte order
    // of the machine.
    EXPECT_EQ(r.pdata[4], uint8_t(crc >> 24));
    EXPECT_EQ(r.pdata[7], uint8_t(crc));
    EXPECT_EQ(orvex_rec::refer_check_crc(r, payload, sizeof payload), 1);
    uint8_t changed[sizeof payload];
    std::memcpy(changed, payload, sizeof payload);
    // A single flipped bit must be enough to fail the check.
    changed[5] ^= 1;
    EXPECT_EQ(orvex_rec::refer_check_crc(r, changed, sizeof changed), -1);
    // The length matters too: the same payload without its last byte no longer matches.
    EXPECT_EQ(orvex_rec::refer_check_crc(r, payload, sizeof payload - 1), -1);
}

// A frame's identity in a segment's refer, and the write order of a
// channel's clusters in their owner: what earlier builds wrote ("seq1"
// and a number for the store's life; no order) reads as session 0 and
// sorts by time in front of the ordered clusters, so their stores are read
// as before.
TEST(refer_seq, sessions_and_the_form_of_earlier_builds) {
    smss_seg_refer r{};
    uint32_t session = 9, seq = 9;
    EXPECT_FALSE(orvex_rec::refer_get_seq(r, session, seq));
    std::memcpy(r.pdata + 8, "seq1\0\0\x01\x02", 8); // as earlier builds wrote it
    ASSERT_TRUE(orvex_rec::refer_get_seq(r, session, seq));
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(seq, 0x102u);
    orvex_rec::refer_set_crc(r, reinterpret_cast<const uint8_t *>("x"), 1);
    orvex_rec::refer_set_seq(r, 0xABCDEF, 0x01020304);
    EXPECT_EQ(std::memcmp(r.pdata, "crc1", 4), 0); // the CRC half untouched
    EXPECT_EQ(std::memcmp(r.pdata + 8, "S\xAB\xCD\xEF\x01\x02\x03\x04", 8), 0);
    ASSERT_TRUE(orvex_rec::refer_get_seq(r, session, seq));
    EXPECT_EQ(session, 0xABCDEFu);
    EXPECT_EQ(seq, 0x01020304u);
    r.pdata[9] = r.pdata[10] = r.pdata[11] = 0; // session 0 has the other form
    EXPECT_FALSE(orvex_rec::refer_get_seq(r, session, seq));

    // Clusters: two of an earlier build (by time), then the ordered ones by
    // order, though a clock stepped back gave the later ones earlier times.
    std::vector<smss_cluster_info> all(4);
    const uint64_t first[4] = {5000, 1000, 900, 800}, order[4] = {0, 0, 2, 1};
    std::string err;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(orvex_rec::make_owner({"video", orvex_rec::data_h264}, all[i].owner_info, err));
        if (order[i]) orvex_rec::owner_set_order(all[i].owner_info, order[i]);
        all[i].first_seg_time = first[i];
        all[i].phy_id = uint32_t(2 + i);
    }
    EXPECT_EQ(orvex_rec::owner_order(all[2].owner_info), 2u);
    EXPECT_EQ(orvex_rec::owner_channel(all[2].owner_info).data_type, orvex_rec::data_h264);
    std::vector<uint32_t> ids;
    auto by = orvex_rec::clusters_by_channel(all);
    for (const smss_cluster_info &c : by["video"]) ids.push_back(c.phy_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{3, 2, 5, 4}));
}
