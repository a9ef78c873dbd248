/*
 * Cuts raw stream bytes into timed units. Video of both codecs passes through one splitter, which
 * lists the NAL units, groups them into access units, settles the frame clock and stamps each unit
 * by its index; audio is walked frame by frame with a running sample count. Units hold offsets
 * into the stream's bytes, so the H.265 step that rebuilds those bytes runs before the units are
 * made. Separately, picture_order is fed access units in decoding order and turns their picture
 * order counts into presentation slots, from which the delay follows.
 */
#include "es_split.h"

#include <algorithm>
#include <map>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "esparse.h"

#include <cerrno>
#include <cstring>

namespace orvex_rec {

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    // tellg gives -1 on failure. The upper bound keeps every offset and the size itself within
    // uint32_t, which the splitters cast to.
    if (size < 0 || size > std::streamoff(UINT32_MAX)) {
        err = path + ": not a readable file of less than 4 GiB";
        return false;
    }
    f.seekg(0);
    out.resize(size_t(size));
    // An empty file skips the read and succeeds with out empty.
    if (size && !f.read(reinterpret_cast<char *>(out.data()), size)) {
        err = "cannot read " + path;
        return false;
    }
    return true;
}

std::vector<nal_ref> annexb_nals(const uint8_t *p, uint32_t len) {
    std::vector<nal_ref> out;
    uint32_t count = 0;
    mfmt_video_h264_nal *list = mfmt_video_h264_nal_list_create(p, len, &count);
    // No list means no NAL units, which callers see as an empty result.
    if (!list) return out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = uint32_t(list[i].data - p);
        uint32_t n = list[i].len;
        // Compared by subtraction because off + n could wrap in 32 bits. A unit reaching past the
        // buffer ends the list, and those before it are kept.
        if (off > len || n > len - off) break;
        while (n > 1 && p[off + n - 1] == 0) --n;
        // The trimming stops at one byte, so only a unit listed with no bytes is dropped here;
        // every nal_ref therefore has a header byte to read.
        if (n == 0) continue;
        // type is the H.264 reading of the header byte whatever the codec, so H.265 code has to
        // take the type from nal_type or the decoded header.
        out.push_back({off, n, uint8_t(p[off] & 0x1f)});
    }
    mfmt_video_h264_nal_list_destroy(list);
    return out;
}

std::vector<unit_ref> interleave(const es_stream s[2]) {
    std::vector<unit_ref> out;
    size_t i[2] = {0, 0};
    while (i[0] < s[0].units.size() || i[1] < s[1].units.size()) {
        // Video is taken when audio has run out or when its start is not later. Video at 0 and 40
        // with audio at 0, 21 and 42 gives video, audio, audio, video, audio. The loop condition
        // ensures that the chosen side still has a unit.
        uint8_t ch = (i[1] >= s[1].units.size() ||
                      (i[0] < s[0].units.size() && s[0].units[i[0]].start <= s[1].units[i[1]].start))
                         ? 0
                         : 1;
        out.push_back({ch, uint32_t(i[ch]++)});
    }
    return out;
}

