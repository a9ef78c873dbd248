// The reading entries: tracks, sequential reads, lookups, seeking.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <unistd.h>

#include "mp4_file.h"
#include "mp4_list.h"
#include "mp4_log.h"
#include "mp4_read.h"

namespace {

// Accepts the name with or without its terminating zero in the count: "aac" matches with len 3,
// and with len 4 if t[3] is 0. The length test comes first, so memcmp stays within len bytes.
bool type_is(const char *t, uint32_t len, const char *want) {
    size_t n = std::strlen(want);
    return (len == n || (len == n + 1 && t[n] == 0)) && std::memcmp(t, want, n) == 0;
}

// Type of the first sample entry of a trak, or null.
const uint8_t *entry_type(mp4_box *trak) {
    mp4_box *stsd = mp4_find_box(mp4__trak_stbl(trak), "stsd");
    if (!stsd || !stsd->data || stsd->size < 12 + 16) return nullptr;
    // Skips the entry count and the first entry's size, 4 bytes each, to reach the four type
    // characters. They are not zero-terminated, so compare them with memcmp.
    return stsd->data + 8;
}

// Whether the sample's bytes lie inside the file (offsets are the file's).
bool in_file(const mp4_file *file, const mp4_sample_info &info) {
    // The offset is tested first so that the subtraction cannot wrap. In a file of 1000 bytes,
    // offset 900 allows a size of 100 but not 101.
    return info.offset <= file->file_size && info.size <= file->file_size - info.offset;
}

// Gate for the entries that read samples: the handle must carry the magic, have a read context and
// belong to a file that was not opened for writing.
bool reading(const mp4_track *t) {
    return t && t->magic == k_mp4_track_magic && t->rd && t->file && !t->file->writable;
}

// 0, or the errno of a failed read (EIO for the end of the file).
int32_t read_at(int fd, uint8_t *out, uint64_t len, uint64_t pos) {
    // pread may deliver less than asked, so the loop goes on from where it stopped. It takes its
    // position as an argument and leaves the descriptor's own offset alone, so the stream is not
    // disturbed.
    while (len) {
        const ssize_t n = pread(fd, out, len, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno ? errno : EIO;
        if (n == 0) return EIO;
        out += n;
        len -= uint64_t(n);
        pos += uint64_t(n);
    }
    return 0;
}

} // namespace

extern "C" mp4_track *mp4_file_open_track(mp4_file *file, const char *media_type, uint32_t type_len) try {
    // media_type need not be zero-terminated, so the log prints at most type_len characters of it,
    // capped at 8.
    int type_w = static_cast<int>(type_len < 8 ? type_len : 8);
    bool ok = file && file->magic == k_mp4_file_magic && !file->writable && media_type && type_len;
    // The name is taken from the file only after all checks have passed; a bad handle is logged
    // with an empty name.
    const char *name = ok && file->file_name.data ? file->file_name.data : "";
#define MP4__OPEN_ERR(reason)                                                                                   \
    MP4__ERR(mp4__log_lib,                                                                                      \
             "[%s] err: mp4_file_open_track(file[%p{%.256s}], media_type[%p{%*.*s}], type_len[%ld]) " reason      \
             " %s:%d\r\n",                                                                                      \
             MP4__NOW(), static_cast<void *>(file), name, static_cast<const void *>(media_type), type_w, type_w, \
             media_type ? media_type : "", static_cast<long>(type_len))
    if (!ok) {
        MP4__OPEN_ERR("failed with invalid param.");
        return nullptr;
    }
    const char *const *want;
    static const char *const aac[] = {"mp4a", nullptr};
    static const char *const h264[] = {"avc1", "avc3", nullptr};
    static const char *const h265[] = {"hev1", "hvc1", nullptr};
    int32_t kind;
    if (type_is(media_type, type_len, "aac")) want = aac, kind = mp4__kind_audio;
    else if (type_is(media_type, type_len, "h264")) want = h264, kind = mp4__kind_h264;
    else if (type_is(media_type, type_len, "h265")) want = h265, kind = mp4__kind_h265;
    else {
        MP4__OPEN_ERR("failed with not support currently.");
        return nullptr;
    }
    mp4_box *moov = mp4_find_box(file->root, "moov");
    mp4_box *trak = nullptr;
    mp4_box *b = moov ? moov->children : nullptr;
    // The children form a ring, so child_count ends the walk rather than a null link. The first
    // trak whose first sample entry matches wins, and opening the same type again yields that trak
    // with a read context of its own.
    for (int32_t i = 0; b && i < moov->child_count && !trak; ++i, b = b->next) {
        if (!mp4__type_is(b, "trak")) continue;
        const uint8_t *t = entry_type(b);
        for (const char *const *w = want; t && *w; ++w)
            if (std::memcmp(t, *w, 4) == 0) trak = b;
    }
    if (!trak) {
        MP4__OPEN_ERR("failed because can not find track for opening.");
        return nullptr;
    }
    // The context is built before the track, so a trak with unusable tables leaves nothing behind.
    // From here on, a failure has to destroy it.
    mp4__read_ctx *rd = mp4__read_ctx_create(file, trak);
    if (!rd) {
        MP4__OPEN_ERR("failed because the sample tables of the track are not consistent.");
        return nullptr;
    }
    auto *track = static_cast<mp4_track *>(std::calloc(1, sizeof(mp4_track)));
    if (!track) {
        mp4__read_ctx_destroy(rd);
        MP4__OPEN_ERR("failed when calloc() mp4-track.");
        return nullptr;
    }
    track->magic = k_mp4_track_magic;
    track->file = file;
    track->trak = trak;
    track->kind = kind;
    track->key_check = kind != mp4__kind_audio; // video leads a seek
    track->rd = rd;
    // Linked last, when nothing can fail any more. The order of opening matters: mp4_file_get_info
    // reports on the first track in the ring, and mp4_file_seek falls back to it when there is no
    // video.
    mp4__ring_append(file->tracks, file->track_count, track);
    return track;
#undef MP4__OPEN_ERR
} MP4__CATCH(nullptr)

#define MP4__READ_ERR(reason, ...)                                                                              \
    MP4__ERR(mp4__log_lib, "[%s] err: mp4_file_read_sample(track[%p], sample[%p]) " reason " %s:%d\r\n",       \
             MP4__NOW(), static_cast<void *>(track), static_cast<void *>(sample) __VA_OPT__(, ) __VA_ARGS__)

extern "C" int32_t mp4_file_read_sample(mp4_track *track, mp4_sample *sample) try {
    if (!reading(track) || !sample) {
        MP4__READ_ERR("failed with invalid param.");
        return -3;
    }
    mp4__read_ctx *c = track->rd;
    // next is 0-based while sample numbers are 1-based, hence the + 1 in the lookup below. Once
    // end is set, calls keep returning the end result until a seek clears it: 1 normally,
    // MP4_ERR_TRUNCATED when cut is set.
    if (c->end || c->next >= c->samples) {
        c->end = true;
        return c->cut ? MP4_ERR_TRUNCATED : 1;
    }
    mp4_sample_info info{};
    if (mp4__sample_info(c, c->next + 1, &info) != 0) return -2;
    // The tick is the sample's end, not its start. With timescale 1000, time 2000, a delta of 40
    // and an edit of 100 ms it is 2140. mp4__sample_delta takes no sample number and relies on the
    // lookup just made, so keep the two calls in this order.
    uint64_t end_ms = mp4__sat_add(c->edit_ms, mp4__to_ms(info.time + mp4__sample_delta(c), c->timescale));
    // Checked before the buffer grows, so a wild size in the tables cannot ask for more memory
    // than the file has bytes.
    if (!in_file(track->file, info)) {
        MP4__READ_ERR("failed because the sample lies outside the file.");
        return -EIO;
    }
    // On entry len is the capacity of data, on success the size of the sample. data must be null
    // or come from malloc, because it is passed to realloc and may move. An empty sample still
    // gets 1 byte, since realloc with size 0 may return null.
    if (!sample->data || info.size > sample->len) {
        auto *p = static_cast<uint8_t *>(std::realloc(sample->data, info.size ? info.size : 1));
        if (!p) {
            MP4__READ_ERR("failed when malloc(%ld).", static_cast<long>(info.size));
            return -ENOMEM;
        }
        sample->data = p;
    }
    // One positioned read per sample: the stream is read-only, so its
    // buffer holds nothing the descriptor lacks.
    int32_t err = read_at(fileno(track->file->stream), sample->data, info.size, info.offset);
    // next has not moved yet, so a call after a failed read tries the same sample again.
    if (err != 0) {
        MP4__READ_ERR("failed when pread() with syserr[%s].", std::strerror(err));
        return -err;
    }
    sample->len = info.size;
    sample->key = info.is_sync ? 1 : 0;
    sample->tick = static_cast<uint32_t>(end_ms);
    c->next += 1;
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

#define MP4__QUERY_ERR(reason)                                                                                  \
    MP4__ERR(mp4__log_lib,                                                                                      \
             "[%s] err: mp4_track_sample_query(track[%p], seek_type[%ld], value[%ld], sample_info[%p]) " reason  \
             " %s:%d\r\n",                                                                                      \
             MP4__NOW(), static_cast<void *>(track), static_cast<long>(seek_type), static_cast<long>(value),    \
             static_cast<void *>(sample_info))

extern "C" int32_t mp4_track_sample_query(mp4_track *track, int32_t seek_type, uint32_t value,
                                          mp4_sample_info *sample_info) try {
    if (!reading(track) || !sample_info) {
        MP4__QUERY_ERR("failed with invalid param.");
        return -1;
    }
    mp4__read_ctx *c = track->rd;
    if (seek_type < 0 || seek_type > 5) {
        MP4__QUERY_ERR("failed with unknown type.");
        return -4;
    }
    // Types 0 to 2 take value as a sample number; types 3 to 5 take it as a time and turn it into
    // a sample number first.
    uint32_t n = value;
    if (seek_type >= 3) {
        // The division comes first, so only whole seconds count: value 2500 with timescale 90000
        // gives t = 180000, the same as value 2000.
        uint64_t t = uint64_t{c->timescale} * (value / 1000);
        if (t >= c->end_time) {
            MP4__QUERY_ERR("failed when mp4_stts_get_entry_by_time_stamp().");
            return -3;
        }
        n = mp4__sample_at_time(c, t);
    }
    int32_t sync = seek_type % 3; // 0: none, 1: at or before, 2: the one before that
    // A sample that is itself a sync sample is kept in both modes. A number out of range also
    // passes by here and is refused by the lookup below with -6.
    if (sync && c->stss && n >= 1 && n <= c->samples && !mp4__is_sync(c, n)) {
        if (c->n_stss == 0) {
            MP4__QUERY_ERR("failed when mp4_stss_get_entry().");
            return -5;
        }
        // With sync samples 10, 40 and 70, n = 50 gives 40 in mode 1 and 10 in mode 2, found by
        // searching again from 39. For n = 5 there is none before it, so mode 1 moves forward to
        // 10 and mode 2 returns sample 1.
        uint32_t s = mp4__sync_at_or_before(c, n);
        uint32_t first = mp4__get_u32(c->stss);
        if (sync == 1) n = s ? s : first;
        else n = s > first ? mp4__sync_at_or_before(c, s - 1) : 1;
    }
    if (mp4__sample_info(c, n, sample_info) != 0) {
        MP4__QUERY_ERR("failed when mp4_track_get_sample_info_by_sample_no().");
        return -6;
    }
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_track_sample_read(mp4_track *track, uint32_t sample_no, uint32_t buf_size, uint8_t *buf,
                                         mp4_sample_info *sample_info) try {
#define MP4__SREAD_ERR(reason, ...)                                                                             \
    MP4__ERR(mp4__log_lib,                                                                                      \
             "[%s] err: mp4_track_sample_read(track[%p], sample_no[%ld], buf_size[%ld], buf[%p], sample_info[%p]) " \
             reason " %s:%d\r\n",                                                                               \
             MP4__NOW(), static_cast<void *>(track), static_cast<long>(sample_no), static_cast<long>(buf_size), \
             static_cast<void *>(buf), static_cast<void *>(sample_info) __VA_OPT__(, ) __VA_ARGS__)
    if (!reading(track) || !buf || !sample_info || !sample_no || !buf_size) {
        MP4__SREAD_ERR("failed with invalid param.");
        return -1;
    }
    mp4_sample_info info{};
    if (mp4__sample_info(track->rd, sample_no, &info) != 0) {
        MP4__SREAD_ERR("failed when mp4_track_get_sample_info_by_sample_no().");
        return -3;
    }
    // The caller's buffer is never grown here. sample_info is filled only on success, so it does
    // not tell the size needed after this error.
    if (info.size > buf_size) {
        MP4__SREAD_ERR("failed when sample-size[%ld] overflow.", static_cast<long>(info.size));
        return -4;
    }
    FILE *fp = track->file->stream;
    // The range check runs first, so no seek goes outside the file. Unlike the sequential read
    // this one uses the shared stream and moves its position; clearerr keeps an end or error mark
    // from staying on it.
    if (!in_file(track->file, info) || fseeko(fp, static_cast<off_t>(info.offset), SEEK_SET) != 0 ||
        (info.size && std::fread(buf, 1, info.size, fp) != info.size)) {
        std::clearerr(fp);
        MP4__SREAD_ERR("failed when fread() with syserr[%s].", std::strerror(errno ? errno : EIO));
        return -5;
    }
    *sample_info = info;
    return 0;
#undef MP4__SREAD_ERR
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_file_seek(mp4_file *file, uint32_t target_ms, uint32_t *out_ms) try {
    if (!file || file->magic != k_mp4_file_magic || file->writable) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_seek() failed with bad param file[%p]. %s:%d.\n", static_cast<void *>(file));
        return -1;
    }
    // The first video track leads, because it decides at which key frame playback can resume.
    // Without one the first opened track leads, and with no track at all the call returns -8.
    mp4_track *main = nullptr;
    mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count && !main; ++i, t = t->next)
        if (t->key_check && t->rd) main = t;
    if (!main) main = file->tracks;
    if (!main || !main->rd) return -8;
    // Sets the position and the end mark together, which clears an earlier end. With 10 samples, n
    // = 11 gives next = 10 and end set; n = 0 counts as the first sample.
    auto place = [](mp4__read_ctx *c, uint32_t n) { // n: 1-based next sample, past the end allowed
        c->next = n ? n - 1 : 0;
        c->end = c->next >= c->samples;
    };
    mp4__read_ctx *m = main->rd;
    uint64_t out = 0;
    if (m->samples == 0 || (m->stss && m->n_stss == 0)) {
        // No key frame to start from: every track back to its start.
        t = file->tracks;
        for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next)
            if (t->rd) place(t->rd, 1);
        if (out_ms) *out_ms = 0;
        return 0;
    }
    // target_ms is on the presentation side, so the edit shift comes off before the media time is
    // looked up. A target inside the shift starts at 0.
    uint64_t media_ms = target_ms > m->edit_ms ? target_ms - m->edit_ms : 0;
    uint32_t n = mp4__sample_at_time(m, media_ms * m->timescale / 1000);
    uint32_t key = mp4__sync_at_or_before(m, n);
    // Zero means that no sync sample lies at or before the target, so the seek goes forward to the
    // first one.
    if (key == 0) key = mp4__get_u32(m->stss);
    mp4_sample_info info{};
    // Looked up before the first place call, so a failure here leaves the tracks where they were.
    if (mp4__sample_info(m, key, &info) != 0) return -1;
    place(m, key);
    out = mp4__sat_add(m->edit_ms, info.time_ms);
    t = file->tracks;
    // The other tracks follow the key frame, not the requested target, so that they resume
    // together with the leading one.
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) {
        if (t == main || !t->rd) continue;
        mp4__read_ctx *c = t->rd;
        if (c->samples == 0) {
            place(c, 1);
            continue;
        }
        // The key frame's exact time in this track's units (no rounding
        // to milliseconds, which could land one sample early).
        unsigned __int128 t128 = static_cast<unsigned __int128>(info.time) * c->timescale / m->timescale;
        // The difference between the two edits, in this track's units; it is negative when this
        // track has the larger edit. With edits of 100 and 0 ms and timescale 48000 it is 4800, so
        // a key frame at 1 second gives 48000 + 4800 = 52800.
        __int128 shift = (static_cast<__int128>(m->edit_ms) - static_cast<__int128>(c->edit_ms)) * c->timescale / 1000;
        __int128 tt_signed = static_cast<__int128>(t128) + shift;
        uint64_t tt = tt_signed <= 0 ? 0
                      : tt_signed >= static_cast<__int128>(UINT64_MAX) ? UINT64_MAX
                                                                       : static_cast<uint64_t>(tt_signed);
        // A track that is already over by then is put past its last sample, so its next read
        // reports the end at once instead of repeating old samples.
        place(c, tt >= c->end_time ? c->samples + 1 : mp4__sample_at_time(c, tt));
    }
    // The time actually reached, which can lie before or after target_ms.
    if (out_ms) *out_ms = static_cast<uint32_t>(out);
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_file_get_info(mp4_file *file, mp4_file_info *file_info) try {
    // Needs an opened track: the duration and the counts are those of the first one in the ring,
    // not of the whole movie.
    if (!file || file->magic != k_mp4_file_magic || !file_info || !file->tracks || !file->tracks->rd) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_get_info() failed with bad params file[%p] info[%p]. %s:%d.\n",
                 static_cast<void *>(file), static_cast<void *>(file_info));
        return -1;
    }
    const mp4__read_ctx *c = file->tracks->rd;
    *file_info = {};
    file_info->file_size = file->file_size;
    file_info->duration_ms = mp4__to_ms(c->duration, c->timescale);
    file_info->sample_count = c->samples;
    file_info->last_sample = c->samples;
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int64_t mp4_file_get_duration(mp4_file *file) try {
    if (!file || file->magic != k_mp4_file_magic) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_get_duration() failed with bad params file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -1;
    }
    mp4_box *mvhd = mp4_find_box(mp4_find_box(file->root, "moov"), "mvhd");
    if (!mvhd) return -8;
    uint32_t ts = 0;
    uint64_t d = 0;
    // A zero timescale is refused because the conversion below divides by it.
    if (!mp4__header_times(mvhd, ts, d) || ts == 0) return -2;
    // Integers only: a hostile mvhd may hold a duration no int64 can carry.
    uint64_t ms = mp4__to_ms(d, ts);
    return ms > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ms);
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_track_sample_timing(mp4_track *track, uint32_t sample_no, mp4_sample_timing *timing) try {
    // Does not go through reading(), so a track without a read context gets its own result, -2.
    if (!track || track->magic != k_mp4_track_magic || !timing || !track->file || track->file->writable) {
        MP4__ERR(mp4__log_lib, "[%s] err: mp4_track_sample_timing(track[%p], sample_no[%ld], timing[%p]) failed with invalid param. %s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(track), static_cast<long>(sample_no), static_cast<void *>(timing));
        return -1;
    }
    mp4__read_ctx *c = track->rd;
    if (!c) return -2;
    mp4_sample_info info{};
    if (mp4__sample_info(c, sample_no, &info) != 0) return -1;
    timing->time_scale = c->timescale;
    timing->decode_time = info.time;
    timing->duration = mp4__sample_delta(c);
    timing->composition_offset = mp4__sample_offset(c, sample_no);
    // Moves the decode time by the composition offset and makes it relative to media_start: 3000 +
    // 2000 - 1000 gives 4000. The result may be negative, as with time 0, offset 0 and start 1024.
    // The sum is done in 128 bits and then clamped, so it cannot wrap.
    const __int128 pts = static_cast<__int128>(info.time) + timing->composition_offset - c->media_start;
    timing->presentation_time = pts > INT64_MAX ? INT64_MAX : pts < INT64_MIN ? INT64_MIN : static_cast<int64_t>(pts);
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)
