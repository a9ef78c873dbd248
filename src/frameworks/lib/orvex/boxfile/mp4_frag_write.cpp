// The fragmented writer: tracks, samples, fragment boundaries, finishing.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "mp4_frag.h"
#include "mp4_log.h"

namespace {

// Writes a fragmented mp4 to a file, or hands it out segment by segment when no file name is
// given. Tracks are created first; mp4_frag_write_sample() then gathers samples in each track
// until starts_fragment() says that the next one opens a new fragment, and close_fragment() writes
// out what is held. The first fragment takes the initialisation segment with it, after which no
// track can be added. mp4_frag_finish() writes the rest and the mfra index, and mp4_frag_destroy()
// finishes if need be and frees everything. The entry points check the handle, log failures and
// return a code in place of an exception.
const char *name_of(const mp4_frag *frag) { return frag->name.empty() ? "(memory)" : frag->name.c_str(); }

// Besides null this catches a pointer to something else, as long as the memory can be read.
// mp4_frag_destroy() clears the mark before it frees.
bool valid(const mp4_frag *frag) { return frag && frag->magic == k_mp4_frag_magic; }

// The shell file the tracks are built in: it checks and keeps the
// parameter sets exactly as the progressive writer does, and is never
// written.
mp4_file *shell_create(const char *name) {
    // Zeroed memory lets the cleanup below run after a failure at any of the steps.
    auto *file = static_cast<mp4_file *>(std::calloc(1, sizeof(mp4_file)));
    if (!file) return nullptr;
    file->magic = k_mp4_file_magic;
    file->writable = 1;
    file->next_track_id = 1;
    if (len_str_dup(&file->file_name, static_cast<uint32_t>(std::strlen(name)), name) != 0 ||
        mp4_new_box(&file->root, nullptr, "mp4 ", 0) != 0 || !mp4__add_box(file->root, "moov", 0)) {
        len_str_clear(&file->file_name);
        mp4_clear_box(file->root);
        std::free(file);
        return nullptr;
    }
    return file;
}

// Accepts null, which mp4_frag_create() passes when it failed before the shell was made.
void shell_free(mp4_file *file) {
    if (!file) return;
    mp4__free_lists(file);
    len_str_clear(&file->file_name);
    mp4_clear_box(file->root);
    mp4_track *t = file->tracks;
    // Stops at the count, at a null link or on coming back to the first track, so both an open
    // list and a ring are freed once. next is read before its track is freed.
    for (uint32_t i = 0; t && i < file->track_count; ++i) {
        mp4_track *next = t->next;
        t->magic = 0;
        std::free(t);
        t = next == file->tracks ? nullptr : next;
    }
    file->magic = 0;
    std::free(file);
}

// How long a sample lasts when nothing follows it (as the progressive
// writer's last sample).
uint32_t provisional(const mp4__frag_track &t, uint32_t given) {
    // The best knowledge comes first: the caller's duration, the track's frame duration, the last
    // distance between samples, and then a fixed default scaled to the track. A low time scale can
    // round that default to 0, so 1 is the least.
    if (given) return given;
    if (t.t->frame_duration) return t.t->frame_duration;
    if (t.last_delta) return t.last_delta;
    const uint64_t d = uint64_t{t.t->time_scale} * k_mp4_first_delta / 1000;
    return d ? static_cast<uint32_t>(d) : 1;
}

// True when no track holds a sample, so there is nothing to write.
bool open_empty(const mp4_frag *frag) {
    for (const mp4__frag_track &t : frag->tracks)
        if (!t.samples.empty()) return false;
    return true;
}

// Rounds down: 3003 at a scale of 90000 gives 33. The product is made in 128 bits because large
// times multiplied by 1000 pass 64 bits. The scale must not be 0.
uint64_t to_ms(uint64_t t, uint32_t scale) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * 1000 / scale);
}

int32_t close_fragment_now(mp4_frag *frag);