namespace {

// Offset of the start code in front of the NAL unit at off.
uint32_t start_code_of(const uint8_t *p, uint32_t off) {
    // Steps back over the 00 00 01, then over one more zero if the code has four bytes. With 00 00
    // 00 01 at the buffer's start, off is 4, s becomes 1 and then 0.
    uint32_t s = off >= 3 ? off - 3 : 0;
    if (s > 0 && p[s - 1] == 0) --s;
    return s;
}

// Data partitions (types 2 to 4) are not counted as slices here, so they neither cut units nor
// make a picture.
bool is_vcl(uint8_t t) { return t == 1 || t == 5; }

// What cuts a stream into access units, per codec.
struct au_rules {
    uint8_t codec;
    bool delimiter(uint8_t t) const { return codec == codec_h265 ? t == MFMT_H265_NAL_AUD : t == 9; }
    // Units that open an access unit when a picture came before them.
    bool opens(uint8_t t) const {
        // A suffix SEI is not in the list because it trails the picture it belongs to.
        if (codec == codec_h265)
            return (t >= MFMT_H265_NAL_VPS && t <= MFMT_H265_NAL_PPS) || t == MFMT_H265_NAL_SEI_PREFIX ||
                   (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
        return t == 6 || t == 7 || t == 8 || (t >= 14 && t <= 18);
    }
    bool vcl(uint8_t t) const { return codec == codec_h265 ? MFMT_H265_IS_VCL(t) : is_vcl(t); }
    bool key(uint8_t t) const { return codec == codec_h265 ? MFMT_H265_IS_IRAP(t) : t == 5; }
    bool sps(uint8_t t) const { return codec == codec_h265 ? t == MFMT_H265_NAL_SPS : t == 7; }
    // The first slice of a picture; false when its header does not say.
    bool first_slice(const uint8_t *p, uint32_t n) const {
        if (codec == codec_h265) {
            uint32_t id = 0, first = 0;
            // A header that does not decode yields false, so that slice stays in the current
            // access unit instead of opening one.
            return mfmt_video_h265_slice_pps_id(p, n, &id, &first) == 0 && first == 1;
        }
        int32_t first_mb = -1;
        return mfmt_video_h264_decode_slice(p, n, &first_mb) == 0 && first_mb == 0;
    }
    uint32_t interval_us(const uint8_t *p, uint32_t n) const {
        if (codec == codec_h265) {
            mfmt_video_h265_sps sps{};
            if (mfmt_video_h265_decode_sps(p, n, &sps) != 0 || !sps.time_scale) return 0;
            // Adding half the divisor rounds to the nearest microsecond: 1001 ticks at 30000 give
            // 2002030000 / 60000 = 33367. The 64-bit product cannot overflow with 32-bit inputs.
            const uint64_t us = (uint64_t{sps.num_units_in_tick} * 2000000 + sps.time_scale) / (2 * uint64_t{sps.time_scale});
            return us <= UINT32_MAX ? uint32_t(us) : 0;
        }
        mfmt_video_h264_sps sps{};
        return mfmt_video_h264_decode_sps(p, n, &sps) == 0 && sps.frame_interval_us > 0 ? uint32_t(sps.frame_interval_us)
                                                                                         : 0;
    }
};

// A parameter set's kind and id, which a later one of the same replaces.
uint32_t h265_param_key(const uint8_t *p, uint32_t n) {
    const uint8_t t = nal_type(codec_h265, p);
    uint32_t id = 0;
    if (t == MFMT_H265_NAL_VPS) {
        // The VPS id is the top four bits of the byte behind the two-byte NAL header, so a unit of
        // two bytes or less has none to read.
        id = n > 2 ? p[2] >> 4 : 0;
    } else if (t == MFMT_H265_NAL_SPS) {
        mfmt_video_h265_sps sps{};
        id = mfmt_video_h265_decode_sps(p, n, &sps) == 0 ? sps.sps_id : 0;
    } else {
        mfmt_video_h265_pps pps{};
        id = mfmt_video_h265_decode_pps(p, n, &pps) == 0 ? pps.pps_id : 0;
    }
    // With the type above the id, the map iterates VPS, SPS, PPS, the order in which they refer to
    // each other. SPS 2 gets 33 << 8 | 2 = 0x2102.
    return uint32_t(t) << 8 | id;
}

// An access unit before it is timed. It has no end of its own: bytes and NAL units run up to the
// next span's begin and first_nal, or to the end of the stream for the last one.
struct au_span {
    uint32_t begin;
    bool key;
    size_t first_nal; // into the stream's NAL list
};

// H.265: every IRAP unit that lacks a kind of parameter set gets the last
// ones of that kind in front (behind its delimiter), and the stream's
// bytes and units are rebuilt around them.
void h265_sets_in_front(es_stream &s, const std::vector<nal_ref> &nals, std::vector<au_span> &aus) {
    // p and the offsets in nals, aus and sets all refer to the old bytes, which must stay in place
    // until the swap at the end.
    const uint8_t *p = s.bytes.data();
    const uint32_t len = uint32_t(s.bytes.size());
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sets; // key -> (offset, length) in s.bytes
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> add(aus.size());
    bool any = false;
    for (size_t a = 0; a < aus.size(); ++a) {
        const size_t last = a + 1 < aus.size() ? aus[a + 1].first_nal : nals.size();
        // Indexed by type minus the VPS type, as VPS, SPS and PPS have consecutive type numbers.
        bool have[3] = {false, false, false};
        for (size_t k = aus[a].first_nal; k < last; ++k) {
            const uint8_t t = nal_type(codec_h265, p + nals[k].offset);
            if (t >= MFMT_H265_NAL_VPS && t <= MFMT_H265_NAL_PPS) have[t - MFMT_H265_NAL_VPS] = true;
        }
        if (aus[a].key && !(have[0] && have[1] && have[2]))
            for (const auto &[key, at] : sets)
                if (!have[(key >> 8) - MFMT_H265_NAL_VPS]) {
                    add[a].push_back(at);
                    any = true;
                }
        // A unit's own sets are recorded after the choice above, so what is inserted comes from
        // earlier units. A set with the same key replaces the older one.
        for (size_t k = aus[a].first_nal; k < last; ++k) {
            const uint8_t t = nal_type(codec_h265, p + nals[k].offset);
            if (t >= MFMT_H265_NAL_VPS && t <= MFMT_H265_NAL_PPS)
                sets[h265_param_key(p + nals[k].offset, nals[k].len)] = {nals[k].offset, nals[k].len};
        }
    }
    // With nothing to insert, the bytes and the begins are left as they are.
    if (!any) return;
    std::vector<uint8_t> out;
    out.reserve(s.bytes.size() + s.bytes.size() / 8);
    for (size_t a = 0; a < aus.size(); ++a) {
        // Both ends are read before this span's begin is overwritten; the next span still holds
        // its old offset at this point, so the loop has to run forwards.
        const uint32_t b = aus[a].begin, e = a + 1 < aus.size() ? aus[a + 1].begin : len;
        // Behind the delimiter that must open the unit.
        uint32_t at = b;
        const size_t first = aus[a].first_nal;
        // The cut point moves behind the delimiter so that it stays the first NAL unit, with the
        // inserted sets following it.
        if (!add[a].empty() && nal_type(codec_h265, p + nals[first].offset) == MFMT_H265_NAL_AUD)
            at = std::min(e, nals[first].offset + nals[first].len);
        aus[a].begin = uint32_t(out.size());
        // Copying starts at the first span's begin, so padding in front of the first start code is
        // dropped in a rebuilt stream.
        out.insert(out.end(), p + b, p + at);
        for (const auto &[off, n] : add[a]) {
            // The stored offsets point at header bytes, so each inserted set needs a start code of
            // its own.
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), p + off, p + off + n);
        }
        out.insert(out.end(), p + at, p + e);
    }
    // From here on the offsets in nals no longer match s.bytes, and pointers taken from it earlier
    // must not be used.
    s.bytes.swap(out);
}

