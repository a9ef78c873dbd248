// Streams from real encoders (make_corpus.sh): what esparse reads must equal
// what ffprobe and ffmpeg's trace_headers filter read from the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "esparse.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds esparse's H.264, H.265 and AAC parsers to text dumps made from the same streams. A
// manifest names the streams; each test picks them by kind, loads the bytes and the dumps beside
// them, and splits the bytes into units or frames. Units and dump entries are paired by index, so
// the counts are compared before anything is indexed. Parameter sets and picture order state are
// rebuilt for each stream, and some tests also count the features they met, so that a poorer
// corpus fails instead of passing with less checked.
const std::string k_dir = ESPARSE_CORPUS_DIR;

// kind is the extension of the stream file and also selects the header layout in nal_type; name is
// the stem shared by the stream and its dumps.
struct stream_entry {
    std::string name, kind;
};

// kind_filter is a list such as "h264 h265", and an entry is taken when its kind occurs anywhere
// in that text. A missing manifest records a failure but still returns an empty list, so loops
// over the result run zero times. ASSERT cannot be used here because it returns void.
std::vector<stream_entry> manifest(const std::string &kind_filter) {
    std::ifstream in(k_dir + "/manifest");
    EXPECT_TRUE(in.good()) << "no corpus in " << k_dir << " (make_corpus.sh runs as the test fixture)";
    std::vector<stream_entry> out;
    stream_entry e;
    // Reads pairs split by whitespace, so neither a name nor a kind may contain a space.
    while (in >> e.name >> e.kind)
        if (kind_filter.find(e.kind) != std::string::npos) out.push_back(e);
    return out;
}

// A file that cannot be opened gives an empty vector and no failure, so callers have to check for
// emptiness or a count themselves.
bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// As with read_file, a missing file looks the same as an empty one.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One NAL unit as trace_headers printed it: its type and the first value of
// each syntax element.
struct traced_unit {
    int type = -1;
    // Array elements keep their index in the name, as in "offset_for_ref_frame[1]", so each index
    // is a field of its own.
    std::map<std::string, int64_t> fields;
};

// Units of the packets; what the filter prints before the first "Packet:"
// line is the extradata, not part of the stream.
std::vector<traced_unit> read_trace(const std::string &path) {
    std::vector<traced_unit> units;
    // Goes true at the first packet and stays true, so only the leading extradata units are
    // dropped.
    bool in_packets = false;
    for (const auto &line : read_lines(path)) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (line.rfind("[trace_headers", 0) != 0) continue;
        const size_t close = line.find("] ");
        if (close == std::string::npos) continue;
        const std::string body = line.substr(close + 2);
        if (body.rfind("Packet:", 0) == 0) {
            in_packets = true;
            continue;
        }
        if (!in_packets) continue;
        std::istringstream is(body);
        std::string pos, name, bits, eq;
        int64_t value;
        // A syntax line reads position, name, bits, "=", value: "3 nal_unit_type 00111 = 7" gives
        // the value 7. The bits are read as text because they are binary digits with leading
        // zeros. Headings and other lines fail the extraction or the "=" check and are skipped.
        if (!(is >> pos >> name >> bits >> eq >> value) || eq != "=") continue;
        // nal_unit_type is what opens a new unit. Elements the filter prints ahead of it, such as
        // forbidden_zero_bit, are therefore filed under the previous unit, or dropped before the
        // first one; only look up fields that follow nal_unit_type in the header.
        if (name == "nal_unit_type") {
            units.emplace_back();
            units.back().type = static_cast<int>(value);
        } else if (!units.empty()) {
            // emplace leaves an existing entry alone, which is what keeps the first value when an
            // element repeats within a unit.
            units.back().fields.emplace(name, value);
        }
    }
    return units;
}

// ffprobe's compact output: "stream|k=v|..." and "packet|k=v|..." lines.
struct probe_result {
    std::map<std::string, std::string> stream;
    // Kept in file order, which the ADTS test relies on when it steps from frame to frame.
    std::vector<std::map<std::string, std::string>> packets;
};

// "packet|pos=0|size=371" becomes a packet with pos "0" and size "371". Values stay text and are
// converted by the tests. Items without "=" are ignored, a value may itself contain "=", and a
// later "stream" line replaces an earlier one.
probe_result read_probe(const std::string &path) {
    probe_result r;
    for (const auto &line : read_lines(path)) {
        std::map<std::string, std::string> kv;
        std::istringstream is(line);
        std::string section, item;
        std::getline(is, section, '|');
        while (std::getline(is, item, '|')) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (section == "stream") r.stream = kv;
        if (section == "packet") r.packets.push_back(kv);
    }
    return r;
}

// Owns the array the splitter returns and hands it back in the destructor, so a fatal assertion
// that leaves the test early still frees it. Pointers into the list must not outlive it.
struct nal_list {
    mfmt_video_h264_nal *p = nullptr;
    uint32_t count = 0;
    explicit nal_list(const bytes &b) {
        p = mfmt_video_h264_nal_list_create(b.data(), static_cast<uint32_t>(b.size()), &count);
    }
    ~nal_list() { mfmt_video_h264_nal_list_destroy(p); }
};

