// Finalisation: settles every size, duration and sample entry, then writes
// the metadata in front of the media.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "mp4_build.h"
#include "mp4_file.h"
#include "mp4_log.h"

#define MP4__ADJUST_ERR(reason, ...)                                                               \
    MP4__ERR(mp4__log_lib, "[%s] err: mp4_adjust_box(writer[%p) failed " reason " %s:%d\r\n", MP4__NOW(), \
             static_cast<void *>(file) __VA_OPT__(, ) __VA_ARGS__)

namespace {

const char k_hdlr_name[] = "author:velquorstudios";
constexpr uint32_t k_language_eng = 0x15C7;

mp4_track *track_of(const mp4_file *file, const mp4_box *trak) {
    mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next)
        if (t->trak == trak) return t;
    return nullptr;
}

bool is_container(const mp4_box *b) {
    static const char *const types[] = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};
    for (const char *t : types)
        if (mp4__type_is(b, t)) return true;
    return false;
}

int32_t write_subtree(FILE *fp, const mp4_box *box) {
    bool container = is_container(box);
    int32_t ret = mp4_box_write(fp, box, container ? 0 : 1);
    if (ret != 0 || !container) return ret;
    const mp4_box *c = box->children;
    for (int32_t i = 0; c && i < box->child_count; ++i, c = c->next)
        if ((ret = write_subtree(fp, c)) != 0) return ret;
    return 0;
}

// Drops the tracks that never got a sample: they would have nothing to play.
void drop_empty_tracks(mp4_file *file) {
    mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) {
        if (!t->trak || t->started) continue;
        mp4__unlink_box(t->trak);
        mp4_clear_box(t->trak);
        t->trak = nullptr;
        t->stsz = t->stco = t->stts = t->stss = nullptr;
    }
}

// The earliest first time of all millisecond tracks, on the file's clock.
int64_t file_origin(const mp4_file *file) {
    bool any = false;
    int64_t origin = 0;
    const mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) {
        if (!t->trak) continue;
        if (!any || t->first_time64 < origin) origin = t->first_time64;
        any = true;
    }
    return origin;
}

// Exact tracks: where each track's presentation starts after the file's
// earliest one, in milliseconds (rounded); the origin is the track whose
// first picture shown comes first on the shared clock.
uint64_t exact_empty_ms(const mp4_file *file, const mp4_track *track) {
    const mp4_track *o = nullptr;
    const mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) {
        if (!t->trak) continue;
        if (!o || static_cast<unsigned __int128>(t->min_pts) * o->time_scale <
                      static_cast<unsigned __int128>(o->min_pts) * t->time_scale)
            o = t;
    }
    if (!o || o == track) return 0;
    const unsigned __int128 a = static_cast<unsigned __int128>(track->min_pts) * o->time_scale;
    const unsigned __int128 b = static_cast<unsigned __int128>(o->min_pts) * track->time_scale;
    const unsigned __int128 den = static_cast<unsigned __int128>(track->time_scale) * o->time_scale;
    const unsigned __int128 ms = ((a - b) * 1000 + den / 2) / den;
    return ms > INT64_MAX ? INT64_MAX : static_cast<uint64_t>(ms);
}

// The stts delta of an exact track's last sample: its own duration, else
// one frame, else the gap before it, else 62 ms.
uint32_t last_duration(const mp4_track *t) {
    if (t->last_duration) return t->last_duration;
    if (t->frame_duration) return t->frame_duration;
    if (t->last_delta) return t->last_delta;
    const uint64_t d = uint64_t{t->time_scale} * k_mp4_first_delta / 1000;
    return d ? static_cast<uint32_t>(d) : 1;
}

