// HLS init and media segments made on the fly from the store through the
// fragmented export to memory: nothing is written to a disk.
#pragma once

#include <cstdint>
#include <string>

#include "segvault.h"

namespace orvex_web {

// A media segment spans at most this much.
constexpr uint64_t k_hls_max_segment_ms = 60000;

struct hls_media_query {
    std::string video, audio; // audio "-": none
    uint64_t from = 0, to = 0; // store ms, as the playlist names them
    // Init segments of a live playlist: the newest segment of this capture
    // session gives it (from and to unused).
    bool by_session = false;
    uint32_t session = 0;
};

// The decoding times of every segment count from the store's epoch (1970)
// in each track's units, so segments made one by one join up and a
// player's clock past a discontinuity stays on the wall clock's.
constexpr uint64_t k_hls_epoch_ms = 0;

// The init segment (ftyp + moov) or the media segment (moof + mdat per
// fragment) of the range into body. 0, or an HTTP status (400 a bad
// query, 404 nothing there, 500 the store failed) with err.
int hls_init_segment(smss_dev *dev, const hls_media_query &q, std::string &body, std::string &err);
int hls_media_segment(smss_dev *dev, const hls_media_query &q, std::string &body, std::string &err);

} // namespace orvex_web
