// Payload builders, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mp4_build.h"

namespace {

using bytes = std::vector<uint8_t>;

// Everything but hex digits is dropped, so the spaces in the golden strings only group them into
// fields. Digits are then taken in pairs: "68ce3c80" gives four bytes, and an odd digit at the end
// is left out.
bytes hex(const std::string &h) {
    bytes out;
    std::string digits;
    for (char c : h)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies exactly n bytes and does not stop at a zero, so a caller can take the terminator along:
// the hdlr test asks for 22 bytes of a 21-character name.
bytes text(const char *s, size_t n) { return bytes(s, s + n); }

// The box as the writer serialises it (full unless stated).
bytes serialise(const mp4_box *b, int full = 1) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    EXPECT_EQ(mp4_box_write(mem, b, full), 0);
    // For a box that is not full, the payload is appended here by the test itself. b->size counts
    // the 8-byte header, so ftyp with size 32 adds 24 bytes.
    if (!full && b->data) std::fwrite(b->data, 1, b->size - 8, mem);
    // The stream must be closed before buf and len are read: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller, hence the free below.
    std::fclose(mem);
    bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// Owns one box for the length of a scope and clears it at the end, also when an ASSERT leaves the
// test early. The conversion to mp4_box * lets a node go straight into the setters, and -> reaches
// the fields.
struct node {
    mp4_box *b = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns from the enclosing function, which
    // a constructor does not allow.
    node(const char *type, int full) { EXPECT_EQ(mp4_new_box(&b, nullptr, type, full), 0); }
    ~node() { mp4_clear_box(b); }
    mp4_box *operator->() { return b; }
    operator mp4_box *() { return b; }
};

TEST(tables, append_sizes_grow_by_one_entry) {
    struct row {
        const char *type;
        uint64_t sizes[4];
    };
    // Each size is 12 bytes of full box header, 4 of entry count and n entries: stco gives 12 + 4
    // + 4 = 20, then 4 more per call. stsz has one more word before its count and so starts at 24;
    // stsc entries take 12 bytes, hence 28, 40, 52, 64.
    const row rows[] = {{"stco", {20, 24, 28, 32}}, {"co64", {24, 32, 40, 48}}, {"stsz", {24, 28, 32, 36}},
                        {"stss", {20, 24, 28, 32}}, {"stts", {24, 32, 40, 48}}, {"stsc", {28, 40, 52, 64}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        node b(r.type, 1);
        for (uint32_t i = 0; i < 4; ++i) {
            std::string t(r.type, 4);
            // The stts calls all pass the same delta and still have to give one entry each: the
            // setter appends without merging, which is left to mp4_adjust_stts. The co64 offsets
            // start at 2^32, so they need the 64-bit entry.
            int32_t ret = t == "stco"   ? set_stco_box(b, 100 + i)
                          : t == "co64" ? set_co64_box(b, 0x100000000ull + i)
                          : t == "stsz" ? set_stsz_box(b, 100 + i)
                          : t == "stss" ? set_stss_box(b, i + 1)
                          : t == "stts" ? set_stts_box(b, 1, 40)
                                        : set_stsc_box(b, i + 1, 1, 1);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(b->size, r.sizes[i]);
            EXPECT_EQ(mp4__table_count(b), i + 1);
        }
    }
}

TEST(tables, payloads_in_file_form) {
    node stco("stco", 1), co64("co64", 1), stsz("stsz", 1), stss("stss", 1);
    set_stco_box(stco, 0x400000);
    set_stco_box(stco, 0x400123);
    set_co64_box(co64, 0x123456789ull);
    set_stsz_box(stsz, 291);
    set_stsz_box(stsz, 7);
    set_stss_box(stss, 1);
    EXPECT_EQ(serialise(stco), hex("00000018 7374636f 00000000 00000002 00400000 00400123"));
    // One 64-bit entry, high word first: 0x123456789 becomes 00000001 23456789, and 12 + 4 + 8
    // makes the 0x18 in front.
    EXPECT_EQ(serialise(co64), hex("00000018 636f3634 00000000 00000001 00000001 23456789"));
    // The zero word before the count is the common sample size; zero means that each sample has
    // its own entry in the table. 291 is 0x123.
    EXPECT_EQ(serialise(stsz), hex("0000001c 7374737a 00000000 00000000 00000002 00000123 00000007"));
    EXPECT_EQ(serialise(stss), hex("00000014 73747373 00000000 00000001 00000001"));
}

TEST(tables, many_appends_keep_every_entry) {
    // Crosses many capacity doublings; the sanitizers watch the growth.
    node stsz("stsz", 1);
    for (uint32_t i = 1; i <= 5000; ++i) ASSERT_EQ(set_stsz_box(stsz, i), 0);
    EXPECT_EQ(stsz->size, 20u + 4 * 5000);
    // data starts behind the 12-byte header, so 8 skips the common size and the count. Entry i was
    // appended as i + 1, which shows a lost or moved entry at its index.
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(mp4__get_u32(stsz->data + 8 + 4 * i), i + 1);
    // Popping has to lower the count and the box size together: 5000 entries and 20020 bytes
    // become 4999 and 20016.
    mp4__table_pop(stsz);
    EXPECT_EQ(mp4__table_count(stsz), 4999u);
    EXPECT_EQ(stsz->size, 20u + 4 * 4999);
}

TEST(tables, refusals_and_inner_error_warnings) {
    // The capture has to be in place before the first refused call, as the log lines are looked up
    // only after all of them.
    orvex_test::log_capture cap;
    node stts("stts", 1), stsz("stsz", 1);
    // A zero sample count, a zero sample size and a null box are all refused with -2, and nothing
    // is appended: the first good append below still ends with one entry.
    EXPECT_EQ(set_stts_box(stts, 0, 40), -2);
    EXPECT_EQ(set_stts_box(nullptr, 1, 40), -2);
    EXPECT_EQ(set_stsz_box(stsz, 0), -2);
    EXPECT_EQ(set_stco_box(nullptr, 1), -2);
    EXPECT_EQ(set_co64_box(nullptr, 1), -2);
    EXPECT_EQ(set_stss_box(nullptr, 1), -2);
    EXPECT_TRUE(cap.has({"err: set_stts_box() failed with params stts[", "sample_count[0], sample_delta[40]"}));
    EXPECT_TRUE(cap.has({"err: set_stsz_box() failed with param stsz[", "sample_size[0]"}));
    EXPECT_TRUE(cap.has({"err: set_stco_box() failed with param co64["}));
    // A size that disagrees with the count is reported before and after.
    ASSERT_EQ(set_stts_box(stts, 1, 40), 0);
    // One entry makes 24 bytes, so this turns the size into 25. The mismatch is only a warning:
    // the append goes through and returns 0, and it adds 8 to the wrong size, which gives the 33
    // with two entries in the second message.
    stts->size += 1;
    EXPECT_EQ(set_stts_box(stts, 1, 40), 0);
    EXPECT_TRUE(cap.has({"warn: set_stts_box() enter inner error, stts.size[25] entrys[1]."}));
    EXPECT_TRUE(cap.has({"warn: set_stts_box() leave inner error, stts.size[33] entrys[2]."}));
}

TEST(tables, adjust_stts_merges_runs) {
    struct row {
        std::vector<uint32_t> deltas;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
    };
    // Only neighbouring entries with the same delta merge. In the first row the three 40s become
    // {3, 40}, but the last 40 stays on its own because 41 stands between; joining them would
    // change the order of the sample times.
    const row rows[] = {
        {{62, 40, 40, 40, 41, 40}, {{1, 62}, {3, 40}, {1, 41}, {1, 40}}},
        {{40}, {{1, 40}}},
        {{40, 40, 40}, {{3, 40}}},
        {{23, 24, 23, 24}, {{1, 23}, {1, 24}, {1, 23}, {1, 24}}},
    };
    for (const row &r : rows) {
        node stts("stts", 1);
        for (uint32_t d : r.deltas) ASSERT_EQ(set_stts_box(stts, 1, d), 0);
        ASSERT_EQ(mp4_adjust_stts(stts), 0);
        ASSERT_EQ(mp4__table_count(stts), r.runs.size());
        EXPECT_EQ(stts->size, 16 + 8 * r.runs.size());
        for (size_t i = 0; i < r.runs.size(); ++i) {
            // The payload opens with the 4-byte count; entry i then has its sample count at 4 + 8
            // * i and its delta 4 bytes later.
            EXPECT_EQ(mp4__get_u32(stts->data + 4 + 8 * i), r.runs[i].first);
            EXPECT_EQ(mp4__get_u32(stts->data + 8 + 8 * i), r.runs[i].second);
        }
        // Merging again changes nothing.
        bytes once = serialise(stts);
        ASSERT_EQ(mp4_adjust_stts(stts), 0);
        EXPECT_EQ(serialise(stts), once);
    }
    // A table without an append is just the 12-byte header, with no count word yet. Adjusting has
    // to accept that and leave the size alone.
    node empty("stts", 1);
    EXPECT_EQ(mp4_adjust_stts(empty), 0);
    EXPECT_EQ(empty->size, 12u);
}

TEST(fixed, small_boxes_golden) {
    node ftyp("ftyp", 0), vmhd("vmhd", 1), smhd("smhd", 1), hdlr("hdlr", 1), url("url ", 1), dref("dref", 1);
    ASSERT_EQ(set_ftyp_box(ftyp), 0);
    EXPECT_EQ(serialise(ftyp, 0), hex("00000020 66747970 69736f6d 00000200 69736f6d 69736f32 61766331 6d703431"));
    ASSERT_EQ(set_vmhd_box(vmhd), 0);
    EXPECT_EQ(serialise(vmhd), hex("00000014 766d6864 00000001 00000000 00000000"));
    ASSERT_EQ(set_smhd_box(smhd), 0);
    EXPECT_EQ(serialise(smhd), hex("00000010 736d6864 00000000 00000000"));
    // The length 21 leaves out the terminator, yet the box stores it: 32 bytes up to the name plus
    // 22 make 54, the 0x36 in the expected size.
    ASSERT_EQ(set_hdlr_box(hdlr, 0, "vide", "author:velquorstudios", 21), 0);
    bytes want = hex("00000036 68646c72 00000000 00000000 76696465 00000000 00000000 00000000");
    bytes name = text("author:velquorstudios", 22);
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(serialise(hdlr), want);
    // Flag 1 says the media is in the same file, so the location passed along is not written and
    // the box ends after its 12-byte header.
    ASSERT_EQ(set_url_box(url, 1, "ignored", 7), 0);
    EXPECT_EQ(serialise(url), hex("0000000c 75726c20 00000001"));
    // dref wraps the entry it is given: 12 bytes of header, 4 of count and the 12 of url make 28,
    // or 0x1c.
    ASSERT_EQ(set_dref_box(dref, url), 0);
    EXPECT_EQ(serialise(dref), hex("0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"));
}

TEST(fixed, header_boxes_layout) {
    node mvhd("mvhd", 1), tkhd("tkhd", 1), mdhd("mdhd", 1);
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, 142, 3), 0);
    bytes m = serialise(mvhd);
    ASSERT_EQ(m.size(), 108u);
    uint32_t now = mp4__writer_time();
    // The subtraction is unsigned, so a creation time later than now wraps to a huge number and
    // fails too. Two seconds are allowed between the setter and this call.
    EXPECT_LE(now - mp4__get_u32(&m[12]), 2u); // creation time, seconds since 1904
    // Bytes 12 to 19 hold the creation and modification times, which depend on the clock, so the
    // golden part starts at 20 with the time scale 1000 (0x3e8) and the duration 142 (0x8e).
    EXPECT_EQ(bytes(m.begin() + 20, m.end()),
              hex("000003e8 0000008e 00010000 0100 0000 00000000 00000000"
                  "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
                  "00000000 00000000 00000000 00000000 00000000 00000000 00000003"));
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, 0, 3), -2); // spans no time

    // The flags are set on the box by the caller, before the setter, which must keep them: they
    // are expected again in the third word of the header.
    tkhd->version_flags = 3;
    ASSERT_EQ(set_tkhd_box(tkhd, 0, 2, 142, 0, 1920, 1080), 0);
    bytes t = serialise(tkhd);
    ASSERT_EQ(t.size(), 92u);
    EXPECT_EQ(bytes(t.begin(), t.begin() + 12), hex("0000005c 746b6864 00000003"));
    // The comparison again starts behind the two clock times, here with the track id. Width and
    // height close the box in 16.16 form, so 1920 (0x780) is written as 07800000.
    EXPECT_EQ(bytes(t.begin() + 20, t.end()),
              hex("00000002 00000000 0000008e 00000000 00000000 0000 0000 0000 0000"
                  "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
                  "07800000 04380000"));
    ASSERT_EQ(set_tkhd_box(tkhd, 0, 2, 142, 1, 0, 0), 0);
    // Offset 32 of the payload is the volume in 8.8 form, so 0x0100 is 1.0. The video header above
    // has zero there.
    EXPECT_EQ(mp4__get_u16(tkhd->data + 32), 0x0100u); // audio volume
    EXPECT_EQ(set_tkhd_box(tkhd, 0, 0, 142, 1, 0, 0), -2);

    ASSERT_EQ(set_mdhd_box(mdhd, 0, 1000, 142, 0x15C7), 0);
    bytes d = serialise(mdhd);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 12), hex("00000020 6d646864 00000000"));
    EXPECT_EQ(bytes(d.begin() + 20, d.end()), hex("000003e8 0000008e 15c7 0000"));
    EXPECT_EQ(set_mdhd_box(mdhd, 0, 0, 142, 0x15C7), -2);
    // A duration past 32 bits (13 hours at 90 kHz) takes version 1.
    ASSERT_EQ(mp4__set_mdhd_box64(mdhd, 90000, uint64_t{1} << 33, 0x15C7), 0);
    d = serialise(mdhd);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 12), hex("0000002c 6d646864 01000000"));
    EXPECT_EQ(bytes(d.begin() + 28, d.end()), hex("00015f90 0000000200000000 15c7 0000"));
    // The same box is set again with a short duration, so the version and the size must both go
    // back and not stay at the wide form.
    ASSERT_EQ(mp4__set_mdhd_box64(mdhd, 90000, 3003, 0x15C7), 0);
    EXPECT_EQ(serialise(mdhd).size(), 32u); // version 0 where it fits
}