// Builds the track's sample entry and makes it the only one of its stsd.
int32_t set_sample_entry(mp4_file *file, const mp4_track *track, mp4_box *stsd) {
    const char *type = track->kind == mp4__kind_audio ? "mp4a"
                       : track->kind == mp4__kind_h265 ? (file->hev1 ? "hev1" : "hvc1")
                                                        : "avc1";
    mp4_box *entry = nullptr;
    if (mp4_new_box(&entry, nullptr, type, 0) != 0) {
        if (track->kind == mp4__kind_audio) MP4__ADJUST_ERR("failed when mp4_new_box(mp4a).");
        else MP4__ADJUST_ERR("failed when mp4_new_box(avc1).");
        return -1;
    }
    int32_t ret;
    uint32_t name_len = static_cast<uint32_t>(std::strlen(k_mp4_compressor_name));
    if (track->kind == mp4__kind_h264) {
        ret = set_h264_visual_sample_desc(entry, 1, k_mp4_compressor_name, name_len, &file->h264);
        if (ret != 0) MP4__ADJUST_ERR("failed when set_h264_visual_sample_desc().");
    } else if (track->kind == mp4__kind_h265) {
        ret = set_h265_visual_sample_desc(entry, 1, k_mp4_compressor_name, name_len, &file->h265);
        if (ret != 0) MP4__ADJUST_ERR("failed when set_h264_visual_sample_desc().");
    } else {
        const mp4_aac_data *a = file->aac.list;
        if (!a || a->sampling_frequency_index > 11) {
            MP4__ADJUST_ERR("failed because sample frequency rate with index[%ld]is not correct.",
                            static_cast<long>(a ? a->sampling_frequency_index : 0));
            mp4_clear_box(entry);
            return -3;
        }
        ret = set_aac_audio_sample_desc(entry, 1, mp4__aac_rate(a->sampling_frequency_index), a->object_type,
                                        a->sampling_frequency_index, a->channels);
        if (ret != 0) MP4__ADJUST_ERR("failed when set_aac_audio_sample_desc().");
    }
    if (ret == 0) {
        std::free(stsd->data);
        stsd->data = nullptr;
        stsd->data_cap = 0;
        stsd->size = 12;
        if ((ret = set_stsd_box(stsd, entry)) != 0) MP4__ADJUST_ERR("failed when set_stsd_box().");
    }
    mp4_clear_box(entry);
    return ret;
}

// Gives a later track an empty edit, so it starts at its own time, and
// starts the media at media_time (the first picture shown).
int32_t set_edit(mp4_box *trak, mp4_box *tkhd, uint64_t empty_ms, uint64_t media_ms, uint64_t media_time) {
    mp4_box *edts = mp4_find_box(trak, "edts");
    if (empty_ms == 0 && media_time == 0) {
        if (edts) {
            mp4__unlink_box(edts);
            mp4_clear_box(edts);
        }
        return 0;
    }
    if (!edts) {
        if (mp4_new_box(&edts, nullptr, "edts", 0) != 0) return -1;
        mp4__insert_box_after(tkhd, edts);
    }
    mp4_box *elst = mp4_find_box(edts, "elst");
    if (!elst && !(elst = mp4__add_box(edts, "elst", 1))) return -1;
    int32_t ret = set_elst_box(elst, empty_ms, media_ms, media_time);
    if (ret != 0) return ret;
    edts->size = 8;
    return set_edts_box(edts);
}