// H.264 keeps the type in the low five bits of the first byte, H.265 in the six bits below the top
// one: 0x67 & 0x1F is 7, and (0x42 >> 1) & 0x3F is 33. The unit must hold at least one byte.
int nal_type(const mfmt_video_h264_nal &n, const std::string &kind) {
    return kind == "h265" ? (n.data[0] >> 1) & 0x3F : n.data[0] & 0x1F;
}

TEST(EsparseCorpus, NalUnitsMatchTrace) {
    const auto streams = manifest("h264 h265");
    // Without a floor on the number of streams, an empty manifest would leave nothing to compare.
    ASSERT_GE(streams.size(), 10u);
    for (const auto &s : streams) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + "." + s.kind);
        const auto traced = read_trace(k_dir + "/" + s.name + ".trace");
        // If both the stream and its trace were missing, the counts would agree at zero; this
        // stops that from passing.
        ASSERT_FALSE(traced.empty());
        nal_list l(data);
        // Fatal, because the loop below indexes both lists with the same i.
        ASSERT_EQ(l.count, traced.size());
        for (uint32_t i = 0; i < l.count; ++i) EXPECT_EQ(nal_type(l.p[i], s.kind), traced[i].type) << "unit " << i;
    }
}

// Same units through the length-prefixed splitter.
TEST(EsparseCorpus, LengthPrefixedListMatches) {
    for (const auto &s : manifest("h264 h265")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + "." + s.kind);
        nal_list l(data);
        // An unreadable stream would otherwise give two empty lists that match.
        ASSERT_GT(l.count, 0u);
        bytes prefixed;
        for (uint32_t i = 0; i < l.count; ++i) {
            const uint32_t n = l.p[i].len;
            // The length goes in as four bytes, most significant first: 300 becomes 00 00 01 2C.
            // It replaces the start code, and the unit's bytes follow unchanged.
            const uint8_t be[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            prefixed.insert(prefixed.end(), be, be + 4);
            prefixed.insert(prefixed.end(), l.p[i].data, l.p[i].data + n);
        }
        uint32_t count = 0;
        mfmt_video_h264_nal *p =
            mfmt_video_h264_nal_list_create2(prefixed.data(), static_cast<uint32_t>(prefixed.size()), &count);
        ASSERT_EQ(count, l.count);
        // Compares contents, not pointers, since the two lists were split from different buffers.
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(bytes(p[i].data, p[i].data + p[i].len), bytes(l.p[i].data, l.p[i].data + l.p[i].len));
        mfmt_video_h264_nal_list_destroy(p);
    }
}

// Removing then re-inserting emulation prevention gives every unit back,
// and the splitter counted exactly the bytes removed.
TEST(EsparseCorpus, EmulationPreventionRoundTrip) {
    size_t units_with_03 = 0;
    for (const auto &s : manifest("h264 h265")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + "." + s.kind);
        nal_list l(data);
        for (uint32_t i = 0; i < l.count; ++i) {
            const mfmt_video_h264_nal &n = l.p[i];
            // Removing bytes can only shrink a unit, so n.len is enough for raw; back gets exactly
            // the original size, so the rebuilt unit has to fit without a byte to spare.
            bytes raw(n.len), back(n.len);
            const int32_t r = mfmt_video_h264_nal_to_raw(n.data, n.len, raw.data(), n.len, nullptr);
            ASSERT_GT(r, 0) << "unit " << i;
            // A unit with one 00 00 03 01 sequence loses a single byte, so at a length of 12 it
            // gives r = 11 and ep_count must be 1.
            EXPECT_EQ(n.len - static_cast<uint32_t>(r), n.ep_count) << "unit " << i;
            units_with_03 += n.ep_count > 0;
            const int32_t b = mfmt_video_h264_raw_to_nal(raw.data(), static_cast<uint32_t>(r), back.data(), n.len);
            // The length is checked first because the comparison below covers the whole of back,
            // which is zero-filled wherever nothing was written.
            ASSERT_EQ(b, static_cast<int32_t>(n.len)) << "unit " << i;
            EXPECT_TRUE(std::equal(back.begin(), back.end(), n.data)) << "unit " << i;
        }
    }
    EXPECT_GT(units_with_03, 10u); // the corpus does exercise emulation prevention
}

// Turns ffprobe's profile name into profile_idc. Both baseline names give 66, because the
// constrained form is marked by a constraint flag and not by its own number. An unknown name gives
// -1, which no traced profile_idc equals, so a new profile in the corpus fails until it is added
// here.
int profile_of(const std::string &name) {
    static const std::map<std::string, int> m = {
        {"Constrained Baseline", 66}, {"Baseline", 66}, {"Main", 77}, {"High", 100},
        {"High 10", 110}, {"High 4:2:2", 122}, {"High 4:4:4 Predictive", 244}};
    auto it = m.find(name);
    return it == m.end() ? -1 : it->second;
}