// Writes the open fragment (and, before the first, the initialisation
// segment). 0, or a negative code: the fragment's samples are then gone.
int32_t close_fragment(mp4_frag *frag) {
    // An empty fragment is never written, so flushing twice in a row writes once.
    if (open_empty(frag)) return 0;
    // close_fragment_now() raises the number before steps that can throw. It takes it back itself
    // when a write returns an error, but an exception skips that, so the old value is restored
    // here.
    const uint32_t sequence = frag->sequence;
    int32_t ret;
    try {
        ret = close_fragment_now(frag);
    } catch (const std::bad_alloc &) {
        frag->sequence = sequence;
        ret = MP4_ERR_NOMEM;
    }
    // Done on success and on failure alike. The tracks keep last_dts and started, so later samples
    // must still follow the lost ones in time.
    for (mp4__frag_track &t : frag->tracks) {
        t.samples.clear();
        t.data.clear();
    }
    frag->open_bytes = 0;
    return ret;
}

// Builds the head in memory, describes the segment, writes it and only then updates the state. For
// a file, head holds the initialisation segment followed by the fragment's head and goes out in
// one call; in memory mode the two are separate segments.
int32_t close_fragment_now(mp4_frag *frag) {
    std::vector<uint8_t> head;
    mp4_frag_segment init_info{};
    if (!frag->init_done) {
        for (mp4__frag_track &t : frag->tracks) {
            if (t.t->kind == mp4__kind_audio || t.samples.empty()) continue;
            // Presentation starts at the earliest picture of the first
            // fragment, as in the progressive file.
            uint64_t min_pts = UINT64_MAX, dts = t.first_dts;
            for (const mp4__frag_sample &s : t.samples) {
                // With durations of 100 and offsets 200, 500 and 0 from decode time 0, the
                // pictures show at 200, 600 and 200, so edit becomes 200. Every sample is looked
                // at because the earliest picture need not be the first one decoded.
                min_pts = std::min<uint64_t>(min_pts, dts + static_cast<uint32_t>(s.offset));
                dts += s.duration;
            }
            t.edit = min_pts - t.first_dts;
        }
        if (int32_t ret = mp4__frag_init_segment(frag, head); ret != 0) return ret;
        init_info.kind = MP4_FRAG_SEG_INIT;
        init_info.len = static_cast<uint32_t>(head.size());
        init_info.offset = frag->out_pos;
        // Marked as done at once, so a failure in the media part below does not hand out the
        // initialisation segment twice. For a file the mark waits until the joint write has
        // succeeded.
        if (frag->fd < 0) {
            if (int32_t ret = mp4__frag_mem_put(frag, init_info, head); ret != 0) return ret;
            frag->init_done = true;
            head.clear();
        }
    }
    frag->sequence += 1;
    size_t moof_at = 0;
    uint64_t data_len = 0;
    // Length of the initialisation part in head; 0 in memory mode and for later fragments. It
    // keeps that part out of the media segment's length and offset.
    const size_t seg_at = head.size();
    mp4__frag_media_head(frag, head, &moof_at, &data_len);
    // moof_at counts from the start of head, so this is the moof's position in the whole output,
    // as the random access entries need it.
    const uint64_t moof_pos = frag->out_pos + moof_at;
    mp4_frag_segment info{};
    info.kind = MP4_FRAG_SEG_MEDIA;
    info.sequence = frag->sequence;
    // With a head of 900 bytes, 700 of them initialisation, and 50000 bytes of samples, the
    // segment is 50200 long.
    info.len = static_cast<uint32_t>(head.size() - seg_at + data_len);
    // The lead track gives the segment its times, or the first track with samples if the lead has
    // none. ref cannot stay null, because close_fragment() returns early when all tracks are
    // empty.
    const mp4__frag_track *ref = nullptr;
    if (frag->lead >= 0 && !frag->tracks[static_cast<size_t>(frag->lead)].samples.empty())
        ref = &frag->tracks[static_cast<size_t>(frag->lead)];
    for (const mp4__frag_track &t : frag->tracks)
        if (!ref && !t.samples.empty()) ref = &t;
    uint64_t span = 0;
    for (const mp4__frag_sample &s : ref->samples) span += s.duration;
    info.key = ref->samples.front().key ? 1 : 0;
    info.start_ms = to_ms(ref->first_dts, ref->t->time_scale);
    // The difference of two rounded times, not a rounded difference, so consecutive segments join
    // without drift: frames of 3003 at 90000 start at 0, 33 and 66 and end at 100, which gives 33,
    // 33 and 34.
    info.duration_ms = to_ms(ref->first_dts + span, ref->t->time_scale) - info.start_ms;

    // Room for the entry is made before the write, so the push_back() after it cannot throw and
    // report as failed a fragment that is already out.
    for (mp4__frag_track &t : frag->tracks) t.ra.reserve(t.ra.size() + 1);
    int32_t ret;
    if (frag->fd >= 0) {
        info.offset = frag->out_pos + seg_at;
        ret = mp4__frag_file_put(frag, head, moof_at);
    } else {
        info.offset = frag->out_pos;
        ret = mp4__frag_mem_put(frag, info, head);
    }
    if (ret == 0) {
        frag->init_done = true;
        uint32_t traf = 0;
        for (mp4__frag_track &t : frag->tracks) {
            if (t.samples.empty()) continue;
            // Trafs are numbered from 1 over the tracks that have samples, so an empty track takes
            // no number.
            traf += 1;
            // Only a fragment whose first sample is a key can be entered here. The entry's time is
            // the presentation time, decode time plus offset.
            if (t.samples.front().key)
                t.ra.push_back({t.first_dts + static_cast<uint32_t>(t.samples.front().offset), moof_pos, traf});
        }
    } else {
        // The number was not used, so the next fragment gets it and the sequence has no gap.
        frag->sequence -= 1;
    }
    return ret;
}