TEST(fixed, edit_list_delays_the_media) {
    node elst("elst", 1);
    ASSERT_EQ(set_elst_box(elst, 300, 1000), 0);
    // Two edits of 12 bytes: the first lasts 300 ticks with media time -1 (ffffffff), an empty
    // edit that shows nothing, and the second plays 1000 ticks from media time 0.
    EXPECT_EQ(serialise(elst), hex("00000028 656c7374 00000000 00000002 0000012c ffffffff 00010000"
                                   "000003e8 00000000 00010000"));
}

TEST(sample_entry, avc1_golden) {
    bytes sps = hex("6742c01e d900a047 fec8");
    bytes pps = hex("68ce3c80");
    mp4_h264_data s{nullptr, nullptr, 160, 120, 10, sps.data()};
    mp4_h264_data p{nullptr, nullptr, 0, 0, 4, pps.data()};
    // Parameter set lists are rings: a single element is its own neighbour on both sides. The
    // config holds the count and a pointer to one element.
    s.prev = s.next = &s;
    p.prev = p.next = &p;
    mp4_h264_config cfg{{1, &s}, {1, &p}};
    node avc1("avc1", 0);
    ASSERT_EQ(set_h264_visual_sample_desc(avc1, 1, "abc", 3, &cfg), 0);
    // The entry takes 86 bytes before avcC, and avcC takes 33 here: 8 of header, 6 up to the SPS
    // count, 2 + 10 for the SPS and 1 + 2 + 4 for the PPS. Unlike in the table boxes, data holds
    // the whole entry from its own size field on.
    ASSERT_EQ(avc1->size, 119u);
    bytes want = hex("00000077 61766331 000000000000 0001 00000000000000000000000000000000"
                     "00a0 0078 00480000 00480000 00000000 0001"
                     "03616263 00000000000000000000000000000000000000000000000000000000"
                     "0018 ffff"
                     "00000021 61766343 01 42c01e ff e1 000a 6742c01ed900a047fec8 01 0004 68ce3c80");
    EXPECT_EQ(bytes(avc1->data, avc1->data + avc1->size), want);
}

