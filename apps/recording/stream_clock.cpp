#include "stream_clock.h"

#include <algorithm>

namespace orvex_rec {

namespace {

// v * num / den * scale, rounded down, in 128 bits: a 64-bit time stamp
// times a 90 kHz base overflows 64.
int64_t scale_floor(int64_t v, uint32_t num, uint32_t den, int64_t scale) {
    if (den == 0) return 0;
    const __int128 n = static_cast<__int128>(v) * num * scale;
    __int128 q = n / den;
    if (n % den != 0 && n < 0) --q;
    if (q > INT64_MAX) return INT64_MAX;
    if (q < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(q);
}

int64_t to_us(const stream_base &b, int64_t v) { return scale_floor(v, b.num, b.den, 1000000); }

uint64_t floor_ms(int64_t us) { return us <= 0 ? 0 : static_cast<uint64_t>(us / 1000); }

// b - a of two monotonic readings, negative when b came first (a frame
// held back in a reorder window is stamped after later ones).
int64_t since(uint64_t a, uint64_t b) { return static_cast<int64_t>(b - a); }

constexpr int64_t k_slew_margin_us = 20000;

} // namespace

stream_clock::stream_clock(double rate, stream_clock_limits lim) : rate_(rate > 0 ? rate : 0), lim_(lim) {}

uint32_t stream_clock::add_stream(stream_base b) {
    if (b.bits >= 64) b.bits = 0;
    streams_.push_back(stream{});
    streams_.back().base = b;
    return static_cast<uint32_t>(streams_.size() - 1);
}

int64_t stream_clock::to_ms(const stream_base &b, int64_t span) { return scale_floor(span, b.num, b.den, 1000); }

void stream_clock::restart() {
    anchored_ = false;
    for (stream &s : streams_) s.started = false;
}

int64_t stream_clock::target_us(const clock_reading &now) const {
    const double mono = static_cast<double>(since(mono0_us_, now.mono_us)) * rate_;
    const int64_t offset_ms = static_cast<int64_t>(now.wall_ms) - static_cast<int64_t>(now.mono_us / 1000);
    return wall0_us_ + (offset_ms - offset0_ms_) * 1000 + static_cast<int64_t>(mono);
}

int64_t stream_clock::lead_us(int64_t t_us, uint64_t mono_us) const {
    return t_us - static_cast<int64_t>(static_cast<double>(since(mono0_us_, mono_us)) * rate_);
}

clock_stamp stream_clock::stamp(uint32_t index, int64_t ts, int64_t duration, const clock_reading &now) {
    clock_stamp out;
    if (index >= streams_.size()) return out;
    stream &s = streams_[index];
    const bool paced = rate_ > 0;
    const int64_t jump_us = int64_t{lim_.jump_ms} * 1000;
    const int64_t offset_ms = static_cast<int64_t>(now.wall_ms) - static_cast<int64_t>(now.mono_us / 1000);

    // The stream's time, wraps undone.
    const uint8_t bits = s.base.bits;
    const uint64_t mask = bits ? (uint64_t{1} << bits) - 1 : ~uint64_t{0};
    if (!s.started || !bits) {
        s.unwrapped = bits ? static_cast<int64_t>(static_cast<uint64_t>(ts) & mask) : ts;
    } else {
        const uint64_t raw = static_cast<uint64_t>(ts) & mask, last = static_cast<uint64_t>(s.last_raw) & mask;
        const uint64_t d = (raw - last) & mask;
        const int64_t sd = d > (mask >> 1) ? static_cast<int64_t>(d) - static_cast<int64_t>(mask) - 1
                                           : static_cast<int64_t>(d);
        if (sd > 0 && raw < last) counts_.wraps++;
        s.unwrapped += sd;
    }
    s.last_raw = ts;

    int64_t t = to_us(s.base, s.unwrapped);
    if (!anchored_) {
        // The first frame since the start (or a restart): the wall clock,
        // never before what was stamped already.
        anchored_ = true;
        wall0_us_ = static_cast<int64_t>(now.wall_ms) * 1000;
        mono0_us_ = now.mono_us;
        offset0_ms_ = offset_ref_ms_ = offset_ms;
        const int64_t anchor = std::max(wall0_us_, static_cast<int64_t>(floor_ms_) * 1000);
        s.rebase_us = 0;
        shift_us_ = anchor - t;
        latest_us_ = INT64_MIN;
        window_start_us_ = now.mono_us;
        window_best_us_ = INT64_MIN;
        s.lead_ref_us = lead_us(t, now.mono_us);
    } else if (!s.started) {
        // A stream joining the camera's time line, or placed where the
        // camera's frames stand when its stamps disagree with them.
        s.rebase_us = 0;
        const int64_t cand = t + shift_us_;
        int64_t ref = cand;
        if (paced) ref = target_us(now) + ahead_us_;
        else if (latest_us_ != INT64_MIN) ref = latest_us_;
        if (cand - ref > jump_us || ref - cand > jump_us) {
            s.rebase_us = ref - cand;
            t += s.rebase_us;
        }
        s.lead_ref_us = lead_us(t, now.mono_us);
    } else {
        t += s.rebase_us;
        const int64_t lead = lead_us(t, now.mono_us);
        const bool back = t < s.prev_t_us;
        const bool early = paced && lead > s.lead_ref_us + jump_us;
        if (back || early) {
            // Re-based: after the previous frame by the monotonic time
            // between them, never before its end.
            int64_t at = static_cast<int64_t>(s.prev_end_ms) * 1000;
            if (paced)
                at = std::max(at, s.prev_start_us + static_cast<int64_t>(
                                                        static_cast<double>(since(s.prev_mono_us, now.mono_us)) * rate_));
            const int64_t raw = t - s.rebase_us;
            const int64_t after = since(jump_mono_us_, now.mono_us);
            const int64_t there = jump_raw_us_ + static_cast<int64_t>(static_cast<double>(after) * rate_);
            if (jumped_ && after >= 0 && after <= 2 * jump_us && raw - there <= jump_us && there - raw <= jump_us) {
                // Another stream of the camera jumped to the same new time
                // line just before: mapped as it was, so they stay in sync.
                s.rebase_us = jump_rebase_us_;
                t = raw + s.rebase_us;
            } else {
                const int64_t delta = at - (t + shift_us_);
                s.rebase_us += delta;
                t += delta;
                jumped_ = true;
                jump_raw_us_ = raw;
                jump_rebase_us_ = s.rebase_us;
                jump_mono_us_ = now.mono_us;
            }
            s.lead_ref_us = lead_us(t, now.mono_us);
            counts_.jumps++;
            out.jumped = true;
        } else {
            s.lead_ref_us = std::max(s.lead_ref_us, lead);
        }
    }
    int64_t cand = t + shift_us_;

    // A step of the wall clock against the monotonic one.
    const int64_t moved = offset_ms - offset_ref_ms_;
    if (moved > int64_t{lim_.step_ms} || -moved > int64_t{lim_.step_ms}) {
        offset_ref_ms_ = offset_ms;
        counts_.steps++;
        counts_.last_step_ms = moved;
        out.step_seen = true;
        for (stream &o : streams_) {
            o.pending_step = true;
            o.pending_step_ms += moved;
        }
        int64_t add = 0;
        if (paced) {
            // Forward only as far as the store is behind the wall clock now
            // (a step back met by one forward leaves no gap), past the noise
            // of reading it.
            const int64_t behind = target_us(now) - cand;
            if (behind > k_slew_margin_us) add = std::clamp<int64_t>(behind, 0, std::max<int64_t>(moved, 0) * 1000);
        } else if (moved > 0) {
            add = std::max<int64_t>(moved - back_ms_, 0) * 1000;
            back_ms_ = std::max<int64_t>(back_ms_ - moved, 0);
        } else {
            back_ms_ -= moved;
        }
        shift_us_ += add;
        cand += add;
        out.step_gap_ms = add / 1000;
    }

    if (paced) {
        // Ahead of the wall clock (past the millisecond noise of reading
        // it): slowed by 1 ms a second. Behind it for a whole window, even
        // at the frame that came soonest: re-anchored.
        const int64_t e = cand - target_us(now) - k_slew_margin_us;
        if (e > 0 && latest_us_ != INT64_MIN && cand > latest_us_) {
            const int64_t slew = std::min(e, (cand - latest_us_) / 1000);
            shift_us_ -= slew;
            cand -= slew;
        }
        ahead_us_ = cand - target_us(now);
        window_best_us_ = std::max(window_best_us_, ahead_us_);
        if (since(window_start_us_, now.mono_us) >= int64_t{lim_.drift_window_ms} * 1000) {
            if (window_best_us_ < -int64_t{lim_.drift_ms} * 1000) {
                const int64_t add = -window_best_us_;
                shift_us_ += add;
                cand += add;
                ahead_us_ += add;
                counts_.reanchors++;
                out.reanchored = true;
            }
            window_start_us_ = now.mono_us;
            window_best_us_ = INT64_MIN;
        }
    }

    out.start_ms = std::max(floor_ms(cand), s.prev_end_ms);
    // The end where the next frame of an unbroken stream starts, whatever
    // the rounding.
    const int64_t dur_us = duration > 0 ? to_us(s.base, s.unwrapped + duration) - to_us(s.base, s.unwrapped) : 0;
    out.end_ms = std::max(out.start_ms + (dur_us > 0 ? 1 : 0), floor_ms(cand + dur_us));
    out.step = s.pending_step;
    out.step_ms = s.pending_step_ms;
    s.pending_step = false;
    s.pending_step_ms = 0;

    s.started = true;
    s.prev_t_us = t;
    s.prev_start_us = cand;
    s.prev_mono_us = now.mono_us;
    s.prev_end_ms = out.end_ms;
    latest_us_ = latest_us_ == INT64_MIN ? cand : std::max(latest_us_, cand);
    floor_ms_ = std::max(floor_ms_, out.end_ms);
    return out;
}

std::string clock_note(const char *stream, const clock_stamp &s, const stream_clock &clk) {
    std::string line;
    auto add = [&](const std::string &what) { line += (line.empty() ? "" : "; ") + what; };
    // A step reaches every stream; it is told at the first, where it was counted.
    if (s.step_seen) {
        const int64_t by = clk.counts().last_step_ms;
        const std::string at = " the " + std::string(stream) + " frame at " + std::to_string(s.start_ms) + " ms";
        std::string rule;
        if (s.step_gap_ms > 0)
            rule = "store times follow it: a gap of " + std::to_string(s.step_gap_ms) + " ms before" + at;
        else if (clk.ahead_ms() > 0)
            rule = "store times go on unbroken from" + at + ", ahead of the wall clock by " +
                   std::to_string(clk.ahead_ms()) + " ms, paid back at 1 ms a second";
        else
            rule = "store times go on unbroken from" + at + ", on the wall clock again";
        add("warn: the wall clock stepped " + std::string(by > 0 ? "forward" : "back") + " by " +
            std::to_string(by > 0 ? by : -by) + " ms (step " + std::to_string(clk.counts().steps) + "): " + rule);
    }
    if (s.jumped)
        add("warn: the " + std::string(stream) + " stream's time stamps jumped at " + std::to_string(s.start_ms) +
            " ms: re-based, no gap");
    if (s.reanchored)
        add("warn: the camera's clock fell behind the wall clock: re-anchored at the " + std::string(stream) +
            " frame at " + std::to_string(s.start_ms) + " ms (a gap)");
    return line;
}

} // namespace orvex_rec