TEST(EsparseCorpus, SpsMatchesProbeAndTrace) {
    std::map<int, int> profiles_seen;
    int interlaced = 0, ntsc = 0;
    for (const auto &s : manifest("h264")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".h264");
        const auto traced = read_trace(k_dir + "/" + s.name + ".trace");
        const auto probe = read_probe(k_dir + "/" + s.name + ".probe");
        nal_list l(data);
        ASSERT_EQ(l.count, traced.size());
        int sps_count = 0;
        for (uint32_t i = 0; i < l.count; ++i) {
            // Type 7 is the sequence parameter set.
            if (traced[i].type != 7) continue;
            ++sps_count;
            const auto &f = traced[i].fields;
            mfmt_video_h264_sps sps{};
            ASSERT_EQ(mfmt_video_h264_decode_sps(l.p[i].data, l.p[i].len, &sps), 0);
            // ffprobe reports the size after cropping, so a 1080-line picture coded as 68
            // macroblock rows of 16 has to come out as 1080 and not 1088.
            EXPECT_EQ(sps.width, std::stoi(probe.stream.at("width")));
            EXPECT_EQ(sps.height, std::stoi(probe.stream.at("height")));
            EXPECT_EQ(sps.max_ref_frames, f.at("max_num_ref_frames"));
            // profile_idc is the byte right after the one-byte NAL header, so it can be read
            // without parsing.
            EXPECT_EQ(l.p[i].data[1], f.at("profile_idc"));
            EXPECT_EQ(f.at("profile_idc"), profile_of(probe.stream.at("profile")));
            // Two ticks per frame, from the traced timing fields and from
            // ffprobe's frame rate.
            const double units = static_cast<double>(f.at("num_units_in_tick"));
            const double scale = static_cast<double>(f.at("time_scale"));
            // With 1001 units at a time scale of 60000 this is 1001 * 2e6 / 60000 = 33366.67,
            // rounded to 33367 microseconds. The lookups use at(), so an SPS without timing fields
            // fails the test by throwing.
            EXPECT_EQ(sps.frame_interval_us, static_cast<int32_t>(std::llround(units * 2e6 / scale)));
            // The rate is a fraction such as "30000/1001"; the interval is its inverse, 1e6 * 1001
            // / 30000, which rounds to the same 33367.
            const std::string fr = probe.stream.at("r_frame_rate");
            const double num = std::stod(fr.substr(0, fr.find('/')));
            const double den = std::stod(fr.substr(fr.find('/') + 1));
            EXPECT_EQ(sps.frame_interval_us, static_cast<int32_t>(std::llround(1e6 * den / num)));
            profiles_seen[f.at("profile_idc")]++;
            // A cleared frame_mbs_only_flag is what allows field coding, so it stands for
            // interlaced here.
            interlaced += f.at("frame_mbs_only_flag") == 0;
            ntsc += f.at("num_units_in_tick") == 1001;
        }
        EXPECT_GE(sps_count, 1);
    }
    // The corpus covers what it claims to.
    for (int p : {66, 77, 100, 110, 122, 244}) EXPECT_GT(profiles_seen[p], 0) << "profile " << p;
    EXPECT_GT(interlaced, 0);
    EXPECT_GT(ntsc, 0);
}

TEST(EsparseCorpus, FirstMbMatchesTrace) {
    for (const auto &s : manifest("h264")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".h264");
        const auto traced = read_trace(k_dir + "/" + s.name + ".trace");
        nal_list l(data);
        ASSERT_EQ(l.count, traced.size());
        int slices = 0;
        for (uint32_t i = 0; i < l.count; ++i) {
            // Types 1 and 5 are the slices of non-IDR and IDR pictures that carry a whole slice
            // header.
            if (traced[i].type != 1 && traced[i].type != 5) continue;
            ++slices;
            // Starts at a value no trace can hold, so a decoder that returned 0 without setting it
            // would be caught.
            int32_t first = -1;
            ASSERT_EQ(mfmt_video_h264_decode_slice(l.p[i].data, l.p[i].len, &first), 0);
            EXPECT_EQ(first, traced[i].fields.at("first_mb_in_slice")) << "unit " << i;
        }
        EXPECT_GT(slices, 0);
    }
}

// ffprobe's extradata dump of the remuxed file: hex groups after "xxxxxxxx: ".
bytes read_extradata(const std::string &path) {
    bytes out;
    // Stays 0 if the dump has no extradata_size line, and the result is then cut to nothing.
    size_t size = 0;
    for (const auto &line : read_lines(path)) {
        if (line.rfind("extradata_size=", 0) == 0) size = std::stoul(line.substr(15));
        // Eight digits of offset and ": " put the first hex group at column 10.
        if (line.size() > 10 && line[8] == ':' && line[9] == ' ') {
            std::istringstream is(line.substr(10));
            std::string group;
            // Reading stops at the first group that is not an even run of hex digits, normally the
            // text column at the end of the line: "00000000: 1210 .." gives 0x12 and 0x10.
            while (is >> group && group.size() % 2 == 0 && group.find_first_not_of("0123456789abcdef") == std::string::npos)
                for (size_t k = 0; k < group.size(); k += 2) out.push_back(static_cast<uint8_t>(std::stoul(group.substr(k, 2), nullptr, 16)));
        }
    }
    // The text column can itself look like hex, for instance "ab", and would then be read as data;
    // the stated size cuts such bytes off. This is enough when the dump is a single line, as for
    // the two-byte configs here.
    if (out.size() > size) out.resize(size);
    return out;
}

