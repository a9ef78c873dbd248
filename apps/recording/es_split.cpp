#include "es_split.h"

#include <algorithm>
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
    if (size < 0 || size > std::streamoff(UINT32_MAX)) {
        err = path + ": not a readable file of less than 4 GiB";
        return false;
    }
    f.seekg(0);
    out.resize(size_t(size));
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
    if (!list) return out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = uint32_t(list[i].data - p);
        uint32_t n = list[i].len;
        if (off > len || n > len - off) break;
        while (n > 1 && p[off + n - 1] == 0) --n;
        if (n == 0) continue;
        out.push_back({off, n, uint8_t(p[off] & 0x1f)});
    }
    mfmt_video_h264_nal_list_destroy(list);
    return out;
}

std::vector<unit_ref> interleave(const es_stream s[2]) {
    std::vector<unit_ref> out;
    size_t i[2] = {0, 0};
    while (i[0] < s[0].units.size() || i[1] < s[1].units.size()) {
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
    uint32_t s = off >= 3 ? off - 3 : 0;
    if (s > 0 && p[s - 1] == 0) --s;
    return s;
}

bool is_vcl(uint8_t t) { return t == 1 || t == 5; }

} // namespace

bool split_h264(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err) {
    const uint8_t *p = s.bytes.data();
    const uint32_t len = uint32_t(s.bytes.size());
    uint32_t lead = 0;
    while (lead < len && p[lead] == 0) ++lead;
    std::vector<nal_ref> nals;
    if (lead >= 2 && lead < len && p[lead] == 1) nals = annexb_nals(p, len);
    if (nals.empty()) {
        err = "no H.264 NAL units found (not an Annex B stream?)";
        return false;
    }
    s.frame_interval_us = 0;
    struct au {
        uint32_t begin;
        bool key;
    };
    std::vector<au> aus;
    bool open = false, seen_vcl = false, pictures = false;
    for (const nal_ref &n : nals) {
        bool boundary = false;
        if (n.type == 9) {
            boundary = open;
        } else if (n.type == 6 || n.type == 7 || n.type == 8 || (n.type >= 14 && n.type <= 18)) {
            boundary = seen_vcl;
        } else if (is_vcl(n.type)) {
            int32_t first_mb = -1;
            if (mfmt_video_h264_decode_slice(p + n.offset, n.len, &first_mb) != 0) first_mb = -1;
            boundary = seen_vcl && first_mb == 0;
        }
        if (n.type == 7 && s.frame_interval_us == 0) {
            mfmt_video_h264_sps sps{};
            if (mfmt_video_h264_decode_sps(p + n.offset, n.len, &sps) == 0 && sps.frame_interval_us > 0)
                s.frame_interval_us = uint32_t(sps.frame_interval_us);
        }
        if (boundary || !open) {
            aus.push_back({start_code_of(p, n.offset), false});
            open = true;
            seen_vcl = false;
        }
        if (is_vcl(n.type)) seen_vcl = pictures = true;
        if (n.type == 5) aus.back().key = true;
    }
    if (!pictures) {
        err = "the stream holds no coded pictures";
        return false;
    }
    for (const nal_ref &n : nals)
        if (n.type == 7 && video_clock(p + n.offset, n.len, s.time_scale, s.frame_duration)) break;
    if (s.frame_interval_us == 0) s.frame_interval_us = fallback_interval_us;
    if (s.frame_interval_us == 0) {
        err = "the stream carries no frame rate: give one";
        return false;
    }
    s.units.clear();
    for (size_t i = 0; i < aus.size(); ++i) {
        es_unit u;
        u.offset = aus[i].begin;
        u.len = (i + 1 < aus.size() ? aus[i + 1].begin : len) - u.offset;
        if (s.frame_duration) { // exact: no drift over long streams
            u.start = base_ms + uint64_t(i) * s.frame_duration * 1000 / s.time_scale;
            u.end = base_ms + uint64_t(i + 1) * s.frame_duration * 1000 / s.time_scale;
        } else {
            u.start = base_ms + uint64_t(i) * s.frame_interval_us / 1000;
            u.end = base_ms + uint64_t(i + 1) * s.frame_interval_us / 1000;
        }
        u.key = aus[i].key;
        s.units.push_back(u);
    }
    return true;
}

