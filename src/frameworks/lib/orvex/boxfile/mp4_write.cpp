// Appending samples: media straight to the file, tables in memory.
#include <cerrno>
#include <cinttypes>

#include "mp4_build.h"
#include "mp4_file.h"
#include "mp4_list.h"
#include "mp4_log.h"

#define MP4__SAMPLE_ERR(reason, ...)                                                                  \
    MP4__ERR(mp4__log_lib,                                                                            \
             "[%s] err: mp4_file_write_sample(track[%p], sample[%p{len[%ld],tick[%ld]}]) " reason " %s:%d\r\n", \
             MP4__NOW(), static_cast<void *>(track), static_cast<void *>(sample),                   \
             static_cast<long>(sample ? sample->len : 0), static_cast<long>(sample ? sample->tick : 0) \
                 __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Bytes of the sample entry and the parameter sets it carries (bound).
uint64_t entry_estimate(const mp4_file *file, int32_t kind) {
    uint64_t n = 256;
    auto add = [&n](const auto *d) { n += 2 + uint64_t{d->len}; };
    if (kind == mp4__kind_h264) {
        mp4__for_each(file->h264.sps.list, file->h264.sps.count, add);
        mp4__for_each(file->h264.pps.list, file->h264.pps.count, add);
    } else if (kind == mp4__kind_h265) {
        mp4__for_each(file->h265.vps.list, file->h265.vps.count, add);
        mp4__for_each(file->h265.sps.list, file->h265.sps.count, add);
        mp4__for_each(file->h265.pps.list, file->h265.pps.count, add);
    }
    return n;
}

} // namespace

uint64_t mp4__head_estimate(const mp4_file *file, uint64_t extra_samples) {
    // ftyp, moov header, mvhd (version 1), and skip, wide and mdat headers.
    uint64_t head = 32 + 8 + 120 + 24;
    const mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) {
        if (!t->trak) continue;
        // The boxes around the tables (trak to stsd, edit list, stsc).
        head += 512 + entry_estimate(file, t->kind);
        uint64_t chunk = file->large ? 8 : 4;
        head += t->stsz->size + 4 * extra_samples;
        head += t->stco->size + chunk * extra_samples;
        head += 16 + 8 * (uint64_t{t->stts_runs} + extra_samples);
        if (t->stss) head += t->stss->size + 4 * extra_samples;
        if (t->ctts) head += t->ctts->size + 8 * extra_samples;
    }
    return head;
}

namespace {

// What an append failed at, for the entry's own log line.
enum append_fail { af_none, af_large, af_limit, af_tables, af_room, af_media_room, af_flush, af_write, af_stsz, af_stco, af_co64, af_stts, af_ctts, af_stss };

// The reason of a failure that carries an errno value.
const char *io_reason(append_fail at) {
    switch (at) {
    case af_room: return "because no room for the metadata is left";
    case af_media_room: return "because no room for the sample is left";
    case af_flush: return "when write the buffered samples";
    default: return "when fwrite()";
    }
}

struct append_result {
    int32_t ret = 0;
    append_fail at = af_none;
    int err = 0; // errno of a failed write
};

// Appends one sample to the tables and hands its data to the media buffer:
// its stts delta when given (exact tracks give the previous sample's), its
// composition offset when the track has a ctts. On a refusal the tables
// and the media stay as they were; on a failed write (of the buffer, or of
// this sample) they are back at the last buffer that reached the file.
append_result append_sample(mp4_track *track, const uint8_t *data, uint32_t len, bool key, const uint32_t *delta,
                            uint32_t offset) {
    append_result r;
    mp4_file *file = track->file;
    // Past 4.2 GB of media the chunk offsets become 64-bit.
    if (!file->large && (file->mdat_size > 4200000000ull || file->write_pos + len > UINT32_MAX)) {
        int32_t ret = switch_to_large_file(file->root);
        if (ret != 0) return {ret, af_large, 0};
        file->large = 1;
    }
    // The moov box has a 32-bit size.
    if (mp4__head_estimate(file, 1) > UINT32_MAX) return {-2, af_limit, 0};
    if (!track->stsz || !track->stco || !track->stts || (track->kind != mp4__kind_audio && !track->stss))
        return {-8, af_tables, 0};

    // The sample's room on the device, and the metadata's where it follows
    // the media, are taken before it is accepted: a full device refuses the
    // sample here instead of failing a later flush.
    bool for_meta = false;
    if (int32_t room = mp4__space_for_sample(file, len, &for_meta); room != 0)
        return {room, for_meta ? af_room : af_media_room, -room};
    if (int32_t ret = mp4__media_prepare(file, len); ret != 0) return {ret, af_flush, -ret};

    mp4_box *tables[5] = {};
    int appended = 0;
    int32_t ret = 0;
    auto step = [&](mp4_box *table, append_fail at, auto &&append) {
        if (ret != 0 || !table) return;
        if ((ret = append()) != 0) r.at = at;
        else tables[appended++] = table;
    };
    step(track->stsz, af_stsz, [&] { return set_stsz_box(track->stsz, len); });
    step(track->stco, file->large ? af_co64 : af_stco, [&] {
        return file->large ? set_co64_box(track->stco, file->write_pos)
                           : set_stco_box(track->stco, static_cast<uint32_t>(file->write_pos));
    });
    if (delta) step(track->stts, af_stts, [&] { return set_stts_box(track->stts, 1, *delta); });
    step(track->ctts, af_ctts, [&] { return set_ctts_box(track->ctts, offset); });
    if (key) step(track->stss, af_stss, [&] { return set_stss_box(track->stss, mp4__table_count(track->stsz)); });
    if (ret != 0) {
        // Take the sample back out so the tables and the media agree.
        for (int i = 0; i < appended; ++i) mp4__table_pop(tables[i]);
        return r;
    }
    // Data last: a failed write takes the tables back to the last buffer
    // that reached the file.
    if (int32_t put = mp4__media_put(file, data, len); put != 0) return {put, af_write, -put};
    if (delta) {
        if (!track->started || *delta != track->last_delta) track->stts_runs += 1;
        track->last_delta = *delta;
    }
    if (key) track->wait_key = 0;
    track->started = 1;
    file->write_pos += len;
    file->mdat_size += len;
    return r;
}

} // namespace

