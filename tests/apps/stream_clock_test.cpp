// A camera's store times over scripted timelines: wraps, wall-clock steps,
// camera clock restarts, drift and late frames. Video at 90 kHz (25 fps),
// audio at 48 kHz (1024 samples a frame), both arriving with a little
// jitter; the wall clock, the monotonic clock and the stamps are scripted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stream_clock.h"

namespace {

using namespace orvex_rec;

constexpr int64_t k_hour_ms = 3600000;
constexpr uint64_t k_wall0_ms = 1799000000000ull;
constexpr uint64_t k_mono0_us = 5000000000ull;

struct wall_step {
    double at_s;
    int64_t by_ms;
};

struct timeline {
    const char *name;
    double seconds = 60;
    double rate = 1;       // pacing given to the clock (0: not paced)
    uint8_t bits = 32;     // video time stamps
    int64_t video_ts0 = 0; // raw start values
    int64_t audio_ts0 = 0;
    uint32_t audio_den = 48000; // audio time stamps
    uint8_t audio_bits = 32;
    double stream_speed = 1; // the camera's clock against ours (drift)
    std::vector<wall_step> steps;
    double restart_at_s = -1; // the camera's clock starts again from restart_to_s
    int64_t restart_to_s = 0;
    double stall_from_s = -1, stall_to_s = -1; // nothing arrives in between, then all at once
    // What must come out.
    uint32_t want_steps = 0, want_jumps = 0, want_wraps = 0;
    uint32_t min_reanchors = 0;
    int64_t want_gap_ms = 0; // the gaps in each stream, summed
    int64_t gap_tol_ms = 2;
    int64_t want_ahead_ms = 0; // at the end: the store's time minus the wall clock's
    int64_t ahead_tol_ms = 60;
    double av_tol_ms = 3;
};

struct frame_out {
    double at_s;
    uint64_t start, end;
    bool step;
};

struct run_out {
    std::vector<frame_out> f[2];
    clock_counts counts;
    int64_t ahead_ms = 0; // of the last video frame against the wall clock at its making
};

int64_t wall_offset(const timeline &t, double at) {
    int64_t o = 0;
    for (const wall_step &s : t.steps)
        if (at >= s.at_s) o += s.by_ms;
    return o;
}

run_out run(const timeline &t) {
    stream_clock clk(t.rate);
    const uint32_t v = clk.add_stream({1, 90000, t.bits});
    const uint32_t a = clk.add_stream({1, t.audio_den, t.audio_bits});
    run_out out;
    // Frames in the order they are made: video every 40 ms, audio every 1024 samples.
    uint64_t vi = 0, ai = 0;
    double last_v_at = 0;
    for (;;) {
        // Made every 40 ms and 1024 samples of the camera's clock, which
        // runs stream_speed times as fast as ours.
        const double tv = vi * 0.04, ta = ai * 1024.0 / 48000;
        const bool video = tv <= ta;
        double cam = video ? tv : ta;
        const double at = cam / t.stream_speed;
        if (at >= t.seconds) break;
        int64_t base_v = t.video_ts0, base_a = t.audio_ts0;
        if (t.restart_at_s >= 0 && at >= t.restart_at_s) {
            cam -= t.restart_at_s * t.stream_speed;
            base_v = t.restart_to_s * 90000;
            base_a = t.restart_to_s * t.audio_den;
        }
        const int64_t ts = video ? base_v + std::llround(cam * 90000) : base_a + std::llround(cam * t.audio_den);
        const uint64_t n = vi + ai;
        double arrive = at + 0.002 * double((n * 37) % 11); // 0 to 20 ms late
        if (t.stall_from_s >= 0 && at >= t.stall_from_s && at < t.stall_to_s) arrive = t.stall_to_s + (at - t.stall_from_s) / 1000;
        clock_reading r;
        r.mono_us = k_mono0_us + static_cast<uint64_t>(std::llround(arrive * 1e6));
        r.wall_ms = static_cast<uint64_t>(int64_t(k_wall0_ms) + std::llround(arrive * 1000) + wall_offset(t, arrive));
        const clock_stamp s = clk.stamp(video ? v : a, ts, video ? 3600 : 1024 * int64_t(t.audio_den) / 48000, r);
        out.f[video ? 0 : 1].push_back({at, s.start_ms, s.end_ms, s.step});
        if (video) {
            out.ahead_ms = int64_t(s.start_ms) - (int64_t(k_wall0_ms) + std::llround(at * 1000) + wall_offset(t, at));
            last_v_at = at;
            ++vi;
        } else {
            ++ai;
        }
    }
    (void)last_v_at;
    out.counts = clk.counts();
    return out;
}

class StreamClock : public ::testing::TestWithParam<timeline> {};

TEST_P(StreamClock, TimesIncreaseAndFollowTheRule) {
    const timeline &t = GetParam();
    const run_out o = run(t);
    for (int c = 0; c < 2; ++c) {
        const auto &f = o.f[c];
        ASSERT_GT(f.size(), 10u);
        int64_t gaps = 0;
        uint32_t steps_seen = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            ASSERT_LE(f[i].start, f[i].end) << c << " frame " << i;
            if (f[i].step) steps_seen++;
            if (i == 0) continue;
            // Never overlapping, never reordered.
            ASSERT_GE(f[i].start, f[i - 1].end) << (c ? "audio" : "video") << " frame " << i << " at " << f[i].at_s;
            gaps += int64_t(f[i].start - f[i - 1].end);
        }
        EXPECT_NEAR(double(gaps), double(t.want_gap_ms), double(t.gap_tol_ms)) << (c ? "audio" : "video");
        // Each step marks the stream's next frame (two steps may share one).
        EXPECT_LE(steps_seen, t.want_steps);
        if (t.want_steps) {
            EXPECT_GE(steps_seen, 1u);
        }
        // Every frame lasts what it did at the camera, give or take the
        // millisecond of rounding and what a slew takes.
        const uint64_t span = f.back().end - f.front().start - uint64_t(gaps);
        const double made = (f.back().at_s - f.front().at_s) * 1000 + (c ? 1024.0 / 48 : 40.0);
        EXPECT_NEAR(double(span), made * t.stream_speed, 0.002 * made + 3) << (c ? "audio" : "video");
    }
    EXPECT_EQ(o.counts.steps, t.want_steps);
    EXPECT_EQ(o.counts.jumps, t.want_jumps);
    EXPECT_EQ(o.counts.wraps, t.want_wraps);
    EXPECT_GE(o.counts.reanchors, t.min_reanchors);
    if (!t.min_reanchors) {
        EXPECT_EQ(o.counts.reanchors, 0u);
    }
    // Audio and video stay in step: the frames made at the same moment
    // carry the same time.
    const frame_out &lv = o.f[0].back();
    const frame_out *la = nullptr;
    for (const frame_out &fa : o.f[1])
        if (fa.at_s <= lv.at_s) la = &fa;
    ASSERT_NE(la, nullptr);
    const double want_av = (lv.at_s - la->at_s) * 1000 * t.stream_speed;
    EXPECT_NEAR(double(int64_t(lv.start) - int64_t(la->start)), want_av, t.av_tol_ms);
    EXPECT_NEAR(double(o.ahead_ms), double(t.want_ahead_ms), double(t.ahead_tol_ms));
}

