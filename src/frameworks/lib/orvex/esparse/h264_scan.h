// Start-code scanning shared by the NAL splitters.
#pragma once

#include <cstdint>

// One NAL unit found by mfmt__h264_scan, offsets relative to the scanned
// buffer. start is 0 when no start code was met (the unit is the whole
// buffer); len is -1 when the unit runs to the end of the buffer.
struct mfmt__h264_hit {
    uint32_t start;
    int64_t len;
    uint32_t ep_count;
};

// First i in [from, len - 2) with buf[i] == buf[i + 1] == 0, or len - 2
// when there is none. len >= 3.
uint32_t mfmt__h264_find_zero_pair(const uint8_t *buf, uint32_t from, uint32_t len);

// Finds the first NAL unit of buf (len >= 3): the unit after the first
// start code, ending where the next start code begins (its leading and
// trailing zero bytes trimmed), with the 00 00 03 sequences inside it.
void mfmt__h264_scan(const uint8_t *buf, uint32_t len, mfmt__h264_hit *hit);