// Whether a sample of track k starts a new fragment.
bool starts_fragment(const mp4_frag *frag, size_t k, const mp4_sample_time *s) {
    // With nothing open there is nothing to close, so the sample simply joins the new fragment.
    if (open_empty(frag)) return false;
    // The size limit holds for samples of every track; the rules after the next line look at the
    // lead track alone, so that the other tracks follow its cuts.
    if (frag->open_bytes + s->len > k_mp4_frag_max_bytes) return true;
    if (static_cast<int32_t>(k) != frag->lead) return false;
    const mp4__frag_track &t = frag->tracks[k];
    const bool at_key = (frag->flags & MP4_FRAG_AT_KEY) && s->key;
    bool long_enough = false;
    // With fragment_ms 2000 and a scale of 90000, a distance of 180000 is long enough and 179999,
    // rounded down to 1999, is not. first_dts belongs to the open fragment only while the track
    // has samples in it.
    if (frag->fragment_ms && !t.samples.empty())
        long_enough = to_ms(s->decode_time - t.first_dts, t.t->time_scale) >= frag->fragment_ms;
    // With both conditions set, the cut waits for the first key after the time has passed: keys
    // each second and fragment_ms 1500 cut every 2 seconds. With one set, that one decides; with
    // neither, only the size limit or a flush closes a fragment.
    if ((frag->flags & MP4_FRAG_AT_KEY) && frag->fragment_ms) return at_key && long_enough;
    return at_key || long_enough;
}

// entry must be a string literal, because it is joined to the format. The name is read only from a
// valid handle, so the macro can also report an invalid one.
#define MP4__FRAG_ERR(entry, fmt, ...)                                                                       \
    MP4__ERR(mp4__log_lib, "[%s] err: " entry "(frag[%p{%.256s}]) " fmt " %s:%d\r\n", MP4__NOW(),         \
             static_cast<const void *>(frag), valid(frag) ? name_of(frag) : "" __VA_OPT__(, ) __VA_ARGS__)