int32_t adjust_trak(mp4_file *file, mp4_box *trak, int64_t origin, uint64_t *track_duration) {
    mp4_track *track = track_of(file, trak);
    if (!track) {
        MP4__ADJUST_ERR("failed because find track connect to trak failed.");
        return -13;
    }
    bool audio = track->kind == mp4__kind_audio;
    mp4_box *tkhd = mp4_find_box(trak, "tkhd");
    mp4_box *mdia = mp4_find_box(trak, "mdia");
    mp4_box *mdhd = mp4_find_box(mdia, "mdhd");
    mp4_box *hdlr = mp4_find_box(mdia, "hdlr");
    mp4_box *minf = mp4_find_box(mdia, "minf");
    mp4_box *mhd = mp4_find_box(minf, audio ? "smhd" : "vmhd");
    mp4_box *dinf = mp4_find_box(minf, "dinf");
    mp4_box *stbl = mp4_find_box(minf, "stbl");
    mp4_box *stsd = mp4_find_box(stbl, "stsd");
    mp4_box *stts = mp4_find_box(stbl, "stts");
    mp4_box *stsc = mp4_find_box(stbl, "stsc");
    mp4_box *stsz = mp4_find_box(stbl, "stsz");
    mp4_box *stco = mp4_find_box(stbl, file->large ? "co64" : "stco");
    mp4_box *stss = audio ? nullptr : mp4_find_box(stbl, "stss");
    if (!tkhd || !tkhd->data || !mdhd || !hdlr || !mhd || !dinf || !stsd || !stts || !stsc || !stsz || !stco ||
        (!audio && !stss))
        return -8;

    int32_t ret = set_sample_entry(file, track, stsd);
    if (ret != 0) return ret;
    if (mp4__table_count(stsz) == 0) {
        MP4__ADJUST_ERR("failed because sample counts is zero.");
        return -1;
    }
    if (track->exact) {
        // The last sample's delta, which no later sample gave; and no ctts
        // for a stream that does not reorder.
        // (Settling runs again after a media move; the delta is added once.)
        if (!track->last_timed) {
            if ((ret = set_stts_box(stts, 1, last_duration(track))) != 0) {
                MP4__ADJUST_ERR("failed when set_stts_box().");
                return ret;
            }
            track->last_timed = 1;
        }
        if (track->ctts && !track->ctts_used) {
            mp4__unlink_box(track->ctts);
            mp4_clear_box(track->ctts);
            track->ctts = nullptr;
        }
    }
    uint64_t media_duration = 0; // track units
    for (uint32_t i = 0, n = mp4__table_count(stts); i < n; ++i)
        media_duration += uint64_t{mp4__get_u32(stts->data + 4 + 8 * uint64_t{i})} * mp4__get_u32(stts->data + 8 + 8 * uint64_t{i});
    if ((ret = mp4_adjust_stts(stts)) != 0) {
        MP4__ADJUST_ERR("failed when mp4_adjust_stts().");
        return ret;
    }
    if (mp4__table_count(stsc) == 0 && (ret = set_stsc_box(stsc, 1, 1, 1)) != 0) {
        MP4__ADJUST_ERR("failed when set_stsc_box().");
        return ret;
    }
    if (stss && mp4__table_init(stss) != 0) return -1;
    stbl->size = 8;
    if ((ret = set_stbl_box(stbl)) != 0) {
        MP4__ADJUST_ERR("failed when set_stbl_box().");
        return ret;
    }
    dinf->size = 8;
    if ((ret = set_dinf_box(dinf)) != 0) {
        MP4__ADJUST_ERR("failed when set_dinf_box().");
        return ret;
    }
    if ((ret = audio ? set_smhd_box(mhd) : set_vmhd_box(mhd)) != 0) {
        if (audio) MP4__ADJUST_ERR("failed when set_smhd_box().");
        else MP4__ADJUST_ERR("failed when set_vmhd_box().");
        return ret;
    }
    minf->size = 8;
    if ((ret = set_minf_box(minf)) != 0) {
        MP4__ADJUST_ERR("failed when set_minf_box().");
        return ret;
    }
    if ((ret = set_hdlr_box(hdlr, 0, audio ? "soun" : "vide", k_hdlr_name,
                            static_cast<uint32_t>(std::strlen(k_hdlr_name)))) != 0) {
        MP4__ADJUST_ERR("failed when set_hdlr_box().");
        return ret;
    }
    // ms, in the movie's scale; 64-bit, so a span past 2^32 ms is kept whole.
    uint64_t duration = static_cast<uint64_t>(track->last_time64 - track->first_time64);
    uint64_t media_time = 0;
    if (track->exact) {
        const unsigned __int128 ms =
            (static_cast<unsigned __int128>(media_duration) * 1000 + track->time_scale - 1) / track->time_scale;
        duration = ms > INT64_MAX ? INT64_MAX : static_cast<uint64_t>(ms);
        media_time = track->min_pts - track->first_dts;
    }
    if ((ret = track->exact ? mp4__set_mdhd_box64(mdhd, track->time_scale, media_duration, k_language_eng)
                            : mp4__set_mdhd_box64(mdhd, k_mp4_time_scale, duration, k_language_eng)) != 0) {
        MP4__ADJUST_ERR("failed when set_mdhd_box().");
        return ret;
    }
    mdia->size = 8;
    if ((ret = set_mdia_box(mdia)) != 0) {
        MP4__ADJUST_ERR("failed when set_mdia_box().");
        return ret;
    }
    const uint64_t empty =
        track->exact ? exact_empty_ms(file, track) : static_cast<uint64_t>(track->first_time64 - origin);
    if ((ret = set_edit(trak, tkhd, empty, duration, media_time)) != 0) {
        MP4__ADJUST_ERR("failed when set the edit list.");
        return ret;
    }
    uint32_t width = 0, height = 0;
    if (track->kind == mp4__kind_h264 && file->h264.sps.list) {
        width = static_cast<uint32_t>(file->h264.sps.list->width);
        height = static_cast<uint32_t>(file->h264.sps.list->height);
    } else if (track->kind == mp4__kind_h265 && file->h265.sps.list) {
        width = static_cast<uint32_t>(file->h265.sps.list->width);
        height = static_cast<uint32_t>(file->h265.sps.list->height);
    }
    // Settling runs again after a media move: the tkhd may be of version 1 by then.
    uint32_t track_id = mp4__get_u32(tkhd->data + ((tkhd->version_flags >> 24) == 1 ? 16 : 8));
    if ((ret = mp4__set_tkhd_box64(tkhd, track_id, empty + duration, audio, width, height)) != 0) {
        MP4__ADJUST_ERR("failed when set_tkhd_box().");
        return ret;
    }
    trak->size = 8;
    if ((ret = set_trak_box(trak)) != 0) {
        MP4__ADJUST_ERR("failed when set_trak_box().");
        return ret;
    }
    *track_duration = empty + duration;
    return 0;
}