timeline tl(const char *name) {
    timeline t;
    t.name = name;
    return t;
}

std::vector<timeline> timelines() {
    std::vector<timeline> v;
    v.push_back(tl("steady"));
    {
        timeline t = tl("rtp_wrap_at_2_32");
        t.video_ts0 = (int64_t{1} << 32) - 5 * 90000; // wraps 5 s in
        t.audio_ts0 = t.video_ts0 * 48000 / 90000;    // the same moment
        t.want_wraps = 1;
        v.push_back(t);
    }
    {
        timeline t = tl("rtp_audio_wrap_at_2_32");
        t.bits = 33;
        t.audio_ts0 = (int64_t{1} << 32) - 7 * 48000;
        t.video_ts0 = t.audio_ts0 * 90000 / 48000;
        t.want_wraps = 1;
        v.push_back(t);
    }
    {
        timeline t = tl("mpegts_wrap_at_2_33");
        t.bits = t.audio_bits = 33;
        t.audio_den = 90000;
        t.video_ts0 = t.audio_ts0 = (int64_t{1} << 33) - 5 * 90000;
        t.want_wraps = 2;
        v.push_back(t);
    }
    {
        timeline t = tl("streams_on_unrelated_time_lines_joined_by_arrival");
        t.video_ts0 = 123456789;
        t.audio_ts0 = 3000000000ll;
        t.av_tol_ms = 25; // the second stream's first arrival: its lateness
        v.push_back(t);
    }
    {
        timeline t = tl("wall_forward_1h");
        t.steps = {{20, k_hour_ms}};
        t.want_steps = 1;
        t.want_gap_ms = k_hour_ms;
        t.gap_tol_ms = 30;
        v.push_back(t);
    }
    {
        timeline t = tl("wall_back_1h");
        t.steps = {{20, -k_hour_ms}};
        t.want_steps = 1;
        // Ahead by the step, less 1 ms for each second since.
        t.want_ahead_ms = k_hour_ms - 40;
        t.ahead_tol_ms = 30;
        v.push_back(t);
    }
    {
        timeline t = tl("wall_forward_2s");
        t.steps = {{20, 2000}};
        t.want_steps = 1;
        t.want_gap_ms = 2000;
        t.gap_tol_ms = 30;
        v.push_back(t);
    }
    {
        timeline t = tl("wall_back_2s");
        t.steps = {{20, -2000}};
        t.want_steps = 1;
        t.want_ahead_ms = 2000 - 40;
        t.ahead_tol_ms = 30;
        v.push_back(t);
    }
    {
        timeline t = tl("wall_back_1h_and_forward_again");
        t.steps = {{15, -k_hour_ms}, {30, k_hour_ms}};
        t.want_steps = 2;
        t.gap_tol_ms = 60; // the 15 ms slewed and the frame's lateness
        v.push_back(t);
    }
    {
        timeline t = tl("wall_back_2s_paid_back_within_the_hour");
        t.seconds = 2400;
        t.steps = {{10, -2000}};
        t.want_steps = 1;
        t.want_ahead_ms = 0;
        v.push_back(t);
    }
    {
        timeline t = tl("camera_clock_restarts_from_zero");
        t.video_ts0 = 3 * 3600 * 90000ll;
        t.audio_ts0 = 3 * 3600 * 48000ll;
        t.restart_at_s = 25;
        t.want_jumps = 2;
        t.gap_tol_ms = 60;
        v.push_back(t);
    }
    {
        timeline t = tl("camera_clock_restarts_hours_ahead");
        t.restart_at_s = 25;
        t.restart_to_s = 5 * 3600;
        t.want_jumps = 2;
        t.gap_tol_ms = 60;
        v.push_back(t);
    }
    {
        timeline t = tl("camera_clock_slow_by_2_percent");
        t.seconds = 300;
        t.stream_speed = 0.98;
        t.min_reanchors = 1;
        // Re-anchored forward: the gaps make up the drift beyond the bound.
        t.want_gap_ms = 4000;
        t.gap_tol_ms = 2500;
        t.want_ahead_ms = -2000;
        t.ahead_tol_ms = 2100;
        v.push_back(t);
    }
    {
        timeline t = tl("camera_clock_fast_by_500_ppm");
        t.seconds = 1200;
        t.stream_speed = 1.0005;
        // Slowed as it runs ahead: never more than the slew's margin (20 ms)
        // and a frame's lateness ahead (600 ms without it).
        t.ahead_tol_ms = 45;
        v.push_back(t);
    }
    {
        timeline t = tl("frames_held_up_3s_then_all_at_once");
        t.stall_from_s = 20;
        t.stall_to_s = 23;
        v.push_back(t);
    }
    {
        timeline t = tl("not_paced_steps_back_and_forward");
        t.rate = 0;
        t.steps = {{10, -k_hour_ms}, {20, k_hour_ms}, {30, 2000}};
        t.want_steps = 3;
        t.want_gap_ms = 2000;
        t.gap_tol_ms = 30;
        t.want_ahead_ms = 0;
        v.push_back(t);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Timelines, StreamClock, ::testing::ValuesIn(timelines()),
                         [](const ::testing::TestParamInfo<timeline> &i) { return std::string(i.param.name); });

// A step is reported once, on the next frame of each stream; a restart
// anchors anew but never before what was stamped.
TEST(StreamClockRestart, AReopenedSourceNeverGoesBackAndPaysBackALead) {
    stream_clock clk(1);
    const uint32_t v = clk.add_stream({1, 90000, 32});
    uint64_t mono = k_mono0_us, wall = k_wall0_ms;
    clock_stamp s{};
    for (int i = 0; i < 100; ++i) s = clk.stamp(v, i * 3600, 3600, {wall + i * 40, mono + i * 40000ull});
    const uint64_t end1 = s.end_ms;
    // The wall clock goes back an hour, then the camera drops off for 10 s.
    wall -= k_hour_ms;
    s = clk.stamp(v, 100 * 3600, 3600, {wall + 4000, mono + 4000000});
    EXPECT_EQ(s.step_ms, -k_hour_ms);
    EXPECT_EQ(s.start_ms, end1);
    const uint64_t end2 = s.end_ms;
    clk.restart();
    s = clk.stamp(v, 777777, 3600, {wall + 14000, mono + 14000000});
    EXPECT_EQ(s.step_ms, 0);
    EXPECT_EQ(s.start_ms, end2); // after the lead, not 10 s later
    EXPECT_EQ(clk.counts().steps, 1u);
    // A restart with the wall clock ahead of everything takes the wall clock.
    clk.restart();
    s = clk.stamp(v, 5, 3600, {wall + k_hour_ms * 2, mono + 20000000});
    EXPECT_EQ(s.start_ms, wall + k_hour_ms * 2);
}

// Two steps that cancel out before audio's next frame still mark it; the
// step is seen (told) once, at the frame where it was found.
TEST(StreamClockRestart, EveryStreamIsMarkedOncePerStepEvenWhenStepsCancel) {
    stream_clock clk(1);
    const uint32_t v = clk.add_stream({1, 90000, 0}), a = clk.add_stream({1, 48000, 0});
    const uint64_t mono = k_mono0_us, wall = k_wall0_ms;
    clock_stamp s = clk.stamp(v, 0, 3600, {wall, mono});
    s = clk.stamp(a, 0, 1024, {wall, mono});
    EXPECT_FALSE(s.step);
    s = clk.stamp(v, 3600, 3600, {wall + 40 - k_hour_ms, mono + 40000});
    EXPECT_TRUE(s.step && s.step_seen);
    s = clk.stamp(v, 7200, 3600, {wall + 80, mono + 80000});
    EXPECT_TRUE(s.step && s.step_seen);
    EXPECT_EQ(s.step_ms, k_hour_ms);
    s = clk.stamp(a, 1024, 1024, {wall + 81, mono + 81000});
    EXPECT_TRUE(s.step);
    EXPECT_FALSE(s.step_seen);
    EXPECT_EQ(s.step_ms, 0);
    s = clk.stamp(a, 2048, 1024, {wall + 82, mono + 82000});
    EXPECT_FALSE(s.step);
    EXPECT_EQ(clk.counts().steps, 2u);
}

// Video held back in a reorder window is stamped after the audio that came
// later and anchored the clock: it joins where it belongs.
TEST(StreamClockRestart, AFrameThatCameBeforeTheAnchorJoinsWhereItBelongs) {
    stream_clock clk(1);
    const uint32_t v = clk.add_stream({1, 1000, 0}), a = clk.add_stream({1, 1000, 0});
    clock_stamp s = clk.stamp(a, 0, 21, {k_wall0_ms + 20, k_mono0_us + 20000});
    EXPECT_EQ(s.start_ms, k_wall0_ms + 20);
    s = clk.stamp(v, -5, 40, {k_wall0_ms, k_mono0_us});
    EXPECT_EQ(s.start_ms, k_wall0_ms + 15);
    s = clk.stamp(v, 35, 40, {k_wall0_ms + 40, k_mono0_us + 40000});
    EXPECT_EQ(s.start_ms, k_wall0_ms + 55);
    EXPECT_EQ(clk.counts().jumps, 0u);
}

TEST(StreamClockRestart, SpansConvertInTheirBase) {
    EXPECT_EQ(stream_clock::to_ms({1, 90000, 0}, 90000), 1000);
    EXPECT_EQ(stream_clock::to_ms({1, 48000, 0}, 1024), 21);
    EXPECT_EQ(stream_clock::to_ms({1001, 30000, 0}, 1), 33);
    EXPECT_EQ(stream_clock::to_ms({1, 90000, 0}, -1), -1);
    EXPECT_EQ(stream_clock::to_ms({1, 90000, 0}, INT64_MAX), INT64_MAX / 90);
}

} // namespace