extern "C" int32_t mp4_file_write_sample(mp4_track *track, mp4_sample *sample) try {
    if (!track || track->magic != k_mp4_track_magic || !sample || !sample->data || sample->len <= 4) {
        MP4__SAMPLE_ERR("failed with invalid param.");
        return -3;
    }
    mp4_file *file = track->file;
    // A track opened for reading has no tables to append to.
    if (!file->writable) {
        MP4__SAMPLE_ERR("failed because the file is not open for writing.");
        return -2;
    }
    if (file->adjusted || !track->trak) {
        MP4__SAMPLE_ERR("failed because the file is already finished.");
        return -2;
    }
    if (track->exact) {
        MP4__SAMPLE_ERR("failed because the track takes exact times (mp4_file_write_sample_time).");
        return -3;
    }
    bool key = sample->key != 0;
    if (track->wait_key && !key) return 0; // a decoder cannot start here

    // Time: one origin per track, strictly increasing, wrap-around safe.
    uint32_t tick = sample->tick;
    uint32_t last = track->last_time_stamp;
    uint32_t first = track->first_time_stamp;
    int64_t first64 = track->first_time64;
    int64_t last64 = track->last_time64;
    if (!track->started) {
        first = tick > k_mp4_first_delta ? tick - k_mp4_first_delta : 0;
        last = first;
        // A later track starts where its tick lies from the latest sample
        // of the others (the nearer way round the 32-bit clock).
        first64 = file->clock_set ? file->clock64 + static_cast<int32_t>(first - file->clock32) : int64_t{first};
        last64 = first64;
    }
    if (static_cast<int32_t>(tick - last) <= 0) {
        if (track->started)
            MP4__WARN(mp4__log_lib,
                      "[%s] warn: mp4_file_write_sample(track[%p], sample[%p{len[%ld],tick[%ld]}]) "
                      "sample->time_stamp = %ld, track->last_time_stamp = %ld %s:%d\r\n",
                      MP4__NOW(), static_cast<void *>(track), static_cast<void *>(sample),
                      static_cast<long>(sample->len), static_cast<long>(sample->tick), static_cast<long>(tick),
                      static_cast<long>(last));
        tick = last + 1;
    }
    uint32_t delta = tick - last;

    append_result r = append_sample(track, sample->data, sample->len, key, &delta, 0);
    switch (r.at) {
    case af_none: break;
    case af_large:
        MP4__SAMPLE_ERR("failed when switch file to large mode with ret_code[%ld].", static_cast<long>(r.ret));
        break;
    case af_limit: MP4__SAMPLE_ERR("failed because the sample tables reached the size limit of the moov box."); break;
    case af_tables: break;
    case af_room:
    case af_media_room:
    case af_flush:
    case af_write: MP4__SAMPLE_ERR("failed %s with syserr[%s].", io_reason(r.at), std::strerror(r.err)); break;
    case af_stsz: MP4__SAMPLE_ERR("failed when set stsz box."); break;
    case af_stco: MP4__SAMPLE_ERR("failed when set stco box."); break;
    case af_co64: MP4__SAMPLE_ERR("failed when set co64 box."); break;
    case af_stts: MP4__SAMPLE_ERR("failed when set stts box."); break;
    case af_ctts: break;
    case af_stss: MP4__SAMPLE_ERR("failed when set stts with ret_code[%ld].", static_cast<long>(r.ret)); break;
    }
    if (r.ret != 0) return r.ret;
    track->first_time_stamp = first;
    track->last_time_stamp = tick;
    track->first_time64 = first64;
    track->last_time64 = last64 + delta;
    file->clock_set = 1;
    file->clock32 = tick;
    file->clock64 = track->last_time64;
    sample->tick = tick;
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

#define MP4__TIME_ERR(reason, ...)                                                                         \
    MP4__ERR(mp4__log_lib,                                                                                 \
             "[%s] err: mp4_file_write_sample_time(track[%p], sample[%p{len[%ld],decode_time[%llu],"         \
             "composition_offset[%ld]}]) " reason " %s:%d\r\n",                                             \
             MP4__NOW(), static_cast<const void *>(track), static_cast<const void *>(sample),             \
             static_cast<long>(sample ? sample->len : 0),                                                 \
             static_cast<unsigned long long>(sample ? sample->decode_time : 0),                            \
             static_cast<long>(sample ? sample->composition_offset : 0) __VA_OPT__(, ) __VA_ARGS__)

extern "C" int32_t mp4_file_write_sample_time(mp4_track *track, const mp4_sample_time *sample) try {
    if (!track || track->magic != k_mp4_track_magic || !sample || !sample->data || sample->len <= 4) {
        MP4__TIME_ERR("failed with invalid param.");
        return -3;
    }
    mp4_file *file = track->file;
    if (file->adjusted || !track->trak) {
        MP4__TIME_ERR("failed because the file is already finished.");
        return -2;
    }
    if (!track->exact) {
        MP4__TIME_ERR("failed because the track takes millisecond ticks (mp4_file_write_sample).");
        return -3;
    }
    bool key = sample->key != 0;
    if (track->wait_key && !key) return 0; // a decoder cannot start here
    if (sample->composition_offset < 0 || (sample->composition_offset != 0 && !track->ctts)) {
        MP4__TIME_ERR("failed because the composition offset cannot be stored (negative, or an audio track).");
        return -3;
    }
    uint32_t delta = 0;
    if (track->started) {
        if (sample->decode_time <= track->last_dts || sample->decode_time - track->last_dts > UINT32_MAX) {
            MP4__TIME_ERR("failed because the decoding time does not follow the previous one[%llu].",
                          static_cast<unsigned long long>(track->last_dts));
            return -3;
        }
        delta = static_cast<uint32_t>(sample->decode_time - track->last_dts);
    }
    const uint64_t pts = sample->decode_time + static_cast<uint32_t>(sample->composition_offset);
    if (pts < sample->decode_time) {
        MP4__TIME_ERR("failed because the presentation time overflows.");
        return -3;
    }
    append_result r = append_sample(track, sample->data, sample->len, key, track->started ? &delta : nullptr,
                                    static_cast<uint32_t>(sample->composition_offset));
    switch (r.at) {
    case af_none: break;
    case af_large: MP4__TIME_ERR("failed when switch file to large mode with ret_code[%ld].", static_cast<long>(r.ret)); break;
    case af_limit: MP4__TIME_ERR("failed because the sample tables reached the size limit of the moov box."); break;
    case af_room:
    case af_media_room:
    case af_flush:
    case af_write: MP4__TIME_ERR("failed %s with syserr[%s].", io_reason(r.at), std::strerror(r.err)); break;
    default: MP4__TIME_ERR("failed when append to the sample tables with ret_code[%ld].", static_cast<long>(r.ret)); break;
    }
    if (r.ret != 0) return r.ret;
    if (!track->exact_started) {
        track->first_dts = sample->decode_time;
        track->min_pts = pts;
        track->exact_started = 1;
    }
    if (pts < track->min_pts) track->min_pts = pts;
    if (sample->composition_offset != 0) track->ctts_used = 1;
    track->last_dts = sample->decode_time;
    track->last_duration = sample->duration;
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)