TEST(EsparseCorpus, AdtsHeadersMatchProbeAndReencode) {
    const auto streams = manifest("aac");
    ASSERT_GE(streams.size(), 36u);
    for (const auto &s : streams) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".aac");
        const auto probe = read_probe(k_dir + "/" + s.name + ".probe");
        ASSERT_FALSE(probe.packets.empty());
        const uint32_t rate = static_cast<uint32_t>(std::stoul(probe.stream.at("sample_rate")));
        const int channels = std::stoi(probe.stream.at("channels"));
        // The ADTS profile field is the MPEG-4 object type less one, so Main is 0 and LC is 1. Any
        // other profile gives -1 and stops at the check below.
        const int profile = probe.stream.at("profile") == "Main" ? 0 : probe.stream.at("profile") == "LC" ? 1 : -1;
        ASSERT_GE(profile, 0);
        // Walk the stream by frame_length; every step lands on ffprobe's packet.
        uint32_t off = 0;
        for (const auto &pk : probe.packets) {
            const uint32_t pos = static_cast<uint32_t>(std::stoul(pk.at("pos")));
            const uint32_t size = static_cast<uint32_t>(std::stoul(pk.at("size")));
            // Fatal, because once the walk is out of step every later header would be read from
            // the wrong place.
            ASSERT_EQ(off, pos);
            mfmt_audio_aac_adts_header h{};
            ASSERT_EQ(mfmt_audio_aac_adts_header_decode(data.data() + off, static_cast<uint32_t>(data.size() - off), &h), 0);
            // The decoder must find the header at the very byte it was given, without skipping
            // ahead to a later one.
            ASSERT_EQ(h.header, data.data() + off);
            // Seven bytes is the header without a CRC, which goes with protection_absent being 1
            // below.
            EXPECT_EQ(h.header_end, 7);
            EXPECT_EQ(h.frame_length, size);
            EXPECT_EQ(h.sample_rate, rate);
            EXPECT_EQ(h.channel_configuration, channels);
            EXPECT_EQ(h.profile, profile);
            EXPECT_EQ(h.protection_absent, 1);
            EXPECT_EQ(h.raw_data_blocks, 1);
            uint8_t again[7];
            // The encoder takes the payload size and frame_length includes the header, so a frame
            // of 371 bytes is passed as 364. Only id and layer come from the decoded header; the
            // other values come from ffprobe.
            ASSERT_EQ(mfmt_audio_aac_adts_header_encode(again, h.id, h.layer, profile, static_cast<int32_t>(rate),
                                                        static_cast<uint32_t>(channels), size - 7),
                      0);
            EXPECT_TRUE(std::equal(again, again + 7, data.data() + off)) << "frame at " << off;
            // Steps by the decoded length and not by ffprobe's size, so the next position check
            // tests the decoder.
            off += h.frame_length;
        }
        EXPECT_EQ(off, data.size());

        // The AudioSpecificConfig ffmpeg writes into MP4, byte for byte.
        const bytes asc = read_extradata(k_dir + "/" + s.name + ".asc");
        ASSERT_EQ(asc.size(), 2u);
        uint8_t cfg[5];
        // The config stores the object type itself, hence profile + 1: LC is 1 in ADTS and 2 here.
        // The result is the number of bytes written, two of the five offered.
        ASSERT_EQ(mfmt_audio_aac_config_encode(cfg, 5, profile + 1, static_cast<int32_t>(rate), channels), 2);
        EXPECT_EQ(bytes(cfg, cfg + 2), asc);
        mfmt_audio_aac_config c{};
        ASSERT_EQ(mfmt_audio_aac_config_decode(asc.data(), 2, &c), 0);
        EXPECT_EQ(c.object_type, profile + 1);
        // The expected rate is cut to 16 bits before comparing, so for 96000 the value checked is
        // 96000 - 65536 = 30464.
        EXPECT_EQ(c.sample_frequency, static_cast<uint16_t>(rate));
        EXPECT_EQ(c.channels, channels);
    }
}

} // namespace

// Picture order: the parameter-set and slice-header fields equal what
// trace_headers read, and ordering each IDR period's pictures by their POC
// gives the order ffmpeg's decoder shows them in.
struct poc_tables {
    // Keyed by id and filled while walking the stream, so a repeated id replaces the earlier set
    // and each slice is read with the sets that precede it.
    std::map<uint32_t, mfmt_video_h264_sps_params> sps;
    std::map<uint32_t, mfmt_video_h264_pps> pps;
};

// Compares only when the trace has the element, since many are present only under some conditions.
// A misspelt name therefore passes unnoticed; field() further down is the strict form.
void expect_field(const traced_unit &u, const char *name, int64_t have, uint32_t i) {
    auto it = u.fields.find(name);
    if (it != u.fields.end()) {
        EXPECT_EQ(have, it->second) << name << ", unit " << i;
    }
}