// The metadata outgrew the space in front of the media: copy the media
// further back, then settle the sizes again (skip shrinks to its header).
int32_t move_media(mp4_file *file) {
    mp4_box *root = file->root;
    uint64_t head = root->size - file->mdat_size;
    if (!file->large && mp4__max_chunk_offset(root) + (head - file->mdat_start) > UINT32_MAX) {
        int32_t ret = switch_to_large_file(root);
        if (ret != 0) return ret;
        file->large = 1;
        if ((ret = mp4_adjust_box(file)) != 0) return ret;
        head = root->size - file->mdat_size;
    }
    int32_t ret = mp4_file_move_data(file, head);
    if (ret != 0) return ret;
    return mp4_adjust_box(file);
}

// Bytes serialised in memory.
struct blob {
    char *p = nullptr;
    size_t n = 0;
    blob() = default;
    blob(const blob &) = delete;
    blob &operator=(const blob &) = delete;
    ~blob() { std::free(p); }
};

// What write(mem) puts into a memory stream, into out. 0 or its failure.
template <typename Write>
int32_t serialise(blob &out, Write write) {
    FILE *mem = open_memstream(&out.p, &out.n);
    if (!mem) return -1;
    int32_t ret = write(mem);
    if (std::fclose(mem) != 0 && ret == 0) ret = -1;
    return ret;
}

// Writes the buffered samples. 0, or the write's -errno with the tables
// back at the samples written before.
int32_t flush_media(mp4_file *file) {
    int32_t ret = mp4__media_flush(file);
    if (ret != 0)
        MP4__ERR(mp4__log_lib,
                 "err: mp4_file_write_tree() failed when write the buffered samples with syserr[%s]; the file is "
                 "finished with those written before. %s:%d.\n",
                 std::strerror(-ret));
    return ret;
}

} // namespace

int32_t mp4_adjust_box(mp4_file *file) {
    if (!file) {
        MP4__ADJUST_ERR("failed with invalid param.");
        return -2;
    }
    mp4_box *root = file->root;
    mp4_box *ftyp = mp4_find_box(root, "ftyp");
    mp4_box *moov = mp4_find_box(root, "moov");
    mp4_box *skip = mp4_find_box(root, "skip");
    mp4_box *wide = mp4_find_box(root, "wide");
    mp4_box *mdat = mp4_find_box(root, "mdat");
    mp4_box *mvhd = mp4_find_box(moov, "mvhd");
    if (!ftyp || !moov || !skip || !wide || !mdat || !mvhd) return -8;

    drop_empty_tracks(file);
    const int64_t origin = file_origin(file);
    uint64_t longest = 0;
    mp4_box *b = moov->children;
    int32_t n = moov->child_count;
    for (int32_t i = 0; b && i < n; ++i, b = b->next) {
        if (!mp4__type_is(b, "trak")) continue;
        uint64_t d = 0;
        int32_t ret = adjust_trak(file, b, origin, &d);
        if (ret != 0) return ret;
        if (d > longest) longest = d;
    }
    // The movie lasts as long as its longest track; an empty one lasts 0.
    int32_t ret = mp4__set_mvhd_box64(mvhd, k_mp4_time_scale, longest ? longest : 1, file->next_track_id);
    if (ret != 0) {
        MP4__ADJUST_ERR("failed when set_mvhd_box().");
        return ret;
    }
    if (!longest) mp4__put_u32(mvhd->data + 12, 0);
    moov->size = 8;
    if ((ret = set_moov_box(moov)) != 0) return ret;
    if ((ret = set_ftyp_box(ftyp)) != 0) {
        MP4__ADJUST_ERR("failed when set_ftyp_box().");
        return ret;
    }
    // In front of the media: ftyp, moov, skip, then wide and the mdat
    // header (or one 64-bit mdat header in large mode).
    uint64_t head = ftyp->size + moov->size + 24;
    skip->size = 8;
    wide->size = 8;
    mdat->size = file->large ? 16 : 8;
    if (file->compact) {
        // ftyp, moov, and the mdat header right in front of the media.
        skip->size = 0;
        wide->size = 0;
    } else if (file->tail_meta) {
        // Only ftyp is in front of the media: skip takes the rest of a
        // reserved head (none in the layout made for a full device).
        skip->size = file->mdat_start - 16 - ftyp->size;
    } else if (head <= file->mdat_start && (ret = set_skip_box(skip, file->mdat_start - head)) != 0) {
        MP4__ADJUST_ERR("failed when set_skip_box().");
        return ret;
    }
    if ((ret = set_mdat_box(mdat, file->mdat_size)) != 0) {
        MP4__ADJUST_ERR("failed when set_mdat_box().");
        return ret;
    }
    root->size = ftyp->size + moov->size + skip->size + (file->large ? 0 : wide->size) + mdat->size;
    return 0;
}

