// An elementary stream read and cut in parts, so an import holds a few
// MiB of it however long it is (a pipe, a FIFO, a file of any size): the
// units come out one at a time with the times a whole-file cut gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "es_split.h"

namespace orvex_tool {

class stream_cutter {
public:
    // path: a file, a FIFO, or "-" for standard input. video: H.264 Annex
    // B (fallback_interval_us when its SPS carries no frame rate), else
    // ADTS. Throws tool_error (exit 3) when path cannot be opened.
    stream_cutter(const std::string &path, bool video, uint64_t base_ms, uint32_t fallback_interval_us);
    ~stream_cutter();
    stream_cutter(const stream_cutter &) = delete;
    stream_cutter &operator=(const stream_cutter &) = delete;

    // The next unit and its bytes (valid until the next call); false at
    // the end of the stream, or with err set on a read or cut failure.
    bool next(orvex_rec::es_unit &u, const uint8_t *&bytes, std::string &err);
    // The first bytes of the stream (at least 64 KiB of it when it is that
    // long), for a look at what it is before any unit is taken.
    const std::vector<uint8_t> &head(std::string &err);
    // The video's codec (codec_h264 or codec_h265) by its content; cuts the
    // first part. An H.265 stream is read whole: its parameter sets are put
    // in front of the key frames that lack them, from anywhere before.
    uint8_t codec(std::string &err);

    uint64_t bytes_read() const { return read_; }
    uint64_t size() const { return size_; } // 0 unless a regular file (not standard input), read again if need be
    const std::string &path() const { return path_; }

private:
    bool fill(size_t want, std::string &err); // reads until the buffer holds want bytes or the end
    bool cut(std::string &err);

    std::string path_;
    bool video_;
    uint64_t base_ms_;
    uint32_t fallback_us_;
    int fd_ = -1;
    bool eof_ = false;
    uint64_t read_ = 0, size_ = 0;
    orvex_rec::es_stream part_; // bytes from the first unit not taken yet
    size_t next_ = 0;           // into part_.units
    size_t keep_ = 0;           // units of part_ that are whole
    uint64_t units_ = 0;        // taken before part_
    uint64_t samples_ = 0;      // audio: before part_
    uint64_t samples_after_ = 0; // audio: past part_'s units
    orvex_rec::es_stream clock_; // video: the first part's timing
    bool timed_ = false;
    bool cut_ = false;                      // the first part was cut
    uint8_t codec_ = orvex_rec::codec_h264; // video
    size_t window_ = 4u << 20;
};

} // namespace orvex_tool