// A High 4:4:4 record of libx264's parameter sets, as ffmpeg's muxer
// writes it: the chroma format, bit depths and extension count close it.
TEST(sample_entry, avc1_high_profiles_close_with_chroma_and_depths) {
    bytes sps = hex("67f4000a 919b288f 60220000 07d20001 d4c01e24 4b2c");
    bytes pps = hex("68ebe3c4 4844");
    mp4_h264_data s{nullptr, nullptr, 64, 48, uint32_t(sps.size()), sps.data()};
    mp4_h264_data p{nullptr, nullptr, 0, 0, uint32_t(pps.size()), pps.data()};
    s.prev = s.next = &s;
    p.prev = p.next = &p;
    mp4_h264_config cfg{{1, &s}, {1, &p}};
    node avc1("avc1", 0);
    ASSERT_EQ(set_h264_visual_sample_desc(avc1, 1, "abc", 3, &cfg), 0);
    EXPECT_EQ(bytes(avc1->data + 86, avc1->data + avc1->size),
              hex("00000033 61766343 01f4000a ffe10016 67f4000a 919b288f 60220000 07d20001 d4c01e24 4b2c0100"
                  "0668ebe3 c44844 fff8f800"));
    // High 4:2:0 8-bit: fd f8 f8 00. An SPS of such a profile that does
    // not decode cannot be described.
    bytes high = hex("6764000a acd9447b 01100000 03001000 00030320 f1225960");
    // cfg points at s, so changing s is enough to describe another stream. The entry is used again
    // and must be built anew, not added to.
    s.len = uint32_t(high.size());
    s.data = high.data();
    ASSERT_EQ(set_h264_visual_sample_desc(avc1, 1, "abc", 3, &cfg), 0);
    EXPECT_EQ(bytes(avc1->data + avc1->size - 4, avc1->data + avc1->size), hex("fdf8f800"));
    // The profile byte 0x64 asks for the closing chroma and depth fields, but the bytes behind it
    // give no values for them, so the call has to refuse.
    bytes bad = hex("6764001e ffffffff");
    s.len = uint32_t(bad.size());
    s.data = bad.data();
    EXPECT_EQ(set_h264_visual_sample_desc(avc1, 1, "abc", 3, &cfg), -2);
}

