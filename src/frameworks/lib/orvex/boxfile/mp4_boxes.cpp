// Payloads of the header boxes (ftyp, mvhd, tkhd, mdhd, hdlr, media
// headers, dref, stsd, elst) and the size setters of the containers.
#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "mp4_build.h"
#include "mp4_log.h"

namespace {

constexpr uint32_t k_epoch_1904 = 2082844800u; // seconds from 1904-01-01 to 1970-01-01

// Frees the old payload and gives the box a zero-filled one of len bytes.
bool new_payload(mp4_box *b, uint32_t len) {
    // The old payload is dropped and the fields reset before the allocation, so a failed calloc
    // leaves a consistent empty box of size 12 with no stale pointer. version_flags is left alone,
    // which put_tkhd relies on to keep the track flags.
    std::free(b->data);
    b->data = nullptr;
    b->data_cap = 0;
    // 12 is the 8-byte header plus the 4-byte version word, so this helper suits full boxes only;
    // set_ftyp_box does its own allocation for that reason. With len 96 the size ends at 108.
    b->size = 12;
    if (len == 0) return true;
    b->data = static_cast<uint8_t *>(std::calloc(1, len));
    if (!b->data) return false;
    b->data_cap = len;
    b->size += len;
    return true;
}

// Writes 36 bytes, nine big-endian words, so the caller must have that much room from p.
void put_matrix(uint8_t *p) {
    static const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) mp4__put_u32(p + 4 * i, unity[i]);
}

// Adds the sizes of all children; 0 when there are none.
uint64_t children_size(const mp4_box *b) {
    uint64_t sum = 0;
    const mp4_box *c = b->children;
    // The ring is circular and next never becomes null, so child_count is what ends the walk; the
    // test on c covers a box without children.
    for (int32_t i = 0; c && i < b->child_count; ++i, c = c->next) sum += c->size;
    return sum;
}

} // namespace

// The sum is made in 64 bits and cut to the low 32, the width of the version 0 time fields. A
// system time of 1000000000 gives 3082844800. Version 1 boxes store this same value, zero-extended
// to 64 bits.
uint32_t mp4__writer_time() {
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + k_epoch_1904);
}

