// The parameter sets of a file being read: AudioSpecificConfig from each
// esds, SPS and PPS from the avcC. Every length is checked against the box.
#include <cinttypes>
#include <cstdlib>

#include "mp4_file.h"
#include "mp4_list.h"
#include "mp4_log.h"
#include "mp4_read.h"

namespace {

// A view of n bytes at p, not owned: it points into a box's payload and is valid while that
// payload stays in place. A null p means not found.
struct span {
    const uint8_t *p;
    uint64_t n;
};

// The first sample entry of a trak (whole box), or an empty span.
span first_entry(mp4_box *trak) {
    mp4_box *stsd = mp4_find_box(mp4__trak_stbl(trak), "stsd");
    // The minimum is the full box header, the entry count and the 8-byte header of one entry.
    if (!stsd || !stsd->data || stsd->size < 12 + 4 + 8) return {nullptr, 0};
    const uint8_t *e = stsd->data + 4;
    uint64_t room = stsd->size - 16;
    uint64_t size = mp4__get_u32(e);
    // Sizes below 8 are refused, including the special values 0 and 1. A span returned with a
    // non-null p thus holds at least a size and a type.
    if (size < 8 || size > room) return {nullptr, 0};
    return {e, size};
}

// The child box of a sample entry with that type, from offset at.
span entry_child(span entry, uint64_t at, const char *type) {
    while (at + 8 <= entry.n) {
        uint64_t size = mp4__get_u32(entry.p + at);
        // A size of at least 8 guarantees that the walk advances; one that overruns the entry ends
        // the search as not found.
        if (size < 8 || size > entry.n - at) break;
        if (std::memcmp(entry.p + at + 4, type, 4) == 0) return {entry.p + at, size};
        at += size;
    }
    return {nullptr, 0};
}

// Reads a descriptor header: tag and expandable length (up to 4 bytes).
bool descriptor(span &s, uint8_t *tag, uint64_t *len) {
    if (s.n < 2) return false;
    *tag = s.p[0];
    uint64_t v = 0, i = 1;
    for (;; ++i) {
        if (i > 4 || i >= s.n) return false;
        // Seven bits per byte, most significant first, with the top bit set while more follow:
        // 0x81 0x05 gives (1 << 7) | 5 = 133.
        v = (v << 7) | (s.p[i] & 0x7F);
        if (!(s.p[i] & 0x80)) break;
    }
    s.p += i + 1;
    s.n -= i + 1;
    // On success s starts at the body and holds at least len bytes, which callers rely on. On
    // failure s may already have moved.
    if (v > s.n) return false;
    *len = v;
    return true;
}

template <typename Node>
Node *append_node(Node *&head, uint32_t &count, const uint8_t *bytes, uint32_t len) {
    // Node and bytes share one allocation, so freeing the node frees both; data points just past
    // the node.
    auto *n = static_cast<Node *>(std::calloc(1, sizeof(Node) + len));
    if (!n) return nullptr;
    n->len = len;
    n->data = reinterpret_cast<uint8_t *>(n + 1);
    if (len) std::memcpy(n->data, bytes, len);
    mp4__ring_append(head, count, n);
    return n;
}

bool handler_is(mp4_box *trak, const char *type) {
    mp4_box *hdlr = mp4_find_box(mp4_find_box(trak, "mdia"), "hdlr");
    return hdlr && hdlr->data && hdlr->size >= 12 + 8 && std::memcmp(hdlr->data + 4, type, 4) == 0;
}

} // namespace