int32_t finish(mp4_frag *frag) {
    // Makes a second call harmless, which mp4_frag_destroy() relies on after an explicit finish.
    if (frag->finished) return 0;
    int32_t ret = close_fragment(frag);
    if (ret != 0) {
        MP4__FRAG_ERR("mp4_frag_finish", "failed when write the last fragment with ret_code[%ld].", static_cast<long>(ret));
        return ret;
    }
    // Set before the index is written, so an mfra that failed is not tried again by a later call.
    frag->finished = true;
    // No index when nothing was ever written. A file always gets one, memory output only with
    // MP4_FRAG_MFRA.
    if (!frag->init_done || (frag->fd < 0 && !(frag->flags & MP4_FRAG_MFRA))) return 0;
    std::vector<uint8_t> mfra;
    mp4__frag_mfra(frag, mfra);
    if (frag->fd >= 0) {
        ret = mp4__frag_file_put(frag, mfra, 0);
    } else {
        mp4_frag_segment info{};
        info.kind = MP4_FRAG_SEG_INDEX;
        info.len = static_cast<uint32_t>(mfra.size());
        info.offset = frag->out_pos;
        ret = mp4__frag_mem_put(frag, info, mfra);
    }
    if (ret != 0)
        MP4__FRAG_ERR("mp4_frag_finish", "failed when write the mfra box with ret_code[%ld].", static_cast<long>(ret));
    return ret;
}

} // namespace

// A null file_name selects memory output, and param may be null for the defaults. On failure null
// is returned with errno set. The file is opened last, so running out of memory earlier does not
// truncate an existing one.
extern "C" mp4_frag *mp4_frag_create(const char *file_name, const mp4_frag_param *param) try {
    mp4_frag *frag = nullptr;
    try {
        frag = new mp4_frag{};
        frag->magic = k_mp4_frag_magic;
        if (file_name) frag->name = file_name;
        if (param) {
            frag->flags = param->flags;
            frag->fragment_ms = param->fragment_ms;
        }
        frag->shell = shell_create(name_of(frag));
        if (!frag->shell) throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_create(file_name[%.256s]) failed when malloc() mp4-frag. %s:%d\r\n",
                 MP4__NOW(), file_name ? file_name : "");
        if (frag) shell_free(frag->shell);
        delete frag;
        errno = ENOMEM;
        return nullptr;
    }
    if (file_name) {
        frag->fd = open(file_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (frag->fd < 0) {
            // Logging and freeing may change errno, so it is kept and put back for the caller.
            int err = errno;
            MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_create(file_name[%.256s]) failed when open() with syserr[%s]. %s:%d\r\n",
                     MP4__NOW(), file_name, std::strerror(err));
            shell_free(frag->shell);
            delete frag;
            errno = err;
            return nullptr;
        }
    }
    return frag;
} MP4__CATCH((errno = ENOMEM, nullptr))