bool split_annexb(es_stream &s, uint8_t codec, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err) {
    const au_rules rules{codec};
    const char *name = codec == codec_h265 ? "H.265" : "H.264";
    const uint8_t *p = s.bytes.data();
    uint32_t len = uint32_t(s.bytes.size());
    uint32_t lead = 0;
    while (lead < len && p[lead] == 0) ++lead;
    std::vector<nal_ref> nals;
    // The stream has to open with at least two zero bytes and a 1. Other data leaves nals empty
    // and is refused, even if a start code turns up further in.
    if (lead >= 2 && lead < len && p[lead] == 1) nals = annexb_nals(p, len);
    if (nals.empty()) {
        err = std::string("no ") + name + " NAL units found (not an Annex B stream?)";
        return false;
    }
    s.codec = codec;
    s.frame_interval_us = 0;
    std::vector<au_span> aus;
    // open says that an access unit has begun, seen_vcl that the current one has a base layer
    // slice, and pictures that the stream has one at all.
    bool open = false, seen_vcl = false, pictures = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        const nal_ref &n = nals[k];
        const uint8_t t = nal_type(codec, p + n.offset);
        bool boundary = false;
        // Units of H.265 layers above the base belong to the base picture's unit.
        const bool upper_layer = codec == codec_h265 && n.len >= 2 && (((p[n.offset] & 1) << 5) | (p[n.offset + 1] >> 3));
        if (upper_layer) boundary = false;
        else if (rules.delimiter(t)) boundary = open;
        else if (rules.opens(t)) boundary = seen_vcl;
        else if (rules.vcl(t)) boundary = seen_vcl && rules.first_slice(p + n.offset, n.len);
        // A result of 0 leaves the field open, so a later SPS with usable timing can still fill
        // it.
        if (rules.sps(t) && s.frame_interval_us == 0) s.frame_interval_us = rules.interval_us(p + n.offset, n.len);
        // The first NAL unit opens an access unit even without a boundary. H.264 types 9 7 8 5 9 1
        // make two units: 7 and 8 do not cut because no slice came before them, the second 9 does,
        // and the 1 behind it stays since seen_vcl was reset.
        if (boundary || !open) {
            aus.push_back({start_code_of(p, n.offset), false, k});
            open = true;
            seen_vcl = false;
        }
        // Set after the boundary test, which needs to know whether a slice came before this NAL
        // unit, not whether it is one.
        if (rules.vcl(t) && !upper_layer) seen_vcl = pictures = true;
        if (rules.key(t) && !upper_layer) aus.back().key = true;
    }
    if (!pictures) {
        err = "the stream holds no coded pictures";
        return false;
    }
    // Takes the first SPS that yields an exact clock. This has to happen while p and the offsets
    // in nals still match s.bytes.
    for (const nal_ref &n : nals)
        if (rules.sps(nal_type(codec, p + n.offset)) &&
            video_clock(p + n.offset, n.len, s.time_scale, s.frame_duration, codec))
            break;
    // The caller's value is used only when no SPS gave an interval; with both at 0 the units could
    // not be timed.
    if (s.frame_interval_us == 0) s.frame_interval_us = fallback_interval_us;
    if (s.frame_interval_us == 0) {
        err = "the stream carries no frame rate: give one";
        return false;
    }
    // The rebuild changes the size and the begins, so len is read again before the last unit's
    // length is worked out from it.
    if (codec == codec_h265) {
        h265_sets_in_front(s, nals, aus);
        len = uint32_t(s.bytes.size());
    }
    s.units.clear();
    for (size_t i = 0; i < aus.size(); ++i) {
        es_unit u;
        u.offset = aus[i].begin;
        // Units lie end to end, so zero bytes trimmed from a NAL unit still count towards its
        // access unit.
        u.len = (i + 1 < aus.size() ? aus[i + 1].begin : len) - u.offset;
        // Times follow the index in decoding order, not the order of presentation.
        set_frame_time(s, base_ms, i, u);
        u.key = aus[i].key;
        s.units.push_back(u);
    }
    return true;
}

} // namespace