// Adds one node per matching sound track. An error ends the scan, but nodes from earlier tracks
// stay in the list.
int32_t mp4_get_aac_configure(mp4_file *file) {
    mp4_box *moov = mp4_find_box(file->root, "moov");
    mp4_box *t = moov ? moov->children : nullptr;
    for (int32_t i = 0; t && i < moov->child_count; ++i, t = t->next) {
        span e = first_entry(t);
        if (!mp4__type_is(t, "trak") || !e.p || std::memcmp(e.p + 4, "mp4a", 4) != 0 || !handler_is(t, "soun"))
            continue;
        // Sound entries of version 1 and 2 carry 16 or 36 more bytes.
        uint32_t version = e.n >= 18 ? mp4__get_u16(e.p + 16) : 0;
        // Child boxes follow the 8-byte header and 28 bytes of sound fields, so at 36, 52 or 72 by
        // version.
        span esds = entry_child(e, 36 + (version == 1 ? 16 : version == 2 ? 36 : 0), "esds");
        if (!esds.p || esds.n < 12) {
            MP4__ERR(mp4__log_tree, "err: mp4_get_aac_configure() failed when search type 'esds' with %*.*s. %s:%d.\n", 4,
                     4, "mp4a");
            return -10;
        }
        span s{esds.p + 12, esds.n - 12};
        uint8_t tag;
        uint64_t len;
        if (!descriptor(s, &tag, &len) || tag != 3 || len < 3) {
            MP4__ERR(mp4__log_tree,
                     "err: mp4_get_aac_configure() failed because length[%ld] of esdecritag is not correct. %s:%d.\n",
                     static_cast<long>(s.n));
            return -11;
        }
        // Narrowed to this descriptor, so that the nested ones cannot reach past its end.
        s.n = len;
        uint8_t flags = s.p[2];
        // Two bytes of id and the flags, then optional fields in this order. With just the URL
        // flag and a 10-byte URL, skip is 3 + 1 + 10 = 14.
        uint64_t skip = 3 + (flags & 0x80 ? 2 : 0);
        if (flags & 0x40) skip += 1 + (s.n > skip ? s.p[skip] : 0); // URL
        if (flags & 0x20) skip += 2;
        if (skip > s.n) return -11;
        s.p += skip;
        s.n -= skip;
        if (!descriptor(s, &tag, &len) || tag != 4 || len < 15) {
            MP4__ERR(mp4__log_tree,
                     "err: mp4_get_aac_configure() failed because length[%ld] of MP4DecConfigDescrTag is not correct. "
                     "%s:%d.\n",
                     static_cast<long>(len));
            return -11;
        }
        // Thirteen fixed bytes precede the nested descriptor, whose header needs two more, hence
        // the 15 above.
        s = {s.p + 13, len - 13};
        if (!descriptor(s, &tag, &len) || tag != 5 || len < 2) {
            MP4__ERR(mp4__log_tree, "err: mp4_get_aac_configure() failed type %*.*s is not correct. %s:%d.\n", 4, 4,
                     "esds");
            return -11;
        }
        mp4_aac_data *n = append_node(file->aac.list, file->aac.count, s.p, 2);
        if (!n) {
            MP4__ERR(mp4__log_tree, "err: mp4_get_aac_configure failed when alloc memory for data. %s:%d.\n");
            return -1;
        }
        // The bytes 0x12 0x10 give object type 2, frequency index 4 and 2 channels.
        n->object_type = s.p[0] >> 3;
        n->sampling_frequency_index = ((s.p[0] & 7u) << 1) | (s.p[1] >> 7);
        n->channels = (s.p[1] >> 3) & 7;
    }
    return 0;
}

int32_t mp4_get_h264_configure(mp4_file *file) {
    mp4_box *moov = mp4_find_box(file->root, "moov");
    mp4_box *t = moov ? moov->children : nullptr;
    for (int32_t i = 0; t && i < moov->child_count; ++i, t = t->next) {
        span e = first_entry(t);
        if (!mp4__type_is(t, "trak") || !e.p || std::memcmp(e.p + 4, "avc1", 4) != 0) continue;
        if (e.n < 86) return -2;
        span avcc = entry_child(e, 86, "avcC");
        // The box header, five fixed bytes and the two set counts are the least an avcC can hold.
        if (!avcc.p || avcc.n < 8 + 7) return -8;
        int32_t width = static_cast<int32_t>(mp4__get_u16(e.p + 32));
        int32_t height = static_cast<int32_t>(mp4__get_u16(e.p + 34));
        const uint8_t *p = avcc.p + 8 + 5;
        const uint8_t *end = avcc.p + avcc.n;
        for (int list = 0; list < 2; ++list) {
            if (p >= end) return -2;
            // The SPS count shares its byte with three reserved bits, so 0xE1 means one set; the
            // PPS count uses the whole byte.
            uint32_t count = list == 0 ? (*p & 0x1F) : *p;
            ++p;
            for (uint32_t k = 0; k < count; ++k) {
                if (end - p < 2) return -2;
                uint32_t len = mp4__get_u16(p);
                // The two length bytes are known to be there, so the subtraction cannot go
                // negative. Sets appended before an error stay in the file's lists.
                if (static_cast<uint64_t>(end - p - 2) < len) return -2;
                auto &l = list == 0 ? file->h264.sps : file->h264.pps;
                mp4_h264_data *n = append_node(l.list, l.count, p + 2, len);
                if (!n) return -1;
                n->width = list == 0 ? width : 0;
                n->height = list == 0 ? height : 0;
                p += 2 + len;
            }
        }
        return 0; // the first video track describes the file
    }
    return 0;
}
