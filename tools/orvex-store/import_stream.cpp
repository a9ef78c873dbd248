// Reading an elementary stream part by part. A part is cut with the
// whole-file cutters; its last unit may go on past the part's end, so it
// is kept for the next part, which starts with its first byte.
#include "import_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli.h"

namespace orvex_tool {

using namespace orvex_rec;

stream_cutter::stream_cutter(const std::string &path, bool video, uint64_t base_ms, uint32_t fallback_interval_us)
    : path_(path), video_(video), base_ms_(base_ms), fallback_us_(fallback_interval_us) {
    fd_ = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(3, "cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Standard input is read once, even when it is a file.
    if (fd_ > 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
}

stream_cutter::~stream_cutter() {
    if (fd_ > 0) close(fd_);
}

bool stream_cutter::fill(size_t want, std::string &err) {
    std::vector<uint8_t> &b = part_.bytes;
    while (!eof_ && b.size() < want) {
        const size_t at = b.size();
        b.resize(at + std::min<size_t>(want - at, 1u << 20));
        const ssize_t n = read(fd_, b.data() + at, b.size() - at);
        b.resize(at + (n > 0 ? size_t(n) : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) eof_ = true;
        read_ += uint64_t(n > 0 ? n : 0);
    }
    return true;
}

const std::vector<uint8_t> &stream_cutter::head(std::string &err) {
    fill(64u << 10, err);
    return part_.bytes;
}

// Cuts the bytes held into units; all but the last are whole unless the
// stream has ended (an ADTS frame the part's end cuts is left out). A part
// without a whole unit reads on, its window doubled, up to 64 MiB.
bool stream_cutter::cut(std::string &err) {
    constexpr size_t k_most = 64u << 20;
    for (;;) {
        if (!fill(window_, err)) return false;
        std::string why;
        bool ok;
        if (video_ && !cut_) {
            codec_ = sniff_video(part_.bytes.data(), uint32_t(std::min<size_t>(part_.bytes.size(), UINT32_MAX)));
            if (codec_ == codec_h265 && !eof_) {
                window_ = SIZE_MAX;
                continue;
            }
        }
        cut_ = true;
        if (part_.bytes.size() > UINT32_MAX) {
            err = path_ + ": more than 4 GiB - 1 bytes in one part";
            return false;
        }
        if (video_) {
            ok = codec_ == codec_h265 ? split_h265(part_, base_ms_, fallback_us_, why)
                                      : split_h264(part_, base_ms_, fallback_us_, why);
            // The clock is the first part's (its SPS); later parts may lack one.
            if (ok && !timed_) {
                clock_.frame_interval_us = part_.frame_interval_us;
                clock_.time_scale = part_.time_scale;
                clock_.frame_duration = part_.frame_duration;
                timed_ = true;
            }
            keep_ = !ok ? 0 : eof_ ? part_.units.size() : part_.units.size() - std::min<size_t>(1, part_.units.size());
        } else {
            samples_after_ = samples_;
            ok = split_adts_part(part_, base_ms_, samples_after_, !eof_, why);
            keep_ = ok ? part_.units.size() : 0;
        }
        next_ = 0;
        if (ok && (keep_ > 0 || eof_)) return true;
        if (eof_ || part_.bytes.size() >= k_most) {
            err = why.empty() ? "no unit in the first " + std::to_string(part_.bytes.size()) + " bytes" : why;
            return false;
        }
        window_ = part_.bytes.size() * 2;
    }
}

uint8_t stream_cutter::codec(std::string &err) {
    if (!cut_ && video_) cut(err);
    return codec_;
}

bool stream_cutter::next(es_unit &u, const uint8_t *&bytes, std::string &err) {
    if (next_ >= keep_) {
        // The bytes of the units taken go; the rest starts the next part.
        if (keep_ > 0) {
            const es_unit &last = part_.units[keep_ - 1];
            part_.bytes.erase(part_.bytes.begin(), part_.bytes.begin() + long(size_t(last.offset) + last.len));
            units_ += keep_;
            samples_ = samples_after_;
            keep_ = next_ = 0;
        }
        if (eof_ && part_.bytes.empty()) return false;
        if (!cut(err) || keep_ == 0) return false;
    }
    u = part_.units[next_++];
    bytes = part_.bytes.data() + u.offset;
    if (video_) set_frame_time(clock_, base_ms_, units_ + next_ - 1, u);
    return true;
}

} // namespace orvex_tool