void set_frame_time(const es_stream &s, uint64_t base_ms, uint64_t i, es_unit &u) {
    if (s.frame_duration) { // exact: no drift over long streams
        // Multiplying before dividing keeps the rounding error under 1 ms at any index. With 3003
        // / 90000, frames start at 0, 33, 66 and 100 ms, and each end equals the next start, so
        // there are no gaps.
        u.start = base_ms + i * s.frame_duration * 1000 / s.time_scale;
        u.end = base_ms + (i + 1) * s.frame_duration * 1000 / s.time_scale;
    } else {
        u.start = base_ms + i * s.frame_interval_us / 1000;
        u.end = base_ms + (i + 1) * s.frame_interval_us / 1000;
    }
}

// Reads one byte, so nal must not be empty. 0x42 is type 33 (SPS) as H.265, and 0x67 is type 7
// (SPS) as H.264.
uint8_t nal_type(uint8_t codec, const uint8_t *nal) {
    return codec == codec_h265 ? uint8_t((nal[0] >> 1) & 0x3F) : uint8_t(nal[0] & 0x1F);
}

uint8_t sniff_video(const uint8_t *p, uint32_t len) {
    // Looks at no more than the first 64 KiB, and the loop at no more than 32 units of it.
    const auto nals = annexb_nals(p, std::min<uint32_t>(len, 1u << 16));
    size_t seen = 0, like_h265 = 0;
    for (size_t i = 0; i < nals.size() && seen < 32; ++i, ++seen) {
        const uint8_t *n = p + nals[i].offset;
        mfmt_video_h265_nal_header h{};
        // The layer test matters: the H.264 slice byte 0x41 would read as type 32, a VPS, but its
        // low bit makes the layer id at least 32, so it is rejected.
        const bool h265 = mfmt_video_h265_decode_nal_header(n, nals[i].len, &h) == 0 && h.layer_id == 0 &&
                          (h.nal_unit_type <= 9 || (h.nal_unit_type >= 16 && h.nal_unit_type <= 21) ||
                           (h.nal_unit_type >= 32 && h.nal_unit_type <= 40));
        // This count decides only when no parameter set does. Of 8 units, 6 plausible headers (24
        // >= 24) make it H.265, while 5 (20) do not; with no units the answer is H.264.
        like_h265 += h265;
        if (h265) {
            // A VPS exists only in H.265 (the byte would open an H.264 unit
            // of the unspecified type 0), and an H.264 header byte never
            // reads as an H.265 SPS that decodes.
            if (h.nal_unit_type == MFMT_H265_NAL_VPS && h.temporal_id == 0) return codec_h265;
            mfmt_video_h265_sps sps{};
            if (h.nal_unit_type == MFMT_H265_NAL_SPS && mfmt_video_h265_decode_sps(n, nals[i].len, &sps) == 0)
                return codec_h265;
        }
        mfmt_video_h264_sps sps{};
        if ((n[0] & 0x1F) == 7 && mfmt_video_h264_decode_sps(n, nals[i].len, &sps) == 0) return codec_h264;
    }
    // No parameter set to tell (a stream cut after them): H.265 where
    // nearly every unit has a plausible H.265 header, whose second byte
    // an H.264 unit would have to begin its payload with by chance.
    return seen && like_h265 * 4 >= seen * 3 ? codec_h265 : codec_h264;
}