namespace {
int32_t finish(mp4_file *file);
} // namespace

extern "C" int32_t mp4_file_write_tree(mp4_file *file) try {
    if (!file || file->magic != k_mp4_file_magic || !file->writable) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed with param file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -2;
    }
    if (file->written) return 0;
    // The samples still buffered first. When they cannot be written the
    // file is finished with those written before, and says so.
    const int32_t lost = flush_media(file);
    const int32_t ret = finish(file);
    return lost != 0 ? lost : ret;
} MP4__CATCH(MP4_ERR_NOMEM)

namespace {

int32_t finish(mp4_file *file) {
    if (!file->adjusted) {
        int32_t ret = mp4_adjust_box(file);
        if (ret != 0) {
            MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed because adjust box failed. %s:%d.\n");
            return ret;
        }
        file->adjusted = 1;
    }
    mp4_box *root = file->root;
    int32_t ret = 0;
    // Media handed to a sink is not here to be moved.
    if (file->sink && root->size - file->mdat_size > file->mdat_start) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed: the metadata outgrew the room planned in "
                               "front of media written elsewhere. %s:%d.\n");
        return MP4_ERR_ARG;
    }
    if (!file->tail_meta && root->size - file->mdat_size > file->mdat_start && (ret = move_media(file)) != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed when move data with ret_code[%ld]. %s:%d.\n",
                 static_cast<long>(ret));
        // No room for the copy: the metadata goes behind the media, in
        // place, into the room kept for it.
        if (!file->can_reserve) return ret;
        file->tail_meta = 1;
        if ((ret = mp4_adjust_box(file)) != 0) return ret;
    }
    mp4_box *ftyp = mp4_find_box(root, "ftyp");
    mp4_box *moov = mp4_find_box(root, "moov");
    mp4_box *skip = mp4_find_box(root, "skip");
    mp4_box *wide = mp4_find_box(root, "wide");
    mp4_box *mdat = mp4_find_box(root, "mdat");

    // The head (ftyp, then moov and skip unless moov follows the media) and
    // the moov after the media are serialised in memory, each written with
    // one call.
    blob head, behind;
    ret = serialise(head, [&](FILE *mem) {
        int32_t r = mp4_box_write(mem, ftyp, 0);
        if (r == 0 && std::fwrite(ftyp->data, 1, ftyp->size - 8, mem) != ftyp->size - 8) r = -5;
        if (r == 0 && !file->tail_meta) r = write_subtree(mem, moov);
        if (r == 0 && !file->compact && (!file->tail_meta || skip->size >= 8)) r = mp4_box_write(mem, skip, 0);
        return r;
    });
    if (ret == 0 && file->tail_meta) ret = serialise(behind, [&](FILE *mem) { return write_subtree(mem, moov); });
    if (ret != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed. %s:%d.\n");
        return ret;
    }
    FILE *fp = file->stream;
    const uint64_t media_end = file->mdat_start + file->mdat_size;
    // moov first: the head is what makes the file one a player takes.
    if (behind.n && (fseeko(fp, static_cast<off_t>(media_end), SEEK_SET) != 0 ||
                     std::fwrite(behind.p, 1, behind.n, fp) != behind.n)) {
        std::clearerr(fp);
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed. %s:%d.\n");
        return -5;
    }
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed. %s:%d.\n");
        return -7;
    }
    if (std::fwrite(head.p, 1, head.n, fp) != head.n) {
        std::clearerr(fp);
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed. %s:%d.\n");
        return -5;
    }
    // The mdat header (with wide in front of a 32-bit one, but in a compact file).
    const uint64_t tail_len = file->large || !file->compact ? 16 : 8;
    if (fseeko(fp, static_cast<off_t>(file->mdat_start - tail_len), SEEK_SET) != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed because seek file position failed. %s:%d.\n");
        return -7;
    }
    uint8_t tail[16];
    if (file->compact && !file->large) {
        mp4__put_u32(tail, static_cast<uint32_t>(mdat->size));
        std::memcpy(tail + 4, mdat->type, 4);
    } else if (file->large) {
        mp4__put_u32(tail, 1);
        std::memcpy(tail + 4, mdat->type, 4);
        mp4__put_u64(tail + 8, mdat->size);
    } else {
        mp4__put_u32(tail, static_cast<uint32_t>(wide->size));
        std::memcpy(tail + 4, wide->type, 4);
        mp4__put_u32(tail + 8, static_cast<uint32_t>(mdat->size));
        std::memcpy(tail + 12, mdat->type, 4);
    }
    if (std::fwrite(tail, 1, tail_len, fp) != tail_len) {
        std::clearerr(fp);
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree() failed when write wide box. %s:%d.\n");
        return -5;
    }
    // Media of a sample whose tables could not grow, or space reserved for
    // the metadata, may lie past the end.
    struct stat st;
    uint64_t end = media_end + behind.n;
    int fd = fileno(fp);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > end)
        if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
            // Harmless: players stop at the end of mdat.
        }
    if (std::fflush(fp) != 0) {
        std::clearerr(fp);
        return -5;
    }
    // A moved recording is complete in its copy: the copy takes its name.
    if (file->moved_from) {
        if (std::rename(file->temp_name.data, file->file_name.data) != 0) {
            int err = errno ? errno : EIO;
            MP4__ERR(mp4__log_lib,
                     "[%s] err: mp4_file_destroy(file[%p{%.256s}]) failed when rename() from[%s] with syserr[%s]. %s:%d\r\n",
                     MP4__NOW(), static_cast<void *>(file), file->file_name.data, file->temp_name.data,
                     std::strerror(err));
            return -err;
        }
        std::fclose(file->moved_from);
        file->moved_from = nullptr;
    }
    file->written = 1;
    return 0;
}

} // namespace

