// H.264 NAL units: Annex B and length-prefixed splitting, emulation
// prevention in both directions.
#include "esparse.h"
#include "h264_scan.h"

#include "basekit.h"

#include <cstdint>
#include <cstdlib>

namespace {

int32_t g_level = 6;

void log_register() {
    // Function-local static: registration runs once even on concurrent first calls.
    static const bool once = (printf_ex_init("lib.orvex.esparse.video_h264", &g_level), true);
    (void)once;
}

const char k_src[] = "src/frameworks/lib/orvex/esparse/video_h264";

#define H264_ERR(text)                                                                 \
    do {                                                                               \
        log_register();                                                                \
        if (printf_ex_level(&g_level) >= 1)                                            \
            printf_ex("err: " text " %s:%d\r\n", k_src, __LINE__);                     \
    } while (0)

// Appends one entry, growing the array 4 entries at a time. False when the
// allocation fails (the array is then freed and nulled).
bool list_push(mfmt_video_h264_nal *&list, uint32_t &n, uint32_t len, const uint8_t *data, uint32_t ep) {
    if (n % 4 == 0) {
        void *p = std::realloc(list, (static_cast<size_t>(n) + 4) * sizeof(mfmt_video_h264_nal));
        if (!p) {
            std::free(list);
            list = nullptr;
            return false;
        }
        list = static_cast<mfmt_video_h264_nal *>(p);
    }
    list[n++] = {len, data, ep};
    return true;
}

} // namespace

extern "C" const uint8_t *mfmt_video_h264_get_nal(const uint8_t *buf, uint32_t len, int32_t *nal_len,
                                                  uint32_t *ep_count) {
    if (!buf || len < 3 || !nal_len) {
        H264_ERR("mfmt_video_h264_get_nal() failed with invalid param.");
        return nullptr;
    }
    mfmt__h264_hit hit;
    mfmt__h264_scan(buf, len, &hit);
    // A unit never exceeds len bytes, so its length fits when len does;
    // longer units are reported as running to the end.
    *nal_len = hit.len <= INT32_MAX ? static_cast<int32_t>(hit.len) : -1;
    if (ep_count) *ep_count = hit.ep_count;
    return buf + hit.start;
}

extern "C" mfmt_video_h264_nal *mfmt_video_h264_nal_list_create(const uint8_t *buf, uint32_t len,
                                                                uint32_t *count) {
    if (!buf || len == 0 || !count) {
        H264_ERR("mfmt_video_h264_nal_list_create() failed with invalid param.");
        return nullptr;
    }
    mfmt_video_h264_nal *list = nullptr;
    uint32_t n = 0;
    uint32_t pos = 0;
    while (pos < len) {
        const uint32_t rest = len - pos;
        if (rest < 3) { // only a 1- or 2-byte buffer gets here
            H264_ERR("mfmt_video_h264_get_nal() failed with invalid param.");
            *count = n;
            return list;
        }
        mfmt__h264_hit hit;
        mfmt__h264_scan(buf + pos, rest, &hit);
        const uint32_t at = pos + hit.start;
        const uint32_t nal_len = hit.len < 0 ? len - at : static_cast<uint32_t>(hit.len);
        if (nal_len > 0 && !list_push(list, n, nal_len, buf + at, hit.ep_count)) {
            H264_ERR("mfmt_video_h264_nal_list_create() failed when malloc().");
            return nullptr;
        }
        pos = at + nal_len;
    }
    *count = n;
    return list;
}

extern "C" mfmt_video_h264_nal *mfmt_video_h264_nal_list_create2(const uint8_t *buf, uint32_t len,
                                                                 uint32_t *count) {
    if (!buf || len < 4 || !count) {
        H264_ERR("mfmt_video_h264_nal_list_create2() failed with invalid param.");
        return nullptr;
    }
    mfmt_video_h264_nal *list = nullptr;
    uint32_t n = 0;
    uint64_t pos = 0;
    for (;;) {
        const uint8_t *p = buf + pos;
        const uint32_t l = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        // 64-bit sum: a prefix near 4 GiB must not wrap past the check.
        if (pos + 4 + l > len) {
            H264_ERR("mfmt_video_h264_nal_list_create2() meet a overflow nal.");
            break;
        }
        if (l != 0 && !list_push(list, n, l, p + 4, 0)) {
            H264_ERR("mfmt_video_h264_nal_list_create() failed when malloc().");
            return nullptr;
        }
        pos += 4 + uint64_t{l};
        if (pos + 4 > len) break;
    }
    *count = n;
    return list;
}

extern "C" int32_t mfmt_video_h264_nal_list_destroy(mfmt_video_h264_nal *list) {
    std::free(list);
    return 0;
}

extern "C" int32_t mfmt_video_h264_nal_to_raw(const uint8_t *src, uint32_t src_len, uint8_t *dst,
                                              uint32_t dst_len, uint32_t *zero_run) {
    uint32_t z = zero_run ? *zero_run : 0;
    if (!src || !dst || src_len == 0) {
        H264_ERR("mfmt_video_h264_nal_convert_to_raw() failed with invalid param.");
        return -1;
    }
    // Results are signed 32-bit: room beyond that cannot be reported.
    dst_len = dst_len > INT32_MAX ? INT32_MAX : dst_len;
    uint32_t i = 0, j = 0;
    if (z >= 2) { // the previous piece ended in 00 00: an opening 03 is dropped
        z = 0;
        if (src[0] == 3) i = 1;
    }
    while (i < src_len && j < dst_len) {
        const uint8_t b = src[i];
        uint32_t step = 1;
        if (b != 0) {
            z = 0;
        } else if (++z == 2) {
            if (i + 1 < src_len) {
                z = 0;
                if (src[i + 1] == 3) step = 2;
            }
            // else: the pair ends this piece; keep z = 2 for the next one
        }
        dst[j++] = b;
        i += step;
    }
    if (i < src_len) {
        H264_ERR("mfmt_video_h264_nal_convert_to_raw() buffer overflow.");
        return -2;
    }
    if (zero_run) *zero_run = z;
    return static_cast<int32_t>(j);
}

extern "C" int32_t mfmt_video_h264_raw_to_nal(const uint8_t *src, uint32_t src_len, uint8_t *dst,
                                              uint32_t dst_len) {
    if (!src || !dst || src_len == 0) {
        H264_ERR("mfmt_video_h264_nal_convert_to_raw() failed with invalid param.");
        return -1;
    }
    dst_len = dst_len > INT32_MAX ? INT32_MAX : dst_len;
    uint32_t z = 0, j = 0;
    for (uint32_t i = 0; i < src_len; ++i) {
        const uint8_t b = src[i];
        const bool insert = b == 0 && z == 1 && i + 1 < src_len && src[i + 1] <= 3;
        // Room for the byte, and for the 03 only when one follows.
        if (j + (insert ? 2u : 1u) > dst_len) {
            H264_ERR("mfmt_video_h264_nal_convert_to_raw() buffer overflow.");
            return -2;
        }
        dst[j++] = b;
        if (b != 0) {
            z = 0;
        } else if (++z == 2) {
            if (insert) dst[j++] = 3;
            z = 0;
        }
    }
    return static_cast<int32_t>(j);
}
