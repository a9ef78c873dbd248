// A camera's store times: the wall clock read once when its streams start,
// then advanced by the streams' own time stamps, checked against the
// monotonic clock. The caller reads both clocks when a frame arrives and
// passes them in; nothing here reads a clock, so timelines can be scripted.
//
// The rule (bounds in stream_clock_limits):
// - Anchor: the first frame of the first stream takes the wall clock's
//   time (never below the camera's last end, after a restart); a later
//   stream joins on the same time line when its time stamps agree with it
//   within jump_ms, else it is placed by the monotonic clock. Audio and
//   video share the anchor and every later correction, so they keep sync.
// - Wraps: a time stamp of `bits` bits (32 for RTP, 33 for MPEG-TS) is read
//   the nearer way round from the stream's last one.
// - Jumps: a stream's time stamp that goes back, or runs ahead of the
//   monotonic clock by more than jump_ms (a frame may come late, never
//   early), is re-based: the frame follows the stream's previous one by the
//   monotonic time between them (or, when another stream of the camera
//   just jumped to the same new time line, maps as that one does). No gap,
//   no jump in the store.
// - Wall-clock steps: wall minus monotonic moving by more than step_ms
//   from where it stood is a step, counted once and reported on the next
//   frame of each stream. Forward: the store's times jump forward with the
//   wall clock (a gap). Back: the store's times go on without a break
//   (times only increase), now ahead of the wall clock; that lead is paid
//   back at 1 ms per second of media (and by a restart after a gap).
// - Drift: a store ahead of the wall clock is slowed the same way; one
//   whose every frame of a drift_window_ms window came more than drift_ms
//   behind the wall clock is re-anchored forward (a gap).
// - Per stream a frame never starts before the one before it ended; one
//   with a duration lasts at least 1 ms.
// With a rate of 0 (a file read as fast as it goes) nothing is checked
// against the monotonic clock: only steps and time stamps that go back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex_rec {

struct stream_clock_limits {
    uint32_t step_ms = 1000;
    uint32_t jump_ms = 2000;
    uint32_t drift_ms = 2000;
    uint32_t drift_window_ms = 10000;
};

// Both clocks as read when a frame arrived (or, for a paced file, was due).
struct clock_reading {
    uint64_t wall_ms; // CLOCK_REALTIME, ms since 1970
    uint64_t mono_us; // CLOCK_MONOTONIC
};

// A stream's time base: a time stamp of 1 counts num/den seconds; bits 0
// for time stamps that never wrap (libavformat's int64 ones).
struct stream_base {
    uint32_t num = 1;
    uint32_t den = 90000;
    uint8_t bits = 0;
};

// What one frame gets.
struct clock_stamp {
    uint64_t start_ms = 0, end_ms = 0; // the store's times
    bool step = false;    // the stream's first frame after a step of the wall clock
    int64_t step_ms = 0;  // by how much (the sum, when several came between two frames)
    bool step_seen = false; // the step was seen at this frame (once per step)
    int64_t step_gap_ms = 0; // then: how far the store's times moved forward with it
    bool jumped = false;  // the stream's time stamps jumped here and were re-based
    bool reanchored = false;
};

struct clock_counts {
    uint32_t steps = 0, jumps = 0, wraps = 0, reanchors = 0;
    int64_t last_step_ms = 0;
};

class stream_clock {
public:
    // rate: stream seconds per monotonic second (--speed), 0 not paced.
    explicit stream_clock(double rate = 1.0, stream_clock_limits lim = {});

    // A stream of the camera; its index for stamp().
    uint32_t add_stream(stream_base b);

    // ts and duration in the stream's base; duration's end gives end_ms.
    // ts is the decoding time stamp (it increases in the order frames
    // come); a composition offset is the caller's, through to_ms().
    clock_stamp stamp(uint32_t stream, int64_t ts, int64_t duration, const clock_reading &now);

    // The source was reopened: the next frames anchor anew, never before
    // what was stamped already.
    void restart();

    const clock_counts &counts() const { return counts_; }
    // How far the store's times ran ahead of the wall clock at the last
    // frame (0 when behind or not paced).
    int64_t ahead_ms() const { return ahead_us_ > 0 ? ahead_us_ / 1000 : 0; }
    // A span in a stream's base as whole milliseconds (rounded down).
    static int64_t to_ms(const stream_base &b, int64_t span);

private:
    struct stream {
        stream_base base;
        bool started = false;
        int64_t last_raw = 0;   // as it came
        int64_t unwrapped = 0;  // in the base, wraps undone
        int64_t rebase_us = 0;  // added for the jumps seen
        int64_t prev_t_us = 0;  // stream time of the last frame (rebased)
        int64_t prev_start_us = 0;
        uint64_t prev_mono_us = 0;
        uint64_t prev_end_ms = 0;
        int64_t lead_ref_us = 0; // stream time minus scaled monotonic, the most seen
        bool pending_step = false;
        int64_t pending_step_ms = 0;
    };

    int64_t target_us(const clock_reading &now) const;
    int64_t lead_us(int64_t t_us, uint64_t mono_us) const;

    double rate_;
    stream_clock_limits lim_;
    std::vector<stream> streams_;
    clock_counts counts_;
    bool anchored_ = false;
    int64_t wall0_us_ = 0;   // the target's anchor: the wall clock then
    uint64_t mono0_us_ = 0;
    int64_t offset0_ms_ = 0; // wall minus monotonic at the anchor
    int64_t offset_ref_ms_ = 0; // the same where the last step left it
    int64_t shift_us_ = 0;   // store time minus stream time, the camera's
    int64_t latest_us_ = INT64_MIN; // the latest start stamped since the anchor
    uint64_t floor_ms_ = 0;  // the latest end stamped
    int64_t back_ms_ = 0;    // not paced: steps back not yet met by a step forward
    int64_t ahead_us_ = 0;
    bool jumped_ = false;      // the last jump of any stream: its stream time, rebase and moment
    int64_t jump_raw_us_ = 0, jump_rebase_us_ = 0;
    uint64_t jump_mono_us_ = 0;
    uint64_t window_start_us_ = 0;
    int64_t window_best_us_ = INT64_MIN;
};

// The line a program logs for what a frame's stamp reports (a step, a jump,
// a re-anchoring; one per event), without its program's prefix; empty
// when there is nothing to tell. stream names the stream ("video").
std::string clock_note(const char *stream, const clock_stamp &s, const stream_clock &clk);

} // namespace orvex_rec
