// Where capture's frames come from: the demo's files (paced by their own
// times) or a camera read through libavformat (as they arrive).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "stream_clock.h"

namespace capture {

struct frame {
    uint32_t stream = 0; // 0 video, 1 audio
    uint32_t codec = 0;  // BUSAPP_CODEC_*
    std::vector<uint8_t> bytes;
    uint64_t start = 0, end = 0; // ms for the store
    bool key = false;
    bool gap = false; // the first of its stream after the source was reopened
    bool clock_step = false; // the first of its stream after the wall clock stepped
};

class source {
public:
    virtual ~source() = default;
    // The frames due by now_us (monotonic clock), appended in the order they go.
    virtual void take(uint64_t now_us, std::deque<frame> &out) = 0;
    // When the next frame is due; UINT64_MAX when it comes when it comes.
    virtual uint64_t next_due_us() const = 0;
    // Blocks up to ms for a frame of a source that delivers them itself.
    virtual void wait(uint32_t ms) = 0;
    // True once no frame will come any more; failure() then says why (empty:
    // the input ended).
    virtual bool ended() const = 0;
    virtual std::string failure() const = 0;
    // The exit status a failure calls for: 3 an input that cannot be opened, 1 otherwise.
    virtual int failure_code() const { return 1; }
    // Ends the reads (a signal stopped capture).
    virtual void stop() {}
    // What the camera's clock (stream_clock.h) met so far.
    virtual orvex_rec::clock_counts clock_counts() const = 0;
};

// The H.264 Annex B file video and the ADTS file audio, frame i due when
// its time since base has passed at speed (0: at once).
// Null with err and code 3 (a file cannot be read) or 1 (not a stream).
std::unique_ptr<source> open_files(const std::string &video, const std::string &audio, uint64_t base_ms, double speed,
                                   std::string &err, int &code);

} // namespace capture
