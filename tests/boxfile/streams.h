// Elementary streams from the encoders, cut into the samples the writer
// takes: access units in length-prefixed form, raw AAC frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "boxfile.h"
#include "mp4_bytes.h"

namespace boxtest {

struct sample_in {
    bytes data; // as handed to the writer
    bool key = false;
};

struct video_stream {
    bool hevc = false;
    bytes vps, sps, pps; // the first of each
    std::vector<sample_in> units;
};

struct audio_stream {
    bytes asc;
    uint32_t rate = 0, channels = 0;
    std::vector<sample_in> frames;
};

// Splits Annex B into NAL units (start codes 00 00 01, 00 00 00 01).
inline std::vector<bytes> annexb_nals(const bytes &s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end; // trailing zeros belong to the next start code
        if (end > starts[k]) out.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return out;
}

// Groups NAL units into access units: a new one starts at a non-VCL unit
// after a picture, or at the first slice of a picture.
inline video_stream load_video(const std::string &path, bool hevc) {
    video_stream v;
    v.hevc = hevc;
    bytes au;
    bool have_vcl = false, key = false;
    auto flush = [&] {
        if (!au.empty() && have_vcl) v.units.push_back({au, key});
        au.clear();
        have_vcl = key = false;
    };
    for (const bytes &n : annexb_nals(read_file(path))) {
        int type = hevc ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
        bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
        bool first_slice = vcl && (hevc ? n.size() > 2 && (n[2] & 0x80) : n.size() > 1 && (n[1] & 0x80));
        if (have_vcl && (!vcl || first_slice)) flush();
        if (hevc) {
            if (type == 32 && v.vps.empty()) v.vps = n;
            if (type == 33 && v.sps.empty()) v.sps = n;
            if (type == 34 && v.pps.empty()) v.pps = n;
            if (type >= 16 && type <= 23) key = true;
        } else {
            if (type == 7 && v.sps.empty()) v.sps = n;
            if (type == 8 && v.pps.empty()) v.pps = n;
            if (type == 5) key = true;
        }
        have_vcl = have_vcl || vcl;
        uint32_t len = static_cast<uint32_t>(n.size());
        au.insert(au.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        au.insert(au.end(), n.begin(), n.end());
    }
    flush();
    return v;
}

inline audio_stream load_adts(const std::string &path) {
    static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000, 7350};
    audio_stream a;
    bytes s = read_file(path);
    size_t at = 0;
    while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
        bool crc = !(s[at + 1] & 1);
        uint32_t profile = s[at + 2] >> 6, idx = (s[at + 2] >> 2) & 15;
        uint32_t ch = ((s[at + 2] & 1) << 2) | (s[at + 3] >> 6);
        size_t len = ((s[at + 3] & 3u) << 11) | (uint32_t{s[at + 4]} << 3) | (s[at + 5] >> 5);
        size_t head = crc ? 9 : 7;
        if (len <= head || at + len > s.size()) break;
        if (a.asc.empty()) {
            uint32_t aot = profile + 1;
            a.asc = {static_cast<uint8_t>((aot << 3) | (idx >> 1)), static_cast<uint8_t>(((idx & 1) << 7) | (ch << 3))};
            a.rate = idx < 13 ? rates[idx] : 0;
            a.channels = ch;
        }
        a.frames.push_back({bytes(s.begin() + at + head, s.begin() + at + len), true});
        at += len;
    }
    return a;
}

// A track of file for the stream, announced with its first parameter sets
// (the writer keeps copies and only reads them); null when refused.
inline mp4_track *create_video_track(mp4_file *file, const video_stream &v) {
    auto node = [](auto &n, const bytes &b) {
        n = {&n, &n, 0, 0, static_cast<uint32_t>(b.size()), const_cast<uint8_t *>(b.data())};
    };
    if (v.hevc) {
        mp4_h265_data vps, sps, pps;
        node(vps, v.vps);
        node(sps, v.sps);
        node(pps, v.pps);
        mp4_h265_config cfg{{1, &vps}, {1, &sps}, {1, &pps}};
        return mp4_file_create_track2(file, nullptr, &cfg, nullptr, "h265", 4);
    }
    mp4_h264_data sps, pps;
    node(sps, v.sps);
    node(pps, v.pps);
    mp4_h264_config cfg{{1, &sps}, {1, &pps}};
    return mp4_file_create_track(file, &cfg, nullptr, "h264", 4);
}

// The same with exact times in the default time scales.
inline mp4_track *create_video_track3(mp4_file *file, const video_stream &v) {
    mp4_h264_data sps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(v.sps.size()), const_cast<uint8_t *>(v.sps.data())};
    mp4_h264_data pps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(v.pps.size()), const_cast<uint8_t *>(v.pps.data())};
    mp4_h264_config cfg{{1, &sps}, {1, &pps}};
    return mp4_file_create_track3(file, &cfg, nullptr, nullptr, "h264", 4, 0);
}

inline mp4_track *create_audio_track3(mp4_file *file, const audio_stream &a) {
    mp4_aac_data ad{&ad, &ad, 0, 0, 0, static_cast<uint32_t>(a.asc.size()), const_cast<uint8_t *>(a.asc.data())};
    mp4_aac_config cfg{1, &ad};
    return mp4_file_create_track3(file, nullptr, nullptr, &cfg, "aac", 3, 0);
}

inline mp4_track *create_audio_track(mp4_file *file, const audio_stream &a) {
    mp4_aac_data ad{&ad, &ad, 0, 0, 0, static_cast<uint32_t>(a.asc.size()), const_cast<uint8_t *>(a.asc.data())};
    mp4_aac_config cfg{1, &ad};
    return mp4_file_create_track(file, nullptr, &cfg, "aac", 3);
}

// Output of a shell command (stdout and stderr).
inline std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace boxtest