TEST(EsparseCorpus, PictureOrderMatchesTraceAndDecoder) {
    std::map<uint32_t, int> poc_types;
    int reordered = 0, bottom_deltas = 0;
    for (const auto &s : manifest("h264")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".h264");
        const auto traced = read_trace(k_dir + "/" + s.name + ".trace");
        nal_list l(data);
        ASSERT_EQ(l.count, traced.size());
        poc_tables t;
        // Carries the order count state from one picture to the next, so it is fresh for each
        // stream and must see the pictures in decoding order.
        mfmt_video_h264_poc_ctx ctx{};
        struct pic {
            uint32_t period;
            int32_t poc;
            uint32_t coded;
        };
        std::vector<pic> pics;
        uint32_t period = 0;
        bool reset_next = false;
        for (uint32_t i = 0; i < l.count; ++i) {
            const uint8_t *p = l.p[i].data;
            const uint32_t n = l.p[i].len;
            const traced_unit &u = traced[i];
            if (u.type == 7) {
                mfmt_video_h264_sps_params sp{};
                ASSERT_EQ(mfmt_video_h264_decode_sps_params(p, n, &sp), 0) << "unit " << i;
                expect_field(u, "pic_order_cnt_type", sp.pic_order_cnt_type, i);
                // The decoder returns the full value while the syntax element is stored less 4;
                // the other subtractions in these comparisons undo the same kind of offset.
                expect_field(u, "log2_max_frame_num_minus4", sp.log2_max_frame_num - 4, i);
                if (sp.pic_order_cnt_type == 0)
                    expect_field(u, "log2_max_pic_order_cnt_lsb_minus4", sp.log2_max_pic_order_cnt_lsb - 4, i);
                if (sp.pic_order_cnt_type == 1) {
                    expect_field(u, "num_ref_frames_in_pic_order_cnt_cycle", sp.num_ref_frames_in_pic_order_cnt_cycle, i);
                    expect_field(u, "offset_for_ref_frame[1]", sp.offset_for_ref_frame[1], i);
                }
                expect_field(u, "chroma_format_idc", sp.chroma_format_idc, i);
                expect_field(u, "bit_depth_luma_minus8", sp.bit_depth_luma - 8, i);
                expect_field(u, "max_num_reorder_frames", sp.max_num_reorder_frames, i);
                expect_field(u, "fixed_frame_rate_flag", sp.fixed_frame_rate_flag, i);
                poc_types[sp.pic_order_cnt_type]++;
                t.sps[sp.sps_id] = sp;
            } else if (u.type == 8) {
                mfmt_video_h264_pps pp{};
                ASSERT_EQ(mfmt_video_h264_decode_pps(p, n, &pp), 0) << "unit " << i;
                expect_field(u, "pic_parameter_set_id", pp.pps_id, i);
                expect_field(u, "bottom_field_pic_order_in_frame_present_flag",
                             pp.bottom_field_pic_order_in_frame_present_flag, i);
                expect_field(u, "num_ref_idx_l0_default_active_minus1", pp.num_ref_idx_default_active[0] - 1, i);
                expect_field(u, "weighted_bipred_idc", pp.weighted_bipred_idc, i);
                t.pps[pp.pps_id] = pp;
            } else if (u.type == 1 || u.type == 5) {
                uint32_t id = 0;
                // The slice header cannot be parsed without its parameter sets, so only the PPS id
                // is read first; it leads to the PPS, and that to the SPS.
                ASSERT_EQ(mfmt_video_h264_slice_pps_id(p, n, &id), 0) << "unit " << i;
                // Has to come before the lookups below, because operator[] on a missing id would
                // insert a zeroed set and decode with it.
                ASSERT_TRUE(t.pps.count(id) && t.sps.count(t.pps[id].sps_id)) << "unit " << i;
                mfmt_video_h264_slice_header sh{};
                ASSERT_EQ(mfmt_video_h264_decode_slice_header(p, n, &t.sps[t.pps[id].sps_id], &t.pps[id], &sh), 0)
                    << "unit " << i;
                expect_field(u, "first_mb_in_slice", sh.first_mb_in_slice, i);
                expect_field(u, "slice_type", sh.slice_type, i);
                expect_field(u, "frame_num", sh.frame_num, i);
                expect_field(u, "idr_pic_id", sh.idr_pic_id, i);
                expect_field(u, "pic_order_cnt_lsb", sh.pic_order_cnt_lsb, i);
                expect_field(u, "delta_pic_order_cnt_bottom", sh.delta_pic_order_cnt_bottom, i);
                expect_field(u, "delta_pic_order_cnt[0]", sh.delta_pic_order_cnt[0], i);
                bottom_deltas += sh.delta_pic_order_cnt_bottom != 0;
                // A picture may have several slices, and only the one starting at macroblock 0
                // stands for it. Passing the others to decode_poc would advance ctx more than once
                // for one picture.
                if (sh.first_mb_in_slice != 0) continue;
                int32_t poc = 0;
                ASSERT_EQ(mfmt_video_h264_decode_poc(&ctx, &t.sps[t.pps[id].sps_id], &sh, &poc), 0) << "unit " << i;
                // POC values are comparable only within a period. An IDR picture starts a new one,
                // and so does the picture after one with mmco5, which resets the count; reset_next
                // must be tested here before it is overwritten for the current picture.
                if (sh.nal_unit_type == 5 || reset_next) ++period;
                reset_next = sh.mmco5 != 0;
                pics.push_back({period, poc, static_cast<uint32_t>(pics.size())});
            }
        }
        std::vector<pic> shown = pics;
        // Sorts by period first and POC second. Pictures coded with POC 0, 8, 4 in one period come
        // out as coded numbers 0, 2, 1, which is the form the .order file is compared in.
        std::stable_sort(shown.begin(), shown.end(), [](const pic &a, const pic &b) {
            return a.period != b.period ? a.period < b.period : a.poc < b.poc;
        });
        std::vector<uint32_t> want;
        for (const auto &line : read_lines(k_dir + "/" + s.name + ".order")) want.push_back(std::stoul(line));
        std::vector<uint32_t> got;
        for (const pic &p : shown) got.push_back(p.coded);
        EXPECT_EQ(got, want);
        // Counts the pictures whose place in display order differs from their place in coding
        // order; the order 0, 2, 1 adds two.
        for (size_t k = 0; k < pics.size(); ++k) reordered += shown[k].coded != k;
    }
    // The corpus covers what it claims to.
    for (uint32_t type : {0u, 1u, 2u}) EXPECT_GT(poc_types[type], 0) << "pic_order_cnt_type " << type;
    EXPECT_GT(reordered, 10);
    EXPECT_GT(bottom_deltas, 0);
}