bool split_h264(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err) {
    return split_annexb(s, codec_h264, base_ms, fallback_interval_us, err);
}

bool split_h265(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err) {
    return split_annexb(s, codec_h265, base_ms, fallback_interval_us, err);
}

// Data without NAL units is sniffed as H.264, so that is the codec its error message names.
bool split_video(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err) {
    return split_annexb(s, sniff_video(s.bytes.data(), uint32_t(s.bytes.size())), base_ms, fallback_interval_us,
                        err);
}

bool video_clock(const uint8_t *sps_nal, uint32_t len, uint32_t &time_scale, uint32_t &frame_duration,
                 uint8_t codec) {
    uint64_t ticks = 0, scale = 0; // one frame lasts ticks / scale seconds
    if (codec == codec_h265) {
        mfmt_video_h265_sps p{};
        if (mfmt_video_h265_decode_sps(sps_nal, len, &p) != 0 || !p.time_scale || !p.num_units_in_tick) return false;
        ticks = p.num_units_in_tick;
        scale = p.time_scale;
    } else {
        mfmt_video_h264_sps_params p{};
        if (mfmt_video_h264_decode_sps_params(sps_nal, len, &p) != 0 || !p.time_scale || !p.num_units_in_tick)
            return false;
        // An H.264 tick lasts a field, so a frame takes two: 1 unit at a scale of 50 becomes 2 /
        // 50, or 25 frames a second.
        ticks = 2 * uint64_t(p.num_units_in_tick);
        scale = p.time_scale;
    }
    // 1001 / 30000 is 3003 whole units of 90000. 1001 / 24000 would be 3753.75, so that stream
    // keeps 24000 and 1001.
    if (ticks * 90000 % scale == 0 && ticks * 90000 / scale <= UINT32_MAX) {
        time_scale = 90000;
        frame_duration = uint32_t(ticks * 90000 / scale);
    } else if (ticks <= UINT32_MAX) {
        time_scale = uint32_t(scale);
        frame_duration = uint32_t(ticks);
    } else {
        // Only the doubled H.264 tick count can exceed 32 bits and get here; the outputs are left
        // untouched.
        return false;
    }
    return true;
}