bool video_clock(const uint8_t *sps_nal, uint32_t len, uint32_t &time_scale, uint32_t &frame_duration) {
    mfmt_video_h264_sps_params p{};
    if (mfmt_video_h264_decode_sps_params(sps_nal, len, &p) != 0 || !p.time_scale || !p.num_units_in_tick)
        return false;
    const uint64_t ticks = 2 * uint64_t(p.num_units_in_tick); // one frame
    if (ticks * 90000 % p.time_scale == 0 && ticks * 90000 / p.time_scale <= UINT32_MAX) {
        time_scale = 90000;
        frame_duration = uint32_t(ticks * 90000 / p.time_scale);
    } else if (ticks <= UINT32_MAX) {
        time_scale = p.time_scale;
        frame_duration = uint32_t(ticks);
    } else {
        return false;
    }
    return true;
}

bool h264_order::add(const uint8_t *au, uint32_t len, std::string &err) {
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
            if (sh.nal_unit_type == 5 || reset_next_) ++period_;
            reset_next_ = sh.mmco5 != 0;
            pics_.push_back({period_, poc});
            return true; // the first slice tells the picture's order
        }
    }
    return fail("no coded slice");
}

std::vector<uint32_t> h264_order::slots() const {
    std::vector<uint32_t> out(pics_.size());
    for (size_t a = 0; a < pics_.size();) {
        size_t b = a;
        while (b < pics_.size() && pics_[b].period == pics_[a].period) ++b;
        std::vector<uint32_t> idx;
        for (size_t k = a; k < b; ++k) idx.push_back(uint32_t(k));
        std::stable_sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) { return pics_[x].poc < pics_[y].poc; });
        for (size_t r = 0; r < idx.size(); ++r) out[idx[r]] = uint32_t(a + r);
        a = b;
    }
    return out;
}

uint32_t h264_order::delay() const {
    const std::vector<uint32_t> sl = slots();
    uint32_t d = reorder_ > 0 ? uint32_t(reorder_) : 0;
    for (size_t k = 0; k < sl.size(); ++k)
        if (k > sl[k]) d = std::max(d, uint32_t(k - sl[k]));
    return d;
}

bool split_adts(es_stream &s, uint64_t base_ms, std::string &err) {
    const uint8_t *p = s.bytes.data();
    const uint32_t len = uint32_t(s.bytes.size());
    s.units.clear();
    s.sample_rate = 0;
    uint64_t samples = 0;
    uint32_t pos = 0;
    while (pos < len) {
        mfmt_audio_aac_adts_header h{};
        if (len - pos < 7 || mfmt_audio_aac_adts_header_decode(p + pos, len - pos, &h) != 0 ||
            h.header != p + pos) {
            err = "no ADTS frame at offset " + std::to_string(pos);
            return false;
        }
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
        if (h.frame_length <= hsize || h.frame_length > len - pos) {
            err = "truncated or malformed ADTS frame at offset " + std::to_string(pos);
            return false;
        }
        es_unit u;
        u.offset = pos;
        u.len = h.frame_length;
        u.start = base_ms + samples * 1000 / s.sample_rate;
        samples += 1024u * (h.raw_data_blocks ? h.raw_data_blocks : 1u);
        u.end = base_ms + samples * 1000 / s.sample_rate;
        u.key = true;
        s.units.push_back(u);
        pos += h.frame_length;
    }
    if (s.units.empty()) {
        err = "no ADTS frames found";
        return false;
    }
    return true;
}

} // namespace orvex_rec