// H.265: the NAL headers, parameter sets and slice segment headers equal
// what trace_headers read, the sizes what ffprobe reports, and ordering the
// pictures of each coded video sequence by their POC gives the order of the
// presentation times ffmpeg gave them when it encoded them.
namespace {

// Strict lookup: an absent element fails the test, but not fatally, so -1 is returned in place of
// reading past the map's end.
int64_t field(const traced_unit &u, const std::string &name) {
    auto it = u.fields.find(name);
    EXPECT_NE(it, u.fields.end()) << name;
    return it == u.fields.end() ? -1 : it->second;
}

struct h265_tables {
    std::map<uint32_t, mfmt_video_h265_sps> sps;
    std::map<uint32_t, mfmt_video_h265_pps> pps;
};

} // namespace

TEST(EsparseCorpus, H265HeadersAndOrderMatchTraceAndTimes) {
    const auto streams = manifest("h265");
    ASSERT_GE(streams.size(), 12u);
    // Tallies each feature met across the whole corpus; the list at the end of the test requires
    // every name in it to have occurred.
    std::map<std::string, int> seen;
    for (const auto &s : streams) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".h265");
        const auto traced = read_trace(k_dir + "/" + s.name + ".trace");
        const auto probe = read_probe(k_dir + "/" + s.name + ".probe");
        nal_list l(data);
        ASSERT_EQ(l.count, traced.size());
        h265_tables t;
        mfmt_video_h265_poc_ctx ctx{};
        struct pic {
            uint32_t cvs;
            int32_t poc;
        };
        std::vector<pic> pics;
        uint32_t cvs = 0;
        for (uint32_t i = 0; i < l.count; ++i) {
            SCOPED_TRACE("unit " + std::to_string(i));
            const uint8_t *p = l.p[i].data;
            const uint32_t n = l.p[i].len;
            const traced_unit &u = traced[i];
            mfmt_video_h265_nal_header h{};
            ASSERT_EQ(mfmt_video_h265_decode_nal_header(p, n, &h), 0);
            EXPECT_EQ(h.nal_unit_type, u.type);
            EXPECT_EQ(h.layer_id, field(u, "nuh_layer_id"));
            EXPECT_EQ(h.temporal_id + 1, field(u, "nuh_temporal_id_plus1"));
            if (h.nal_unit_type == MFMT_H265_NAL_SPS) {
                mfmt_video_h265_sps sp{};
                ASSERT_EQ(mfmt_video_h265_decode_sps(p, n, &sp), 0);
                // The index of the highest sub-layer, whose limits apply to the full stream: with
                // three sub-layers it is 2 and the reorder limit is read from
                // "sps_max_num_reorder_pics[2]".
                const uint32_t top = sp.max_sub_layers - 1;
                EXPECT_EQ(top, field(u, "sps_max_sub_layers_minus1"));
                EXPECT_EQ(sp.sps_id, field(u, "sps_seq_parameter_set_id"));
                EXPECT_EQ(sp.profile_idc, field(u, "general_profile_idc"));
                EXPECT_EQ(sp.tier_flag, field(u, "general_tier_flag"));
                EXPECT_EQ(sp.level_idc, field(u, "general_level_idc"));
                EXPECT_EQ(sp.chroma_format_idc, field(u, "chroma_format_idc"));
                EXPECT_EQ(sp.pic_width, field(u, "pic_width_in_luma_samples"));
                EXPECT_EQ(sp.pic_height, field(u, "pic_height_in_luma_samples"));
                EXPECT_EQ(sp.bit_depth_luma - 8, field(u, "bit_depth_luma_minus8"));
                EXPECT_EQ(sp.bit_depth_chroma - 8, field(u, "bit_depth_chroma_minus8"));
                EXPECT_EQ(sp.log2_max_pic_order_cnt_lsb - 4, field(u, "log2_max_pic_order_cnt_lsb_minus4"));
                EXPECT_EQ(sp.max_num_reorder_pics,
                          field(u, "sps_max_num_reorder_pics[" + std::to_string(top) + "]"));
                EXPECT_EQ(sp.num_short_term_ref_pic_sets, field(u, "num_short_term_ref_pic_sets"));
                EXPECT_EQ(sp.num_units_in_tick, field(u, "vui_num_units_in_tick"));
                EXPECT_EQ(sp.time_scale, field(u, "vui_time_scale"));
                // width and height are the size after the conformance window, unlike pic_width and
                // pic_height above, which are the coded size.
                EXPECT_EQ(sp.width, std::stoi(probe.stream.at("width")));
                EXPECT_EQ(sp.height, std::stoi(probe.stream.at("height")));
                // The profile's twelve bytes as they stand in the SPS payload.
                bytes raw(n);
                // The fixed offsets below hold only once emulation prevention bytes are gone, as
                // one inserted earlier would shift them. More than 15 bytes guarantees that
                // raw[14] was written.
                ASSERT_GT(mfmt_video_h264_nal_to_raw(p, n, raw.data(), n, nullptr), 15);
                EXPECT_EQ(raw[3] >> 6, sp.profile_space);
                EXPECT_EQ(raw[14], sp.level_idc);
                // Six bytes, most significant first, form the 48 constraint bits; the casts are
                // needed because shifts by 32 and 40 do not fit an int.
                EXPECT_EQ(uint64_t{raw[8]} << 40 | uint64_t{raw[9]} << 32 | uint64_t{raw[10]} << 24 |
                              uint64_t{raw[11]} << 16 | uint64_t{raw[12]} << 8 | raw[13],
                          sp.constraint_indicator_flags);
                // Compatibility flag j is stored from the top bit down, so it sits at bit 31 - j;
                // for profile 1 that is bit 30. A stream must declare itself compatible with its
                // own profile.
                EXPECT_EQ(sp.profile_compatibility_flags >> (31 - sp.profile_idc) & 1u, 1u);
                seen["chroma " + std::to_string(sp.chroma_format_idc)]++;
                seen["depth " + std::to_string(sp.bit_depth_luma)]++;
                if (sp.width != static_cast<int32_t>(sp.pic_width)) seen["window"]++;
                if (top > 0) seen["sub-layers"]++;
                if (u.fields.count("scaling_list_enabled_flag") && u.fields.at("scaling_list_enabled_flag"))
                    seen["scaling lists"]++;
                if (u.fields.count("vui_hrd_parameters_present_flag") && u.fields.at("vui_hrd_parameters_present_flag"))
                    seen["hrd"]++;
                t.sps[sp.sps_id] = sp;
            } else if (h.nal_unit_type == MFMT_H265_NAL_PPS) {
                mfmt_video_h265_pps pp{};
                ASSERT_EQ(mfmt_video_h265_decode_pps(p, n, &pp), 0);
                EXPECT_EQ(pp.pps_id, field(u, "pps_pic_parameter_set_id"));
                EXPECT_EQ(pp.sps_id, field(u, "pps_seq_parameter_set_id"));
                EXPECT_EQ(pp.dependent_slice_segments_enabled_flag, field(u, "dependent_slice_segments_enabled_flag"));
                EXPECT_EQ(pp.output_flag_present_flag, field(u, "output_flag_present_flag"));
                EXPECT_EQ(pp.num_extra_slice_header_bits, field(u, "num_extra_slice_header_bits"));
                EXPECT_EQ(pp.num_ref_idx_default_active[1] - 1, field(u, "num_ref_idx_l1_default_active_minus1"));
                t.pps[pp.pps_id] = pp;
            } else if (MFMT_H265_IS_VCL(h.nal_unit_type)) {
                // Both start at values the syntax cannot produce, since a PPS id is at most 63 and
                // the flag is 0 or 1, so outputs left unset would fail the checks below.
                uint32_t id = 99, first = 9;
                ASSERT_EQ(mfmt_video_h265_slice_pps_id(p, n, &id, &first), 0);
                ASSERT_TRUE(t.pps.count(id) && t.sps.count(t.pps[id].sps_id));
                const mfmt_video_h265_sps &sp = t.sps[t.pps[id].sps_id];
                mfmt_video_h265_slice_header sh{};
                ASSERT_EQ(mfmt_video_h265_decode_slice_header(p, n, &sp, &t.pps[id], &sh), 0);
                EXPECT_EQ(sh.first_slice_segment_in_pic_flag, first);
                EXPECT_EQ(sh.first_slice_segment_in_pic_flag, field(u, "first_slice_segment_in_pic_flag"));
                EXPECT_EQ(sh.pps_id, field(u, "slice_pic_parameter_set_id"));
                // A further segment belongs to a picture already recorded, so it must not reach
                // decode_poc or add an entry to pics. It may also be a dependent segment, which
                // carries no slice_type of its own.
                if (!sh.first_slice_segment_in_pic_flag) {
                    EXPECT_EQ(sh.slice_segment_address, field(u, "slice_segment_address"));
                    seen["slices"]++;
                    continue;
                }
                EXPECT_EQ(sh.slice_type, field(u, "slice_type"));
                // IDR slices do not carry the element, and the strict lookup would fail on them.
                if (!MFMT_H265_IS_IDR(h.nal_unit_type)) {
                    EXPECT_EQ(sh.slice_pic_order_cnt_lsb, field(u, "slice_pic_order_cnt_lsb"));
                }
                int32_t poc = 0;
                ASSERT_EQ(mfmt_video_h265_decode_poc(&ctx, &sp, &sh, &poc), 0);
                // Read after decode_poc, which has just handled this picture. A random access
                // picture starts a new sequence only when the flag is set, so a CRA in mid-stream
                // stays in the current one, and the type test keeps ordinary pictures from
                // counting.
                if (ctx.no_rasl_output && MFMT_H265_IS_IRAP(h.nal_unit_type)) ++cvs;
                // A POC this large cannot come from the low bits alone: with 8 of them, 256 or
                // more means that the high part has advanced.
                if (poc >= (1 << sp.log2_max_pic_order_cnt_lsb)) seen["lsb wrap"]++;
                seen["type " + std::to_string(h.nal_unit_type)]++;
                pics.push_back({cvs, poc});
            }
        }
        // Each access unit's presentation time, in decoding order.
        std::vector<int64_t> pts;
        for (const auto &line : read_lines(k_dir + "/" + s.name + ".pts")) pts.push_back(std::stoll(line));
        // One time per picture; the pair loop below uses the same index for both lists.
        ASSERT_EQ(pts.size(), pics.size());
        // Only the order is compared, because POC and time use different units. POC 0, 8, 4 fits
        // times 0, 400, 200: each pair agrees on which comes first. Checking every pair also
        // reveals two pictures wrongly given the same POC.
        for (size_t a = 0; a < pics.size(); ++a)
            for (size_t b = a + 1; b < pics.size(); ++b) {
                const bool poc_before = pics[a].cvs != pics[b].cvs ? pics[a].cvs < pics[b].cvs : pics[a].poc < pics[b].poc;
                ASSERT_EQ(poc_before, pts[a] < pts[b]) << "pictures " << a << " and " << b;
            }
        // Times are listed in decoding order, so each step backwards marks a picture shown before
        // the one decoded ahead of it.
        for (size_t k = 1; k < pts.size(); ++k) seen["reordered"] += pts[k] < pts[k - 1];
    }
    // The corpus covers what it claims to.
    for (const char *what : {"chroma 0", "chroma 1", "chroma 2", "chroma 3", "depth 10", "window", "sub-layers",
                             "scaling lists", "hrd", "slices", "lsb wrap", "reordered", "type 7", "type 8",
                             "type 9", "type 19", "type 20", "type 21"})
        EXPECT_GT(seen[what], 0) << what;
}