extern "C" int32_t mp4_frag_create_track(mp4_frag *frag, mp4_h264_config *h264, mp4_h265_config *h265,
                                         mp4_aac_config *aac, const char *media_type, uint32_t type_len,
                                         uint32_t time_scale) try {
    if (!valid(frag) || !media_type || !type_len) {
        MP4__FRAG_ERR("mp4_frag_create_track", "failed with invalid param.");
        return MP4_ERR_ARG;
    }
    // The initialisation segment describes all tracks and is written once, so the set of tracks is
    // fixed from then on.
    if (frag->init_done || frag->finished) {
        MP4__FRAG_ERR("mp4_frag_create_track", "failed because the first fragment is already written.");
        return MP4_ERR_STATE;
    }
    try {
        // Reserved before the shell gets its track, so the push_back() below cannot fail and leave
        // the shell with a track the writer does not know.
        frag->tracks.reserve(frag->tracks.size() + 1);
    } catch (const std::bad_alloc &) {
        MP4__FRAG_ERR("mp4_frag_create_track", "failed when malloc() mp4-frag-track.");
        return MP4_ERR_NOMEM;
    }
    mp4_track *t = mp4_file_create_track3(frag->shell, h264, h265, aac, media_type, type_len, time_scale);
    if (!t) {
        MP4__FRAG_ERR("mp4_frag_create_track", "failed when mp4_file_create_track3().");
        return MP4_ERR_PARAM;
    }
    mp4__frag_track ft;
    ft.t = t;
    // IDs follow the order of creation from 1; the same number is returned and serves as track_no
    // when samples are written.
    ft.id = static_cast<uint32_t>(frag->tracks.size() + 1);
    ft.wait_key = t->kind != mp4__kind_audio;
    frag->tracks.push_back(std::move(ft));
    const size_t k = frag->tracks.size() - 1;
    // The first track leads until the first one that is not audio replaces it: audio, video, video
    // makes index 1 the lead.
    if (frag->lead < 0 || (t->kind != mp4__kind_audio &&
                           frag->tracks[static_cast<size_t>(frag->lead)].t->kind == mp4__kind_audio))
        frag->lead = static_cast<int32_t>(k);
    return static_cast<int32_t>(k + 1);
} MP4__CATCH(MP4_ERR_NOMEM)

#define MP4__FSAMPLE_ERR(fmt, ...)                                                                           \
    MP4__ERR(mp4__log_lib,                                                                                   \
             "[%s] err: mp4_frag_write_sample(frag[%p], track_no[%ld], sample[%p{len[%ld],decode_time[%llu],"  \
             "composition_offset[%ld]}]) " fmt " %s:%d\r\n",                                                  \
             MP4__NOW(), static_cast<const void *>(frag), static_cast<long>(track_no),                       \
             static_cast<const void *>(sample), static_cast<long>(sample ? sample->len : 0),                 \
             static_cast<unsigned long long>(sample ? sample->decode_time : 0),                               \
             static_cast<long>(sample ? sample->composition_offset : 0) __VA_OPT__(, ) __VA_ARGS__)