TEST(sample_entry, avc1_refusals) {
    bytes sps = hex("6742c01e d900a047 fec8");
    mp4_h264_data s{nullptr, nullptr, 160, 120, 10, sps.data()};
    s.prev = s.next = &s;
    mp4_h264_config no_pps{{1, &s}, {0, nullptr}};
    node avc1("avc1", 0);
    orvex_test::log_capture cap;
    EXPECT_EQ(set_h264_visual_sample_desc(avc1, 1, "abc", 3, &no_pps), -2);
    EXPECT_EQ(set_h264_visual_sample_desc(avc1, 1, "0123456789012345678901234567890123", 32, &no_pps), -2);
    // "(nil)" is how glibc prints a null pointer with %p; the text matched here depends on it.
    EXPECT_TRUE(cap.has({"err: set_h264_visual_sample_desc() failed with params visual_sample_entry[",
                         "h264->pps.list[(nil)]"}));
}

TEST(sample_entry, hev1_record_from_the_sps) {
    // Parameter sets of a 176x144 Main 10 stream from libx265.
    bytes vps = hex("40010c01ffff02200000030090000003000003003c928090");
    bytes sps = hex("42010102200000030090000003000003003ca01620244d964a924caf016808000003000800000300c840");
    bytes pps = hex("4401c172b46240");
    // Width and height stay 0 in all three structs, so the 176 and 144 checked below can only come
    // from decoding the SPS.
    mp4_h265_data v{nullptr, nullptr, 0, 0, static_cast<uint32_t>(vps.size()), vps.data()};
    mp4_h265_data s{nullptr, nullptr, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    mp4_h265_data p{nullptr, nullptr, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    for (mp4_h265_data *d : {&v, &s, &p}) d->prev = d->next = d;
    mp4_h265_config cfg{{1, &v}, {1, &s}, {1, &p}};
    // hvc1 marks each array complete; hev1 leaves the samples room for more.
    for (const char *type : {"hvc1", "hev1"}) {
        SCOPED_TRACE(type);
        node entry(type, 0);
        ASSERT_EQ(set_h265_visual_sample_desc(entry, 1, "abc", 3, &cfg), 0);
        // 86 bytes of sample entry and 119 of hvcC: 8 of header, 23 fixed, 5 in front of each of
        // the three arrays' sets, and 24 + 42 + 7 for the sets themselves.
        ASSERT_EQ(entry->size, 205u);
        const uint8_t *e = entry->data;
        EXPECT_EQ(bytes(e + 4, e + 8), text(type, 4));
        EXPECT_EQ(mp4__get_u16(e + 32), 176u);
        EXPECT_EQ(mp4__get_u16(e + 34), 144u);
        bytes want = hex("00000077 68766343 01 02 20000000 900000000000 3c f000 fc fd fa fa 0000 0f 03");
        // The third letter tells the two types apart. The top bit of an array's first byte marks
        // it complete, so the VPS array starts with 0xa0 in hvc1 and 0x20 in hev1.
        const uint8_t complete = type[2] == 'c' ? 0x80 : 0;
        for (auto [t, set] : {std::pair<int, bytes *>{0x20, &vps}, {0x21, &sps}, {0x22, &pps}}) {
            want.push_back(static_cast<uint8_t>(complete | t));
            // One unit in the array, then its length, both as 16-bit numbers. The high length byte
            // is fixed at 0, which holds for sets shorter than 256 bytes.
            want.insert(want.end(), {0, 1, 0, static_cast<uint8_t>(set->size())});
            want.insert(want.end(), set->begin(), set->end());
        }
        EXPECT_EQ(bytes(e + 86, e + entry->size), want);
    }
    node hev1("hev1", 0);

    // These are the PPS bytes in the place of the SPS: the first byte 0x44 carries unit type 34
    // where an SPS has 33, so there is no picture size to read.
    bytes not_sps = hex("4401c172b46240");
    mp4_h265_data bad{nullptr, nullptr, 0, 0, 7, not_sps.data()};
    bad.prev = bad.next = &bad;
    mp4_h265_config wrong{{1, &v}, {1, &bad}, {1, &p}};
    EXPECT_EQ(set_h265_visual_sample_desc(hev1, 1, "abc", 3, &wrong), -2);
}

TEST(sample_entry, mp4a_golden) {
    node mp4a("mp4a", 0);
    ASSERT_EQ(set_aac_audio_sample_desc(mp4a, 1, 44100, 2, 4, 2), 0);
    // 36 bytes of audio sample entry and 42 (0x2a) of esds. The rate is 16.16, so 44100 (0xac44)
    // stands in the upper half.
    ASSERT_EQ(mp4a->size, 78u);
    bytes want = hex("0000004e 6d703461 000000000000 0001 0000000000000000 0002 0010 00000000 ac440000"
                     "0000002a 65736473 00000000 031c 000000 0414 40 15 000000 00000000 00000000"
                     "0505 1210 56e5 20 060102");
    EXPECT_EQ(bytes(mp4a->data, mp4a->data + 78), want);
}

TEST(sample_entry, mp4a_fields_by_configuration) {
    struct row {
        uint32_t rate, profile, sr_idx, channels;
        const char *asc;   // DecoderSpecificInfo
        uint16_t count;    // channelcount
        uint32_t samplerate; // the 16.16 field
    };
    // The first two asc bytes pack profile << 11, sr_idx << 7 and channels << 3: for the first row
    // 0x1000 + 0x180 + 0x08 = 0x1188. Six channels keep their number there, while channelcount is
    // 2.
    const row rows[] = {
        {48000, 2, 3, 1, "1188 56e5 18", 1, 0xBB800000},
        {8000, 2, 11, 1, "1588 56e5 58", 1, 0x1F400000},
        {48000, 1, 3, 6, "09b0 56e5 18", 2, 0xBB800000},   // Main keeps objectTypeIndication 0x40
        {96000, 2, 0, 2, "1010 56e5 00", 2, 0},            // does not fit 16 bits: 0, never 30464
        {88200, 2, 1, 2, "1090 56e5 08", 2, 0},
    };
    for (const row &r : rows) {
        node mp4a("mp4a", 0);
        ASSERT_EQ(set_aac_audio_sample_desc(mp4a, 1, r.rate, r.profile, r.sr_idx, r.channels), 0);
        // The tag and length of the DecoderSpecificInfo are at 68 and 69, so its five bytes run
        // from 70 to 74.
        EXPECT_EQ(bytes(mp4a->data + 70, mp4a->data + 75), hex(r.asc)) << r.rate << " " << r.channels;
        EXPECT_EQ(mp4a->data[55], 0x40);
        EXPECT_EQ(mp4__get_u16(mp4a->data + 24), r.count);
        EXPECT_EQ(mp4__get_u32(mp4a->data + 32), r.samplerate) << r.rate;
    }
    orvex_test::log_capture cap;
    node mp4a("mp4a", 0);
    EXPECT_EQ(set_aac_audio_sample_desc(mp4a, 1, 44100, 3, 4, 2), -2);
    // The index has 4 bits in the packed configuration, so 16 would spill into the profile.
    EXPECT_EQ(set_aac_audio_sample_desc(mp4a, 1, 44100, 2, 16, 2), -2);
    EXPECT_EQ(set_aac_audio_sample_desc(mp4a, 0, 44100, 2, 4, 2), -2);
    EXPECT_TRUE(cap.has({"err: set_aac_audio_sample_desc() failed with bad params audio_sample_entry[",
                         "profile[3], sr_idx[4]) failed with invalid param."}));
}

TEST(containers, setters_add_their_children) {
    node stbl("stbl", 0);
    EXPECT_EQ(set_stbl_box(stbl), -2); // nothing inside
    // The children get made-up sizes, as the setter only has to add them up: 8 + 100 + 24 = 132.
    mp4__add_box(stbl, "stsd", 1)->size = 100;
    mp4__add_box(stbl, "stts", 1)->size = 24;
    ASSERT_EQ(set_stbl_box(stbl), 0);
    EXPECT_EQ(stbl->size, 132u);
    node trak("trak", 0), mdia("mdia", 0);
    orvex_test::log_capture cap;
    // An empty trak or mdia gives -3, where an empty stbl gives -2; the codes are pinned
    // separately.
    EXPECT_EQ(set_trak_box(trak), -3);
    EXPECT_EQ(set_mdia_box(mdia), -3);
    EXPECT_TRUE(cap.has({"err: set_trak_box() failed because bad params trak[", "sub_len[0]"}));
    node skip("skip", 0), mdat("mdat", 0);
    EXPECT_EQ(set_skip_box(skip, 100), 0);
    EXPECT_EQ(skip->size, 108u);
    // A payload over 4 GiB must not be cut to 32 bits: the size field of the box keeps the full
    // sum with the 8-byte header.
    EXPECT_EQ(set_mdat_box(mdat, 5000000000ull), 0);
    EXPECT_EQ(mdat->size, 5000000008ull);
    EXPECT_EQ(set_skip_box(nullptr, 1), -2);
    EXPECT_TRUE(cap.has({"err: set_skip_box() failed with bad params skip[(nil)]"}));
}

} // namespace