bool picture_order::add_h265(const uint8_t *au, uint32_t len, std::string &err) {
    // Messages number the unit by the pictures counted so far, so skipped RASL pictures do not
    // advance it.
    const size_t index = pics_.size();
    auto fail = [&](const std::string &why) {
        err = "access unit " + std::to_string(index + 1) + ": " + why;
        return false;
    };
    // Sized once to the full id ranges, so ids index directly. The tables outlive the call because
    // slices may refer to sets sent with earlier units.
    if (sps5_.empty()) {
        sps5_.resize(16);
        pps5_.resize(64);
        have_sps_.assign(16, false);
        have_pps_.assign(64, false);
    }
    bool counted = false;
    for (const nal_ref &n : annexb_nals(au, len)) {
        const uint8_t *p = au + n.offset;
        mfmt_video_h265_nal_header h{};
        if (mfmt_video_h265_decode_nal_header(p, n.len, &h) != 0) return fail("a NAL unit header that does not decode");
        if (h.layer_id != 0) continue; // layers above the base are not shown by the players this serves
        const uint32_t t = h.nal_unit_type;
        if (t == MFMT_H265_NAL_SPS) {
            mfmt_video_h265_sps sp{};
            if (mfmt_video_h265_decode_sps(p, n.len, &sp) != 0) return fail("an SPS that does not decode");
            sps5_[sp.sps_id] = sp;
            have_sps_[sp.sps_id] = true;
            // Keeps the largest value of any SPS read; delay uses it as its lower bound.
            if (int32_t(sp.max_num_reorder_pics) > reorder_) reorder_ = int32_t(sp.max_num_reorder_pics);
        } else if (t == MFMT_H265_NAL_PPS) {
            mfmt_video_h265_pps pp{};
            if (mfmt_video_h265_decode_pps(p, n.len, &pp) != 0) return fail("a PPS that does not decode");
            pps5_[pp.pps_id] = pp;
            have_pps_[pp.pps_id] = true;
        } else if (t == MFMT_H265_NAL_EOS || t == MFMT_H265_NAL_EOB) {
            end_of_seq_ = true; // the next picture starts a sequence anew
        } else if (MFMT_H265_IS_VCL(t) && !counted) {
            uint32_t id = 0, first = 0;
            // The PPS id is read on its own first, because the rest of the slice header can be
            // parsed only with that PPS and its SPS.
            if (mfmt_video_h265_slice_pps_id(p, n.len, &id, &first) != 0)
                return fail("a slice segment header that does not decode");
            if (!have_pps_[id] || !have_sps_[pps5_[id].sps_id])
                return fail("a slice whose parameter sets came before the stream's start");
            const mfmt_video_h265_sps &sp = sps5_[pps5_[id].sps_id];
            mfmt_video_h265_slice_header sh{};
            if (!first || mfmt_video_h265_decode_slice_header(p, n.len, &sp, &pps5_[id], &sh) != 0)
                return fail("a slice segment header that does not decode");
            if (sp.field_seq_flag) return fail("field pictures, whose pairs this recorder does not keep apart");
            // The context returns to its initial state at the next picture, not when the end of
            // sequence is met, so the unit that carries it still belongs to the old sequence.
            if (end_of_seq_) ctx5_ = {};
            end_of_seq_ = false;
            int32_t poc = 0;
            if (mfmt_video_h265_decode_poc(&ctx5_, &sp, &sh, &poc) != 0)
                return fail(ctx5_.started ? "a picture order count out of range"
                                          : "the stream does not start with an IRAP picture");
            // Raised before the picture is stored, so the IRAP picture opens the new period
            // itself. A CRA picture in mid-sequence goes on with the old counts and keeps the
            // period.
            if (MFMT_H265_IS_IRAP(t) && ctx5_.no_rasl_output) ++period_;
            skipped_ = (t == MFMT_H265_NAL_RASL_N || t == MFMT_H265_NAL_RASL_R) && ctx5_.no_rasl_output;
            if (!skipped_) pics_.push_back({period_, poc});
            counted = true; // the first slice tells the picture's order; an end of sequence may follow
        }
    }
    // fail runs only when no slice was read; a skipped RASL picture still counts as success.
    return counted || fail("no coded slice");
}

