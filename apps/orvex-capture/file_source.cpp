// The demo's streams, or H.264 or H.265 and AAC files: whole files cut by
// es_split, each unit due at its own time (scaled by the speed) after the
// start, and stamped by the camera's clock with both clocks as they were
// when it was due (the file's pace, not the bus's).
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "busapp.h"
#include "cap_source.h"
#include "clock_read.h"
#include "es_split.h"

namespace capture {

namespace {

using orvex_rec::mono_us;

class file_source final : public source {
public:
    file_source(uint64_t base, double speed) : base_(base), speed_(speed), t0_(mono_us()), clock_(speed) {
        for (uint32_t &id : ids_) id = clock_.add_stream({1, 1000, 0});
    }
    orvex_rec::es_stream s[2];

    void take(uint64_t now_us, std::deque<frame> &out) override {
        // In time order across the streams, video first on a tie.
        for (;;) {
            int pick = -1;
            for (int c = 0; c < 2; ++c) {
                if (next_[c] >= s[c].units.size() || due(s[c].units[next_[c]]) > now_us) continue;
                if (pick < 0 || s[c].units[next_[c]].start < s[pick].units[next_[pick]].start) pick = c;
            }
            if (pick < 0) return;
            const orvex_rec::es_unit &u = s[pick].units[next_[pick]++];
            frame f;
            f.stream = uint32_t(pick);
            f.codec = pick == 1 ? BUSAPP_CODEC_AAC
                      : s[0].codec == orvex_rec::codec_h265 ? BUSAPP_CODEC_H265
                                                            : BUSAPP_CODEC_H264;
            f.bytes.assign(s[pick].bytes.begin() + u.offset, s[pick].bytes.begin() + u.offset + u.len);
            stamp(uint32_t(pick), u, f);
            f.key = u.key;
            out.push_back(std::move(f));
        }
    }
    uint64_t next_due_us() const override {
        uint64_t d = UINT64_MAX;
        for (int c = 0; c < 2; ++c)
            if (next_[c] < s[c].units.size()) d = std::min(d, due(s[c].units[next_[c]]));
        return d;
    }
    void wait(uint32_t) override {}
    bool ended() const override { return next_[0] >= s[0].units.size() && next_[1] >= s[1].units.size(); }
    std::string failure() const override { return {}; }
    orvex_rec::clock_counts clock_counts() const override { return clock_.counts(); }

private:
    // The first frame takes base (the wall clock at the start unless given).
    void stamp(uint32_t stream, const orvex_rec::es_unit &u, frame &f) {
        orvex_rec::clock_reading r = orvex_rec::read_clocks();
        const uint64_t at = due(u);
        if (at < r.mono_us) {
            r.wall_ms -= std::min<uint64_t>(r.wall_ms, (r.mono_us - at) / 1000);
            r.mono_us = at;
        }
        if (!biased_) {
            biased_ = true;
            bias_ms_ = static_cast<int64_t>(base_) - static_cast<int64_t>(r.wall_ms);
        }
        r.wall_ms = static_cast<uint64_t>(static_cast<int64_t>(r.wall_ms) + bias_ms_);
        const orvex_rec::clock_stamp cs = clock_.stamp(ids_[stream], static_cast<int64_t>(u.start - base_),
                                                       static_cast<int64_t>(u.end - u.start), r);
        const std::string note = orvex_rec::clock_note(stream ? "audio" : "video", cs, clock_);
        if (!note.empty()) std::fprintf(stderr, "orvex-capture: %s\n", note.c_str());
        f.start = cs.start_ms;
        f.end = cs.end_ms;
        f.clock_step = cs.step;
    }

    uint64_t due(const orvex_rec::es_unit &u) const {
        return speed_ == 0 ? t0_ : t0_ + static_cast<uint64_t>(static_cast<double>(u.start - base_) * 1000.0 / speed_);
    }
    uint64_t base_;
    double speed_;
    uint64_t t0_;
    size_t next_[2] = {0, 0};
    orvex_rec::stream_clock clock_;
    uint32_t ids_[2] = {0, 0};
    bool biased_ = false;
    int64_t bias_ms_ = 0; // the store's time minus the wall clock's
};

} // namespace

std::unique_ptr<source> open_files(const std::string &video, const std::string &audio, uint64_t base_ms, double speed,
                                   std::string &err, int &code) {
    auto src = std::make_unique<file_source>(base_ms, speed);
    code = 3;
    if (!orvex_rec::read_file(video, src->s[0].bytes, err) || !orvex_rec::read_file(audio, src->s[1].bytes, err))
        return nullptr;
    code = 1;
    // H.264 or H.265, told by the stream's content.
    if (!orvex_rec::split_video(src->s[0], base_ms, 40000, err) || !orvex_rec::split_adts(src->s[1], base_ms, err))
        return nullptr;
    return src;
}

} // namespace capture
