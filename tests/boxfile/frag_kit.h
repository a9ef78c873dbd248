// Fragmented recordings for the tests: the samples of a track with exact
// times, written through mp4_frag_* into a file or memory, with what was
// written kept for the comparisons.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boxfile.h"
#include "streams.h"

namespace boxtest {

struct timed_sample {
    bytes data;
    bool key = false;
    uint64_t dts = 0;
    int32_t cto = 0;
    uint32_t duration = 0;
};

struct frag_track_in {
    std::string kind; // "h264", "h265", "aac"
    bytes vps, sps, pps, asc;
    uint32_t time_scale = 0;
    std::vector<timed_sample> samples;
};

// Every sample of a file's track of that kind, with its exact times.
inline std::vector<timed_sample> read_timed(const std::string &path, const char *kind, uint32_t *scale = nullptr) {
    std::vector<timed_sample> out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return out;
    mp4_track *t = mp4_file_open_track(f, kind, static_cast<uint32_t>(std::strlen(kind)));
    for (uint32_t n = 1; t; ++n) {
        mp4_sample_info info{};
        if (mp4_track_sample_query(t, 0, n, &info) != 0) break;
        timed_sample s;
        s.data.resize(info.size);
        mp4_sample_timing tm{};
        if (mp4_track_sample_read(t, n, info.size, s.data.data(), &info) != 0 ||
            mp4_track_sample_timing(t, n, &tm) != 0)
            break;
        s.key = info.is_sync != 0;
        s.dts = tm.decode_time;
        s.cto = static_cast<int32_t>(tm.composition_offset);
        s.duration = tm.duration;
        if (scale) *scale = tm.time_scale;
        out.push_back(std::move(s));
        if (info.is_last) break;
    }
    mp4_file_destroy(f);
    return out;
}

// A video stream of make_streams.sh at a constant rate (no reordering).
inline frag_track_in video_track_in(const std::string &path, bool hevc, uint32_t frame, uint32_t scale) {
    video_stream v = load_video(path, hevc);
    frag_track_in t;
    t.kind = hevc ? "h265" : "h264";
    t.vps = v.vps;
    t.sps = v.sps;
    t.pps = v.pps;
    t.time_scale = scale;
    uint64_t dts = 0;
    for (sample_in &u : v.units) {
        t.samples.push_back({std::move(u.data), u.key, dts, 0, frame});
        dts += frame;
    }
    return t;
}

inline frag_track_in audio_track_in(const std::string &path) {
    audio_stream a = load_adts(path);
    frag_track_in t;
    t.kind = "aac";
    t.asc = a.asc;
    t.time_scale = a.rate;
    uint64_t dts = 0;
    for (sample_in &f : a.frames) {
        t.samples.push_back({std::move(f.data), true, dts, 0, 1024});
        dts += 1024;
    }
    return t;
}

// Adds the track to the writer; its number, or the negative code.
inline int32_t frag_add_track(mp4_frag *w, const frag_track_in &t) {
    auto node = [](auto &n, const bytes &b) {
        n = {&n, &n, 0, 0, static_cast<uint32_t>(b.size()), const_cast<uint8_t *>(b.data())};
    };
    if (t.kind == "aac") {
        mp4_aac_data ad{&ad, &ad, 0, 0, 0, static_cast<uint32_t>(t.asc.size()), const_cast<uint8_t *>(t.asc.data())};
        mp4_aac_config cfg{1, &ad};
        return mp4_frag_create_track(w, nullptr, nullptr, &cfg, "aac", 3, t.time_scale);
    }
    if (t.kind == "h265") {
        mp4_h265_data vps, sps, pps;
        node(vps, t.vps);
        node(sps, t.sps);
        node(pps, t.pps);
        mp4_h265_config cfg{{1, &vps}, {1, &sps}, {1, &pps}};
        return mp4_frag_create_track(w, nullptr, &cfg, nullptr, "h265", 4, t.time_scale);
    }
    mp4_h264_data sps, pps;
    node(sps, t.sps);
    node(pps, t.pps);
    mp4_h264_config cfg{{1, &sps}, {1, &pps}};
    return mp4_frag_create_track(w, &cfg, nullptr, nullptr, "h264", 4, t.time_scale);
}

// One sample handed to the writer, in the order of the interleave.
struct sent {
    size_t track;
    size_t index;
};

// The samples of all tracks interleaved by decoding time (seconds).
inline std::vector<sent> interleave(const std::vector<frag_track_in> &tracks) {
    std::vector<sent> order;
    std::vector<size_t> next(tracks.size(), 0);
    for (;;) {
        int best = -1;
        for (size_t k = 0; k < tracks.size(); ++k) {
            if (next[k] >= tracks[k].samples.size()) continue;
            auto at = [&](size_t j) {
                return static_cast<long double>(tracks[j].samples[next[j]].dts) / tracks[j].time_scale;
            };
            if (best < 0 || at(k) < at(static_cast<size_t>(best))) best = static_cast<int>(k);
        }
        if (best < 0) break;
        order.push_back({static_cast<size_t>(best), next[static_cast<size_t>(best)]++});
    }
    return order;
}

// Writes the tracks interleaved; after each call, observe(w, i) may look
// at the writer (i: the sample just written, in order). 0 or the first
// failure.
template <typename Observe>
int32_t frag_write(mp4_frag *w, const std::vector<frag_track_in> &tracks, Observe &&observe) {
    std::vector<int32_t> ids;
    for (const frag_track_in &t : tracks) {
        int32_t id = frag_add_track(w, t);
        if (id < 0) return id;
        ids.push_back(id);
    }
    const std::vector<sent> order = interleave(tracks);
    for (size_t i = 0; i < order.size(); ++i) {
        const timed_sample &s = tracks[order[i].track].samples[order[i].index];
        mp4_sample_time st{static_cast<uint32_t>(s.data.size()), const_cast<uint8_t *>(s.data.data()), s.key ? 1 : 0,
                           s.dts, s.cto, s.duration};
        if (int32_t ret = mp4_frag_write_sample(w, ids[order[i].track], &st); ret != 0) return ret;
        observe(w, i);
    }
    return 0;
}

inline int32_t frag_write(mp4_frag *w, const std::vector<frag_track_in> &tracks) {
    return frag_write(w, tracks, [](mp4_frag *, size_t) {});
}

// Every segment of a memory writer, in order.
inline std::vector<std::pair<mp4_frag_segment, bytes>> take_segments(mp4_frag *w) {
    std::vector<std::pair<mp4_frag_segment, bytes>> out;
    for (;;) {
        mp4_frag_segment seg{};
        int32_t r = mp4_frag_next_segment(w, &seg, nullptr, 0);
        if (r == 1) break;
        if (r != MP4_ERR_SMALL) break;
        bytes b(seg.len);
        if (mp4_frag_next_segment(w, &seg, b.data(), static_cast<uint32_t>(b.size())) != 0) break;
        out.push_back({seg, std::move(b)});
    }
    return out;
}

} // namespace boxtest