bool picture_order::add(const uint8_t *au, uint32_t len, std::string &err) {
    // Cleared on each call, since only the H.265 path sets it.
    skipped_ = false;
    if (codec_ == codec_h265) return add_h265(au, len, err);
    const size_t index = pics_.size();
    auto fail = [&](const std::string &why) {
        err = "access unit " + std::to_string(index + 1) + ": " + why;
        return false;
    };
    if (sps_.empty()) {
        sps_.resize(32);
        pps_.resize(256);
        have_sps_.assign(32, false);
        have_pps_.assign(256, false);
    }
    for (const nal_ref &n : annexb_nals(au, len)) {
        const uint8_t *p = au + n.offset;
        if (n.type == 7) {
            mfmt_video_h264_sps_params sp{};
            if (mfmt_video_h264_decode_sps_params(p, n.len, &sp) != 0) return fail("an SPS that does not decode");
            sps_[sp.sps_id] = sp;
            have_sps_[sp.sps_id] = true;
            if (sp.max_num_reorder_frames > reorder_) reorder_ = sp.max_num_reorder_frames;
        } else if (n.type == 8) {
            mfmt_video_h264_pps pp{};
            if (mfmt_video_h264_decode_pps(p, n.len, &pp) != 0) return fail("a PPS that does not decode");
            pps_[pp.pps_id] = pp;
            have_pps_[pp.pps_id] = true;
        } else if (is_vcl(n.type)) {
            uint32_t id = 0;
            if (mfmt_video_h264_slice_pps_id(p, n.len, &id) != 0) return fail("a slice header that does not decode");
            // Checked before the tables are used, as an entry that was never filled holds only
            // zeros.
            if (!have_pps_[id] || !have_sps_[pps_[id].sps_id])
                return fail("a slice whose parameter sets came before the stream's start");
            const mfmt_video_h264_sps_params &sp = sps_[pps_[id].sps_id];
            mfmt_video_h264_slice_header sh{};
            if (mfmt_video_h264_decode_slice_header(p, n.len, &sp, &pps_[id], &sh) != 0)
                return fail("a slice header that does not decode");
            if (sh.field_pic_flag) return fail("field pictures, whose pairs this recorder does not keep apart");
            int32_t poc = 0;
            if (mfmt_video_h264_decode_poc(&ctx_, &sp, &sh, &poc) != 0)
                return fail(ctx_.started ? "a picture order count out of range"
                                         : "the stream does not start with an IDR picture");
            // Reads the flag left by the previous picture, so it has to come before the next line
            // overwrites it.
            if (sh.nal_unit_type == 5 || reset_next_) ++period_;
            // A memory management reset counts anew for the pictures after it: this one keeps its
            // period and the next one opens another.
            reset_next_ = sh.mmco5 != 0;
            pics_.push_back({period_, poc});
            return true; // the first slice tells the picture's order
        }
    }
    return fail("no coded slice");
}

