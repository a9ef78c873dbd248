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
    // ftyp, moov header, mvhd, and skip, wide and mdat headers.
    uint64_t head = 32 + 8 + 108 + 24;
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
    }
    return head;
}

extern "C" int32_t mp4_file_write_sample(mp4_track *track, mp4_sample *sample) {
    if (!track || track->magic != k_mp4_track_magic || !sample || !sample->data || sample->len <= 4) {
        MP4__SAMPLE_ERR("failed with invalid param.");
        return -3;
    }
    mp4_file *file = track->file;
    if (file->adjusted || !track->trak) {
        MP4__SAMPLE_ERR("failed because the file is already finished.");
        return -2;
    }
    bool key = sample->key != 0;
    if (track->wait_key && !key) return 0; // a decoder cannot start here
    // Past 4.2 GB of media the chunk offsets become 64-bit.
    if (!file->large && (file->mdat_size > 4200000000ull || file->write_pos + sample->len > UINT32_MAX)) {
        int32_t ret = switch_to_large_file(file->root);
        if (ret != 0) {
            MP4__SAMPLE_ERR("failed when switch file to large mode with ret_code[%ld].", static_cast<long>(ret));
            return ret;
        }
        file->large = 1;
    }
    // The moov box has a 32-bit size.
    if (mp4__head_estimate(file, 1) > UINT32_MAX) {
        MP4__SAMPLE_ERR("failed because the sample tables reached the size limit of the moov box.");
        return -2;
    }
    if (!track->stsz || !track->stco || !track->stts || (track->kind != mp4__kind_audio && !track->stss))
        return -8;

    // Time: one origin per track, strictly increasing, wrap-around safe.
    uint32_t tick = sample->tick;
    uint32_t last = track->last_time_stamp;
    uint32_t first = track->first_time_stamp;
    if (!track->started) {
        first = tick > k_mp4_first_delta ? tick - k_mp4_first_delta : 0;
        last = first;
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

    // Where the metadata follows the media, its room must stay free.
    if (int32_t room = mp4__space_for_sample(file, sample->len); room != 0) {
        MP4__SAMPLE_ERR("failed because no room for the metadata is left with syserr[%s].", std::strerror(-room));
        return room;
    }
    // Data first: the tables only learn of a sample that is in the file.
    FILE *fp = file->stream;
    if (std::fwrite(sample->data, 1, sample->len, fp) != sample->len) {
        int err = errno ? errno : EIO;
        MP4__SAMPLE_ERR("failed when fwrite() with syserr[%s].", std::strerror(err));
        std::clearerr(fp);
        if (fseeko(fp, static_cast<off_t>(file->write_pos), SEEK_SET) != 0) return -7;
        return -err;
    }

    int32_t ret = 0;
    int appended = 0;
    if ((ret = set_stsz_box(track->stsz, sample->len)) != 0) {
        MP4__SAMPLE_ERR("failed when set stsz box.");
    } else if (++appended,
               (ret = file->large ? set_co64_box(track->stco, file->write_pos)
                                  : set_stco_box(track->stco, static_cast<uint32_t>(file->write_pos))) != 0) {
        if (file->large) MP4__SAMPLE_ERR("failed when set co64 box.");
        else MP4__SAMPLE_ERR("failed when set stco box.");
    } else if (++appended, (ret = set_stts_box(track->stts, 1, delta)) != 0) {
        MP4__SAMPLE_ERR("failed when set stts box.");
    } else if (++appended, track->stss && key &&
                               (ret = set_stss_box(track->stss, mp4__table_count(track->stsz))) != 0) {
        MP4__SAMPLE_ERR("failed when set stts with ret_code[%ld].", static_cast<long>(ret));
    }
    if (ret != 0) {
        // Take the sample back out so the tables and the media agree.
        mp4_box *tables[] = {track->stsz, track->stco, track->stts};
        for (int i = 0; i < appended; ++i) mp4__table_pop(tables[i]);
        if (fseeko(fp, static_cast<off_t>(file->write_pos), SEEK_SET) != 0) return -7;
        return ret;
    }

    if (!track->started || delta != track->last_delta) track->stts_runs += 1;
    track->last_delta = delta;
    track->first_time_stamp = first;
    track->last_time_stamp = tick;
    track->started = 1;
    if (key) track->wait_key = 0;
    sample->tick = tick;
    file->write_pos += sample->len;
    file->mdat_size += sample->len;
    return 0;
}