extern "C" int32_t mp4_file_write_tree_compact(mp4_file *file) try {
    if (!file || file->magic != k_mp4_file_magic || !file->writable) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree_compact() failed with param file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -2;
    }
    if (file->written) return 0;
    // A file finished behind its media (a full device) keeps that layout.
    if (file->tail_meta) return mp4_file_write_tree(file);
    // The media is copied from the file: all of it must be there.
    if (int32_t lost = flush_media(file); lost != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree_compact() failed with ret_code[%ld]. %s:%d.\n",
                 static_cast<long>(lost));
        return lost;
    }
    file->compact = 1;
    int32_t ret = mp4_adjust_box(file);
    if (ret == 0) {
        file->adjusted = 1;
        const uint64_t head = file->root->size - file->mdat_size;
        if (head != file->mdat_start && (ret = mp4_file_move_data(file, head)) == 0) ret = mp4_adjust_box(file);
    }
    if (ret == 0) ret = mp4_file_write_tree(file);
    if (ret != 0) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_write_tree_compact() failed with ret_code[%ld]. %s:%d.\n",
                 static_cast<long>(ret));
        // The recording is as it was; it can still be finished in the
        // reserved layout.
        if (!file->moved_from) {
            file->compact = 0;
            if (file->adjusted) mp4_adjust_box(file);
        }
    }
    return ret;
} MP4__CATCH(MP4_ERR_NOMEM)