std::vector<uint32_t> picture_order::slots() const {
    std::vector<uint32_t> out(pics_.size());
    // Each turn handles one run of pictures of the same period, from a up to b, since counts of
    // different periods cannot be compared.
    for (size_t a = 0; a < pics_.size();) {
        size_t b = a;
        while (b < pics_.size() && pics_[b].period == pics_[a].period) ++b;
        std::vector<uint32_t> idx;
        for (size_t k = a; k < b; ++k) idx.push_back(uint32_t(k));
        // Equal counts keep their decoding order because the sort is stable.
        std::stable_sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) { return pics_[x].poc < pics_[y].poc; });
        // Counts 0 6 2 4 sort to the indexes 0 2 3 1, so the slots are 0 3 1 2. Adding a keeps
        // each period within its own range.
        for (size_t r = 0; r < idx.size(); ++r) out[idx[r]] = uint32_t(a + r);
        a = b;
    }
    return out;
}

uint32_t picture_order::delay() const {
    const std::vector<uint32_t> sl = slots();
    // The announced reordering is the floor; the loop raises it where a unit is decoded later than
    // its slot. Slots 0 3 1 2 need 1, as units 2 and 3 each come one slot late.
    uint32_t d = reorder_ > 0 ? uint32_t(reorder_) : 0;
    for (size_t k = 0; k < sl.size(); ++k)
        if (k > sl[k]) d = std::max(d, uint32_t(k - sl[k]));
    return d;
}

bool split_adts(es_stream &s, uint64_t base_ms, std::string &err) {
    uint64_t samples = 0;
    // At 0 the first frame sets the rate, so one left from an earlier split cannot cause a
    // mismatch.
    s.sample_rate = 0;
    return split_adts_part(s, base_ms, samples, false, err);
}

bool split_adts_part(es_stream &s, uint64_t base_ms, uint64_t &samples, bool more, std::string &err) {
    const uint8_t *p = s.bytes.data();
    const uint32_t len = uint32_t(s.bytes.size());
    s.units.clear();
    uint32_t pos = 0;
    while (pos < len) {
        // A frame the part cuts short is the next part's first.
        if (more && len - pos < 9) break;
        // A header that the decoder finds anywhere but at pos is refused, so frames have to follow
        // each other without gaps.
        mfmt_audio_aac_adts_header h{};
        if (len - pos < 7 || mfmt_audio_aac_adts_header_decode(p + pos, len - pos, &h) != 0 ||
            h.header != p + pos) {
            err = "no ADTS frame at offset " + std::to_string(pos);
            return false;
        }
        // A protected frame carries a two-byte CRC behind its seven-byte header.
        const uint32_t hsize = h.protection_absent ? 7 : 9;
        if (h.sampling_frequency_index > 11 || h.sample_rate == 0) {
            err = "ADTS frame at offset " + std::to_string(pos) + " has no standard sampling rate";
            return false;
        }
        if (s.sample_rate == 0) s.sample_rate = h.sample_rate;
        if (h.sample_rate != s.sample_rate) {
            err = "sampling rate changes at offset " + std::to_string(pos);
            return false;
        }
        // Has to precede the next check, which refuses the same cut frame when no part follows. A
        // length that leaves no payload falls through to the error either way.
        if (more && h.frame_length > hsize && h.frame_length > len - pos) break;
        if (h.frame_length <= hsize || h.frame_length > len - pos) {
            err = "truncated or malformed ADTS frame at offset " + std::to_string(pos);
            return false;
        }
        es_unit u;
        u.offset = pos;
        u.len = h.frame_length;
        // Both times come from the running total, so rounding does not add up: at 48000 Hz the
        // frames span 0 to 21, 21 to 42 and 42 to 64 ms.
        u.start = base_ms + samples * 1000 / s.sample_rate;
        samples += 1024u * (h.raw_data_blocks ? h.raw_data_blocks : 1u);
        u.end = base_ms + samples * 1000 / s.sample_rate;
        u.key = true;
        s.units.push_back(u);
        pos += h.frame_length;
    }
    // With more to come, a part shorter than one frame is no error: it gives no units and leaves
    // samples unchanged.
    if (s.units.empty() && !more) {
        err = "no ADTS frames found";
        return false;
    }
    return true;
}

} // namespace orvex_rec