// Every parameter set and slice header cut short, in a buffer of exactly
// the cut's size: refused (the SPS, whose last byte may hold only its stop
// bit, from two bytes short), never read past (ASan).
TEST(EsparseCorpus, H265TruncatedHeadersAreRefused) {
    size_t cuts = 0;
    for (const auto &s : manifest("h265")) {
        SCOPED_TRACE(s.name);
        const bytes data = read_file(k_dir + "/" + s.name + ".h265");
        nal_list l(data);
        // Hold the latest whole sets, with which the cut slice headers that follow are decoded.
        mfmt_video_h265_sps sps{};
        mfmt_video_h265_pps pps{};
        // The limit keeps the run short and is tested between units, so the last unit can exceed
        // it by up to 63 cuts.
        for (uint32_t i = 0; i < l.count && cuts < 20000; ++i) {
            const uint8_t *p = l.p[i].data;
            const uint32_t n = l.p[i].len;
            const uint32_t type = (p[0] >> 1) & 0x3F;
            if (type == MFMT_H265_NAL_SPS) {
                ASSERT_EQ(mfmt_video_h265_decode_sps(p, n, &sps), 0);
            }
            if (type == MFMT_H265_NAL_PPS) {
                ASSERT_EQ(mfmt_video_h265_decode_pps(p, n, &pps), 0);
            }
            // A PPS is decoded above for the slices' sake but is not cut itself.
            if (type != MFMT_H265_NAL_SPS && !MFMT_H265_IS_VCL(type)) continue;
            // Written as k + 2 <= n because n - 2 would wrap for a unit shorter than two bytes. A
            // unit of 40 bytes is cut to 0 through 38 bytes, a longer one to at most 63.
            for (uint32_t k = 0; k + 2 <= n && k < 64; ++k) {
                std::vector<uint8_t> cut(p, p + k);
                // Spare capacity would hide a read past the cut from ASan. At k = 0 data() may be
                // null, so the parsers have to go by the length.
                cut.shrink_to_fit();
                ++cuts;
                if (type == MFMT_H265_NAL_SPS) {
                    mfmt_video_h265_sps out{};
                    EXPECT_EQ(mfmt_video_h265_decode_sps(cut.data(), k, &out), -1) << "unit " << i << " cut to " << k;
                } else {
                    // Slice data follows the header, so a cut may still hold the whole header and
                    // succeed. The decoder's result is therefore not checked; the call is made to
                    // see that it stays inside the buffer.
                    mfmt_video_h265_slice_header sh{};
                    uint32_t id = 0;
                    // The PPS id starts in the third byte, after the two-byte NAL header, so
                    // anything shorter has to be refused.
                    if (k < 3) {
                        EXPECT_EQ(mfmt_video_h265_slice_pps_id(cut.data(), k, &id, nullptr), -1);
                    }
                    (void)mfmt_video_h265_decode_slice_header(cut.data(), k, &sps, &pps, &sh);
                }
            }
        }
    }
    // Shows that the loops really cut a fair number of headers, since an empty corpus would
    // otherwise pass.
    EXPECT_GT(cuts, 1000u);
}