// Replaces any earlier payload with the fixed 24 bytes. This box has no version word, so the size
// is 8 + 24 = 32. If the allocation fails the box is left empty with size 8.
int32_t set_ftyp_box(mp4_box *ftyp) {
    if (!ftyp) return -2;
    static const char payload[24] = {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm',
                                     'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
    std::free(ftyp->data);
    ftyp->data = static_cast<uint8_t *>(std::malloc(sizeof payload));
    if (!ftyp->data) {
        ftyp->data_cap = 0;
        ftyp->size = 8;
        return -1;
    }
    std::memcpy(ftyp->data, payload, sizeof payload);
    ftyp->data_cap = sizeof payload;
    ftyp->size = 8 + sizeof payload;
    return 0;
}

namespace {

// Creation and modification times, then the time scale and the duration:
// 32-bit fields in version 0, 64-bit times and duration in version 1.
// Returns where the fields after the duration begin.
uint8_t *put_times(uint8_t *p, uint32_t version, uint32_t time_scale, uint64_t duration) {
    // The clock is read once, so both times in the box are equal.
    const uint32_t now = mp4__writer_time();
    if (version == 1) {
        mp4__put_u64(p, now);
        mp4__put_u64(p + 8, now);
        mp4__put_u32(p + 16, time_scale);
        mp4__put_u64(p + 20, duration);
        return p + 28;
    }
    mp4__put_u32(p, now);
    mp4__put_u32(p + 4, now);
    mp4__put_u32(p + 8, time_scale);
    mp4__put_u32(p + 12, static_cast<uint32_t>(duration));
    return p + 16;
}

int32_t put_mvhd(mp4_box *mvhd, uint32_t version, uint32_t time_scale, uint64_t duration, uint32_t next_track_id) {
    // The fields after the times take 80 bytes in both versions: 16 + 80 = 96 for version 0 and 28
    // + 80 = 108 for version 1. A change to put_times must be matched here.
    if (!new_payload(mvhd, version == 1 ? 108 : 96)) {
        MP4__ERR(mp4__log_tree, "err: set_mvhd_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    // From here p points past the duration, so the offsets below hold for both versions. The
    // matrix fills p + 16 to p + 51 and the track id ends the payload at p + 79; bytes not written
    // stay zero from calloc.
    uint8_t *p = put_times(mvhd->data, version, time_scale, duration);
    mp4__put_u32(p, 0x00010000);
    mp4__put_u16(p + 4, 0x0100);
    put_matrix(p + 16);
    mp4__put_u32(p + 76, next_track_id);
    mvhd->version_flags = version << 24;
    return 0;
}

} // namespace

// Zero is refused for the time scale, the duration and the next track id, and the box is untouched
// in that case. A successful call replaces the whole payload, so it may be repeated with newer
// values.
int32_t set_mvhd_box(mp4_box *mvhd, uint32_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t next_track_id) {
    (void)version; // version 0; mp4__set_mvhd_box64 gives version 1 where it is needed
    if (!mvhd || !time_scale || !duration || !next_track_id) {
        MP4__ERR(mp4__log_tree,
                 "err: set_mvhd_box() failed with bad params mvhd[%p], next_track_id[%lu], time_scale[%lu], "
                 "duration[%lu]. %s:%d.\n",
                 static_cast<void *>(mvhd), static_cast<unsigned long>(next_track_id),
                 static_cast<unsigned long>(time_scale), static_cast<unsigned long>(duration));
        return -2;
    }
    return put_mvhd(mvhd, 0, time_scale, duration, next_track_id);
}

int32_t mp4__set_mvhd_box64(mp4_box *mvhd, uint32_t time_scale, uint64_t duration, uint32_t next_track_id) {
    // A duration of 4294967295 still goes out as version 0; 4294967296 is the first to need
    // version 1. A zero duration takes the first path and is refused there, which is why the check
    // below does not repeat that test.
    if (duration <= UINT32_MAX)
        return set_mvhd_box(mvhd, 0, time_scale, static_cast<uint32_t>(duration), next_track_id);
    if (!mvhd || !time_scale || !next_track_id) return -2;
    return put_mvhd(mvhd, 1, time_scale, duration, next_track_id);
}

namespace {

// Both versions end in the same 60 bytes, so p is moved past the differing part first: 20 + 60 =
// 80 or 32 + 60 = 92. The 4 bytes between the track id and the duration are skipped and stay zero.
int32_t put_tkhd(mp4_box *tkhd, uint32_t version, uint32_t track_id, uint64_t duration, int32_t is_audio,
                 uint32_t width, uint32_t height) {
    if (!new_payload(tkhd, version == 1 ? 92 : 80)) {
        MP4__ERR(mp4__log_tree, "err: set_tkhd_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t *p = tkhd->data;
    const uint32_t now = mp4__writer_time();
    if (version == 1) {
        mp4__put_u64(p, now);
        mp4__put_u64(p + 8, now);
        mp4__put_u32(p + 16, track_id);
        mp4__put_u64(p + 24, duration);
        p += 32;
    } else {
        mp4__put_u32(p, now);
        mp4__put_u32(p + 4, now);
        mp4__put_u32(p + 8, track_id);
        mp4__put_u32(p + 16, static_cast<uint32_t>(duration));
        p += 20;
    }
    mp4__put_u16(p + 12, is_audio ? 0x0100 : 0);
    put_matrix(p + 16);
    // Width and height are fixed-point with the whole pixels in the upper 16 bits: 1920 is stored
    // as 0x07800000.
    mp4__put_u32(p + 52, (width & 0xFFFF) << 16);
    mp4__put_u32(p + 56, (height & 0xFFFF) << 16);
    // The flags (enabled, in movie) are the writer's.
    tkhd->version_flags = (version << 24) | (tkhd->version_flags & 0xFFFFFFu);
    return 0;
}

} // namespace

int32_t set_tkhd_box(mp4_box *tkhd, uint32_t version, uint32_t track_id, uint32_t duration,
                     int32_t is_audio, uint32_t width, uint32_t height) {
    (void)version; // version 0; mp4__set_tkhd_box64 gives version 1 where it is needed
    if (!tkhd || !track_id || !duration) {
        MP4__ERR(mp4__log_tree,
                 "err: set_tkhd_box() failed with bad params tkhd[%p], track_id[%lu], duration[%lu]. %s:%d.\n",
                 static_cast<void *>(tkhd), static_cast<unsigned long>(track_id),
                 static_cast<unsigned long>(duration));
        return -2;
    }
    return put_tkhd(tkhd, 0, track_id, duration, is_audio, width, height);
}

// Selects the version by duration in the same way as mp4__set_mvhd_box64. Either path keeps the
// low 24 flag bits already in the box, so the flags may be set before or after this call as long
// as the version bits are preserved.
int32_t mp4__set_tkhd_box64(mp4_box *tkhd, uint32_t track_id, uint64_t duration, int32_t is_audio, uint32_t width,
                            uint32_t height) {
    if (duration <= UINT32_MAX)
        return set_tkhd_box(tkhd, 0, track_id, static_cast<uint32_t>(duration), is_audio, width, height);
    if (!tkhd || !track_id) return -2;
    return put_tkhd(tkhd, 1, track_id, duration, is_audio, width, height);
}

namespace {

// The mdhd payload: version 0 with 32-bit times and duration, 1 with
// 64-bit ones.
int32_t put_mdhd(mp4_box *mdhd, uint32_t version, uint32_t time_scale, uint64_t duration, uint32_t language) {
    const uint32_t wide = version == 1 ? 8 : 4;
    // Three fields vary in width (two times and the duration); the other 8 bytes are the time
    // scale, the language and two trailing zero bytes. That makes 3 * 4 + 8 = 20 bytes in version
    // 0 and 3 * 8 + 8 = 32 in version 1.
    if (!new_payload(mdhd, 3 * wide + 8)) {
        MP4__ERR(mp4__log_tree, "err: set_mdhd_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t *p = mdhd->data;
    const uint32_t now = mp4__writer_time();
    auto put = [&](uint8_t *at, uint64_t v) { wide == 8 ? mp4__put_u64(at, v) : mp4__put_u32(at, static_cast<uint32_t>(v)); };
    put(p, now);
    put(p + wide, now);
    mp4__put_u32(p + 2 * wide, time_scale);
    put(p + 2 * wide + 4, duration);
    // Only the low 16 bits of language are stored, already packed by the caller. The offset is 16
    // in version 0 and 28 in version 1.
    mp4__put_u16(p + 3 * wide + 4, language);
    mdhd->version_flags = version << 24;
    return 0;
}

} // namespace

// Here the caller's version does select the layout, unlike in the mvhd and tkhd setters: 1 gives
// 64-bit fields even though this duration is a 32-bit value.
int32_t set_mdhd_box(mp4_box *mdhd, uint32_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t language) {
    if (!mdhd || !time_scale || !duration) {
        MP4__ERR(mp4__log_tree,
                 "err: set_mdhd_box() failed with bad params mdhd[%p], time_scale[%lu], duration[%lu]. %s:%d.\n",
                 static_cast<void *>(mdhd), static_cast<unsigned long>(time_scale),
                 static_cast<unsigned long>(duration));
        return -2;
    }
    return put_mdhd(mdhd, version, time_scale, duration, language);
}

// Version 1 is used only when the duration exceeds 32 bits; a zero duration is refused by
// set_mdhd_box.
int32_t mp4__set_mdhd_box64(mp4_box *mdhd, uint32_t time_scale, uint64_t duration, uint32_t language) {
    if (duration <= UINT32_MAX) return set_mdhd_box(mdhd, 0, time_scale, static_cast<uint32_t>(duration), language);
    if (!mdhd || !time_scale) return -2;
    return put_mdhd(mdhd, 1, time_scale, duration, language);
}

// handler_type must supply at least 4 readable bytes and name at least name_len. The cap on
// name_len also keeps the 32-bit length sum below from wrapping.
int32_t set_hdlr_box(mp4_box *hdlr, uint32_t version_flags, const char *handler_type, const char *name,
                     uint32_t name_len) {
    if (!hdlr || !handler_type || !name || !name_len || name_len > 0xFFFF) {
        MP4__ERR(mp4__log_tree,
                 "err: set_hdlr_box() failed with bad params hdlr[%p], handler_type[%s], name[%s], "
                 "name_len[%lu]. %s:%d.\n",
                 static_cast<void *>(hdlr), handler_type ? handler_type : "", name ? name : "",
                 static_cast<unsigned long>(name_len));
        return -2;
    }
    // 20 bytes precede the name, and the one extra byte stays zero and terminates it, so name need
    // not include a terminator. A 12-byte name gives a payload of 33 bytes and a box of 45.
    if (!new_payload(hdlr, name_len + 21)) {
        MP4__ERR(mp4__log_tree, "err: set_hdlr_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    std::memcpy(hdlr->data + 4, handler_type, 4);
    std::memcpy(hdlr->data + 20, name, name_len);
    hdlr->version_flags = version_flags;
    return 0;
}

// The 8 payload bytes stay zero; the version word carries flag 1.
int32_t set_vmhd_box(mp4_box *vmhd) {
    if (!vmhd) return -2;
    if (!new_payload(vmhd, 8)) return -1;
    vmhd->version_flags = 1;
    return 0;
}

// The 4 payload bytes stay zero, as does the version word.
int32_t set_smhd_box(mp4_box *smhd) {
    if (!smhd) return -2;
    if (!new_payload(smhd, 4)) return -1;
    smhd->version_flags = 0;
    return 0;
}

// The result is a bare 12-byte box: location and location_len reach the error message, not the
// payload. Callers state through version_flags how the entry is to be read.
int32_t set_url_box(mp4_box *url, uint32_t version_flags, const char *location, uint32_t location_len) {
    if (!url) {
        MP4__ERR(mp4__log_tree,
                 "err: set_url_box() failed with bad params url[%p], location[%s], location_len[%lu]. %s:%d.\n",
                 static_cast<void *>(url), location ? location : "",
                 static_cast<unsigned long>(location_len));
        return -2;
    }
    // A length of 0 allocates nothing and cannot fail, so the result needs no check.
    new_payload(url, 0);
    url->version_flags = version_flags;
    return 0;
}

// Appends a serialized copy of data_entry, which stays the caller's and is not linked into the
// tree. Each call adds one entry, so calling twice with the same box lists it twice. On failure
// dref is unchanged.
int32_t set_dref_box(mp4_box *dref, const mp4_box *data_entry) {
    if (!dref || !data_entry || data_entry->size < 12 || data_entry->size > 0xFFFF ||
        (data_entry->size > 12 && !data_entry->data)) {
        MP4__ERR(mp4__log_tree, "err: set_dref_box() failed with bad params dref[%p], data_entry[%p]. %s:%d.\n",
                 static_cast<void *>(dref), static_cast<const void *>(data_entry));
        return -2;
    }
    // An empty dref starts with room for the 4-byte entry count. With 12-byte entries the first
    // call gives old_len 4 and new_len 16, and the second 16 and 28; the box size goes from 12 to
    // 28 to 40.
    uint64_t old_len = dref->data ? dref->size - 12 : 4;
    uint64_t new_len = old_len + data_entry->size;
    auto *p = static_cast<uint8_t *>(std::realloc(dref->data, new_len));
    if (!p) {
        MP4__ERR(mp4__log_tree, "err: set_dref_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    // This test asks whether there was a payload before the call, so it must come before
    // dref->data is replaced. realloc does not clear new memory, hence the explicit zero count.
    if (!dref->data) {
        mp4__put_u32(p, 0);
        dref->size += 4;
    }
    dref->data = p;
    dref->data_cap = new_len;
    mp4__put_u32(p, mp4__get_u32(p) + 1);
    // The entry's header is rebuilt from its fields, since data holds just what follows the
    // version word. set_stsd_box differs: it copies a whole box as it stands.
    uint8_t *e = p + old_len;
    mp4__put_u32(e, static_cast<uint32_t>(data_entry->size));
    std::memcpy(e + 4, data_entry->type, 4);
    mp4__put_u32(e + 8, data_entry->version_flags);
    if (data_entry->size > 12) std::memcpy(e + 12, data_entry->data, data_entry->size - 12);
    dref->size += data_entry->size;
    return 0;
}

// sample_entry->data must hold the complete entry, its own 8-byte header included, because size
// bytes are copied from it. Checking size against data_cap keeps that copy inside the allocation.
int32_t set_stsd_box(mp4_box *stsd, const mp4_box *sample_entry) {
    if (!stsd || !sample_entry || !sample_entry->data || sample_entry->size < 8 ||
        sample_entry->size > sample_entry->data_cap) {
        MP4__ERR(mp4__log_tree, "err: set_stsd_box() failed with bad params stsd[%p], sample_entry[%p]. %s:%d.\n",
                 static_cast<void *>(stsd), static_cast<const void *>(sample_entry));
        return -2;
    }
    // Same growth scheme as in set_dref_box: a 4-byte count, then the entries back to back. An
    // entry of 100 bytes added to an empty stsd gives new_len 104 and a box size of 116.
    uint64_t old_len = stsd->data ? stsd->size - 12 : 4;
    uint64_t new_len = old_len + sample_entry->size;
    auto *p = static_cast<uint8_t *>(std::realloc(stsd->data, new_len));
    if (!p) {
        if (stsd->data)
            MP4__ERR(mp4__log_tree, "err: set_stsd_box() failed because realloc memory failed. %s:%d.\n");
        else
            MP4__ERR(mp4__log_tree, "err: set_stsd_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    if (!stsd->data) {
        mp4__put_u32(p, 0);
        stsd->size += 4;
    }
    stsd->data = p;
    stsd->data_cap = new_len;
    mp4__put_u32(p, mp4__get_u32(p) + 1);
    std::memcpy(p + old_len, sample_entry->data, sample_entry->size);
    stsd->size += sample_entry->size;
    return 0;
}

// Writes one entry for the media, preceded by an empty one when empty_ms is not zero. The
// durations are stored as given, without scaling. media_time is a signed field, so values above
// INT64_MAX are refused.
int32_t set_elst_box(mp4_box *elst, uint64_t empty_ms, uint64_t media_ms, uint64_t media_time) {
    if (!elst || media_time > INT64_MAX) return -2;
    // Version 1 (64-bit durations and times) only where version 0 cannot hold them.
    const bool wide = empty_ms > UINT32_MAX || media_ms > UINT32_MAX || media_time > INT32_MAX;
    // An entry is a duration, a time and a 4-byte rate: 4 + 4 + 4 or 8 + 8 + 4. One wide value
    // widens both entries, since the version applies to the whole box. A media_time of 3000000000
    // needs it, as it would read as negative in 32 bits.
    const uint32_t entry = wide ? 20 : 12;
    const uint32_t entries = empty_ms ? 2 : 1;
    if (!new_payload(elst, 4 + entry * entries)) return -1;
    uint8_t *p = elst->data;
    mp4__put_u32(p, entries);
    p += 4;
    // p is captured by reference and moves on one entry per call, so the order of the calls is the
    // order in the file.
    auto put = [&](uint64_t duration, uint64_t time) {
        if (wide) {
            mp4__put_u64(p, duration);
            mp4__put_u64(p + 8, time);
        } else {
            mp4__put_u32(p, static_cast<uint32_t>(duration));
            mp4__put_u32(p + 4, static_cast<uint32_t>(time));
        }
        mp4__put_u32(p + entry - 4, 0x00010000);
        p += entry;
    };
    // The cast in the narrow branch keeps the low 32 bits, all ones, so the value reads as -1 in
    // both versions. This entry has to come first to delay the media.
    if (empty_ms) put(empty_ms, UINT64_MAX); // media_time -1: nothing plays
    put(media_ms, media_time);
    elst->version_flags = wide ? 1u << 24 : 0;
    return 0;
}

// Only the size changes: no payload is allocated, so size then counts bytes that data does not
// hold. Repeated calls add up.
int32_t set_skip_box(mp4_box *skip, uint64_t len) {
    if (!skip) {
        MP4__ERR(mp4__log_tree, "err: set_skip_box() failed with bad params skip[%p]. %s:%d.\n",
                 static_cast<void *>(skip));
        return -2;
    }
    skip->size += len;
    return 0;
}

// Reserves len bytes in the size alone, like set_skip_box.
int32_t set_wide_box(mp4_box *wide, uint64_t len) {
    if (!wide) {
        MP4__ERR(mp4__log_tree, "err: set_skip_box() failed with bad params wide[%p]. %s:%d.\n",
                 static_cast<void *>(wide));
        return -2;
    }
    wide->size += len;
    return 0;
}

// Media bytes are not kept in the tree; the box only accounts for their length. len is an
// increment, not a new total.
int32_t set_mdat_box(mp4_box *mdat, uint64_t len) {
    if (!mdat) {
        MP4__ERR(mp4__log_tree, "err: set_mdat_box() failed with bad params mdat[%p]. %s:%d.\n",
                 static_cast<void *>(mdat));
        return -2;
    }
    mdat->size += len;
    return 0;
}

// Each setter adds the children's sizes to the box's own header size: a size of 8 with children of
// 20 and 12 becomes 40. The children must have their final sizes first, so the calls run from the
// innermost container outwards, once per box, since a second call would add the same children
// again. A container without children is refused and left unchanged.
#define MP4__CONTAINER_SETTER(fn, code, fmt)                                                   \
    int32_t fn(mp4_box *box) {                                                                 \
        uint64_t sub_len = box ? children_size(box) : 0;                                       \
        if (!box || sub_len == 0) {                                                            \
            MP4__ERR(mp4__log_tree, fmt, static_cast<void *>(box),                             \
                     static_cast<unsigned long>(sub_len));                                     \
            return code;                                                                       \
        }                                                                                      \
        box->size += sub_len;                                                                  \
        return 0;                                                                              \
    }

// The error code is part of each setter's result: trak and mdia return -3, the others -2. For a
// track the order is stbl and dinf, then minf, mdia and trak, with edts also before trak, and moov
// last.
MP4__CONTAINER_SETTER(set_trak_box, -3,
                      "err: set_trak_box() failed because bad params trak[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_mdia_box, -3,
                      "err: set_mdia_box() failed with bad params mdia[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_minf_box, -2,
                      "err: set_minf_box() failed because bad params minf[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_stbl_box, -2,
                      "err: set_stbl_box() failed with bad params stbl[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_dinf_box, -2,
                      "err: set_dinf_box() failed with bad params dinf[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_edts_box, -2,
                      "err: set_edts_box() failed with bad params edts[%p], sub_len[%lu]. %s:%d.\n")
MP4__CONTAINER_SETTER(set_moov_box, -2,
                      "err: set_moov_box() failed with bad params moov[%p], sub_len[%lu]. %s:%d.\n")