extern "C" int32_t mp4_frag_write_sample(mp4_frag *frag, int32_t track_no, const mp4_sample_time *sample) try {
    if (!valid(frag) || !sample || !sample->data || sample->len <= 4 || track_no < 1 ||
        static_cast<size_t>(track_no) > frag->tracks.size()) {
        MP4__FSAMPLE_ERR("failed with invalid param.");
        return MP4_ERR_ARG;
    }
    if (sample->len > k_mp4_frag_max_sample) {
        MP4__FSAMPLE_ERR("failed because the sample is larger than a fragment may be.");
        return MP4_ERR_ARG;
    }
    if (frag->finished) {
        MP4__FSAMPLE_ERR("failed because the writer is already finished.");
        return MP4_ERR_STATE;
    }
    const size_t k = static_cast<size_t>(track_no - 1);
    mp4__frag_track &t = frag->tracks[k];
    const bool key = sample->key != 0;
    // Dropped with success and without touching the track's times, so the caller may begin
    // anywhere in the stream.
    if (t.wait_key && !key) return 0; // a decoder cannot start here
    if (sample->composition_offset < 0 || (sample->composition_offset != 0 && t.t->kind == mp4__kind_audio)) {
        MP4__FSAMPLE_ERR("failed because the composition offset cannot be stored (negative, or an audio track).");
        return MP4_ERR_ARG;
    }
    // Times must rise strictly, and the step must fit the 32-bit duration of a sample. The
    // comparison comes first, so the subtraction cannot wrap.
    if (t.started && (sample->decode_time <= t.last_dts || sample->decode_time - t.last_dts > UINT32_MAX)) {
        MP4__FSAMPLE_ERR("failed because the decoding time does not follow the previous one[%llu].",
                         static_cast<unsigned long long>(t.last_dts));
        return MP4_ERR_ARG;
    }
    if (sample->decode_time >= k_mp4_frag_max_time) {
        MP4__FSAMPLE_ERR("failed because the decoding time is past 2^63.");
        return MP4_ERR_ARG;
    }
    try {
        // The previous sample lasts until this one, if it is still open.
        const uint32_t delta = t.started ? static_cast<uint32_t>(sample->decode_time - t.last_dts) : 0;
        // Must come before the fragment is closed, so that its last sample is written with the
        // true duration instead of the provisional one.
        if (t.started && !t.samples.empty()) t.samples.back().duration = delta;
        // Decided before the sample is stored, as it belongs to the fragment after the cut. If
        // closing fails, this sample is not taken either.
        if (starts_fragment(frag, k, sample)) {
            if (int32_t ret = close_fragment(frag); ret != 0) {
                MP4__FSAMPLE_ERR("failed when write the fragment before it with ret_code[%ld].", static_cast<long>(ret));
                return ret;
            }
        }
        // Makes room for the entry before the bytes are added. The push_back() then cannot throw
        // and leave data without a sample to describe it.
        t.samples.reserve(t.samples.size() + 1);
        t.data.insert(t.data.end(), sample->data, sample->data + sample->len);
        // The first sample since the last cut sets the track's start time in this fragment.
        if (t.samples.empty()) t.first_dts = sample->decode_time;
        t.samples.push_back({sample->len, provisional(t, sample->duration), sample->composition_offset, key});
        frag->open_bytes += sample->len;
        if (t.started) t.last_delta = delta;
        t.started = true;
        t.wait_key = false;
        t.last_dts = sample->decode_time;
        t.last_duration = sample->duration;
    } catch (const std::bad_alloc &) {
        MP4__FSAMPLE_ERR("failed when malloc(%ld).", static_cast<long>(sample->len));
        return MP4_ERR_NOMEM;
    }
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_frag_flush(mp4_frag *frag) try {
    if (!valid(frag)) {
        MP4__FRAG_ERR("mp4_frag_flush", "failed with invalid param.");
        return MP4_ERR_ARG;
    }
    try {
        // The last sample of each track goes out with its provisional duration, since the one
        // after it is not known yet.
        int32_t ret = close_fragment(frag);
        if (ret != 0) MP4__FRAG_ERR("mp4_frag_flush", "failed when write the fragment with ret_code[%ld].", static_cast<long>(ret));
        return ret;
    } catch (const std::bad_alloc &) {
        MP4__FRAG_ERR("mp4_frag_flush", "failed when malloc() the fragment.");
        return MP4_ERR_NOMEM;
    }
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_frag_finish(mp4_frag *frag) try {
    if (!valid(frag)) {
        MP4__FRAG_ERR("mp4_frag_finish", "failed with invalid param.");
        return MP4_ERR_ARG;
    }
    try {
        return finish(frag);
    } catch (const std::bad_alloc &) {
        MP4__FRAG_ERR("mp4_frag_finish", "failed when malloc() the fragment.");
        return MP4_ERR_NOMEM;
    }
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_frag_destroy(mp4_frag *frag) try {
    if (!valid(frag)) {
        MP4__FRAG_ERR("mp4_frag_destroy", "failed with invalid param.");
        return MP4_ERR_ARG;
    }
    // A failure here does not stop the teardown: the handle is gone in any case, and the caller
    // learns the first error from the return value.
    int32_t ret = mp4_frag_finish(frag);
    // The descriptor is closed after the last write, and an error from close() counts only when
    // finishing went well.
    if (frag->fd >= 0 && close(frag->fd) != 0 && ret == 0) ret = -(errno ? errno : EIO);
    shell_free(frag->shell);
    frag->magic = 0;
    delete frag;
    return ret;
} MP4__CATCH(MP4_ERR_NOMEM)
