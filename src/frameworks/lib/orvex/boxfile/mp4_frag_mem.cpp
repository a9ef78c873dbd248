// Memory output of the fragmented writer: finished segments wait in order
// until the caller copies them into its own buffers.
#include "mp4_frag.h"
#include "mp4_log.h"

// Builds the segment aside and queues it only if its size equals info.len. On a mismatch the queue
// and out_pos stay as they were.
int32_t mp4__frag_mem_put(mp4_frag *frag, const mp4_frag_segment &info, const std::vector<uint8_t> &head) {
    mp4__frag_seg seg;
    seg.info = info;
    seg.bytes.reserve(info.len);
    seg.bytes.insert(seg.bytes.end(), head.begin(), head.end());
    // Other kinds consist of head alone, even if the tracks hold samples.
    if (info.kind == MP4_FRAG_SEG_MEDIA)
        for (const mp4__frag_track &t : frag->tracks) seg.bytes.insert(seg.bytes.end(), t.data.begin(), t.data.end());
    if (seg.bytes.size() != info.len) return MP4_ERR_PARAM;
    frag->ready.push_back(std::move(seg));
    frag->out_pos += info.len;
    return 0;
}

// Hands out the oldest segment: 0 when copied and removed, 1 with seg zeroed when none waits. File
// output is refused.
extern "C" int32_t mp4_frag_next_segment(mp4_frag *frag, mp4_frag_segment *seg, uint8_t *buf, uint32_t buf_size) try {
    if (!frag || frag->magic != k_mp4_frag_magic || !seg || frag->fd >= 0) {
        MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_next_segment(frag[%p], seg[%p], buf[%p], buf_size[%ld]) failed with invalid param. %s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(frag), static_cast<void *>(seg), static_cast<void *>(buf),
                 static_cast<long>(buf_size));
        return MP4_ERR_ARG;
    }
    if (frag->ready.empty()) {
        *seg = {};
        return 1;
    }
    const mp4__frag_seg &next = frag->ready.front();
    *seg = next.info;
    // seg is already filled in and the segment stays queued, so a call with a null buf tells the
    // length to allocate before calling again.
    if (!buf || buf_size < next.info.len) return MP4_ERR_SMALL;
    std::memcpy(buf, next.bytes.data(), next.info.len);
    frag->ready.pop_front();
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)
