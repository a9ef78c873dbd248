// Track creation: checks and copies the parameter sets, builds the trak.
#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "esparse.h"
#include "mp4_build.h"
#include "mp4_file.h"
#include "mp4_hevc.h"
#include "mp4_list.h"
#include "mp4_log.h"

namespace {

// Accepts the name with or without its terminating zero counted in len: "aac" matches with 3 and
// with 4. t[n] is read only when len says that byte is there, so t need not be terminated.
bool type_is(const char *t, uint32_t len, const char *want) {
    size_t n = std::strlen(want);
    return (len == n || (len == n + 1 && t[n] == 0)) && std::memcmp(t, want, n) == 0;
}

// A ring of owned copies, committed to the file only when the whole track
// was built.
template <typename Node>
struct ring {
    // The list is circular and has no null at its end, so count must match the nodes at all times;
    // the destructor relies on it to stop.
    uint32_t count = 0;
    Node *list = nullptr;
    ring() = default;
    // A copy would share the nodes, and both destructors would free them.
    ring(const ring &) = delete;
    ring &operator=(const ring &) = delete;
    ~ring() {
        Node *n = list;
        for (uint32_t i = 0; i < count; ++i) {
            Node *next = n->next;
            std::free(n);
            n = next;
        }
    }
    // Copies the node and, after it, the bytes it points to.
    Node *add(const Node &src) {
        // Node and bytes share one block, so a single free() releases both. On failure the ring
        // stays as it was.
        auto *n = static_cast<Node *>(std::calloc(1, sizeof(Node) + src.len));
        if (!n) return nullptr;
        *n = src;
        // The struct copy brought along the caller's pointer. It has to be turned to the block's
        // own bytes, or the track would depend on memory the caller may release.
        n->data = reinterpret_cast<uint8_t *>(n + 1);
        if (src.len) std::memcpy(n->data, src.data, src.len);
        mp4__ring_append(list, count, n);
        return n;
    }
    // Moves the nodes to the end of the file's ring.
    void commit(Node *&dst, uint32_t &dst_count) {
        // Committing an empty ring does nothing, which lets create_track() commit the rings of
        // both video kinds without asking which one was filled.
        if (!list) return;
        if (!dst) {
            dst = list;
        } else {
            // Joins two circles by their ends. With A, B in the file and C, D here, B leads to C
            // and D back to A; the head stays A. Both last nodes must be read before any link
            // changes.
            Node *a_last = dst->prev, *b_last = list->prev;
            a_last->next = list;
            list->prev = a_last;
            b_last->next = dst;
            dst->prev = b_last;
        }
        dst_count += count;
        // The nodes now belong to the destination, so the ring forgets them and its destructor
        // frees nothing.
        list = nullptr;
        count = 0;
    }
};

struct box_deleter {
    void operator()(mp4_box *b) const { mp4_clear_box(b); }
};

// The trak subtree, built detached; null on failure (message logged).
mp4_box *build_trak(mp4_file *file, bool audio, const char **failed) {
    // Owns the tree while it grows: each early return below clears what has been built so far, and
    // only release() at the end hands it to the caller.
    std::unique_ptr<mp4_box, box_deleter> trak;
    mp4_box *raw = nullptr;
    if (mp4_new_box(&raw, nullptr, "trak", 0) != 0) {
        *failed = "create moov.trak box";
        return nullptr;
    }
    trak.reset(raw);
    mp4_box *tkhd = mp4__add_box(raw, "tkhd", 1);
    if (!tkhd) {
        *failed = "create trak.tkhd box";
        return nullptr;
    }
    tkhd->version_flags = 3; // enabled, in movie
    // The id is only read here. create_track() raises next_track_id after the trak is in moov, so
    // a failed attempt uses up no id.
    if (set_tkhd_box(tkhd, 0, file->next_track_id, 1, audio, 0, 0) != 0) {
        *failed = "set_tkhd_box()";
        return nullptr;
    }
    mp4_box *mdia = mp4__add_box(raw, "mdia", 0);
    if (!mdia) {
        *failed = "create trak.mdia";
        return nullptr;
    }
    if (!mp4__add_box(mdia, "mdhd", 1)) {
        *failed = "create mdia.mdhd";
        return nullptr;
    }
    mp4_box *hdlr = mp4__add_box(mdia, "hdlr", 1);
    if (!hdlr) {
        *failed = "create mdia.hdlr";
        return nullptr;
    }
    mp4_box *minf = mp4__add_box(mdia, "minf", 0);
    if (!minf) {
        *failed = "create mdia.minf";
        return nullptr;
    }
    if (!mp4__add_box(minf, audio ? "smhd" : "vmhd", 1)) {
        *failed = audio ? "create minf.smhd" : "create minf.vmhd";
        return nullptr;
    }
    if (set_hdlr_box(hdlr, 0, audio ? "soun" : "vide", "ardent", 6) != 0) {
        *failed = "set hdlr box";
        return nullptr;
    }
    mp4_box *dinf = mp4__add_box(minf, "dinf", 0);
    if (!dinf) {
        *failed = "create minf.dinf";
        return nullptr;
    }
    mp4_box *stbl = mp4__add_box(minf, "stbl", 0);
    if (!stbl) {
        *failed = "create minf.stbl";
        return nullptr;
    }
    mp4_box *dref = mp4__add_box(dinf, "dref", 1);
    if (!dref) {
        *failed = "create dinf.dref";
        return nullptr;
    }
    mp4_box *url = mp4__add_box(dref, "url ", 1);
    if (!url) {
        *failed = "create dref.url";
        return nullptr;
    }
    int32_t r1 = set_url_box(url, 1, nullptr, 0);
    // The url box is a helper whose content goes into dref. It is unlinked and cleared before
    // either result is looked at, so it is gone on the failure paths too; the -1 only marks that
    // dref was not tried.
    int32_t r2 = r1 == 0 ? set_dref_box(dref, url) : -1;
    mp4__unlink_box(url);
    mp4_clear_box(url);
    if (r1 != 0) {
        *failed = "set_url_bok()";
        return nullptr;
    }
    if (r2 != 0) {
        *failed = "set_dref_box()";
        return nullptr;
    }
    static const struct {
        const char *type;
        const char *failed;
    } tables[] = {{"stsd", "create stbl.stsd"}, {"stts", "create stbl.stts"}, {"stsc", "create stbl.stsc"},
                  {"stsz", "create stbl.stsz"}, {"stco", "create stbl.stco"}, {"stss", "create stbl.stss"}};
    for (const auto &t : tables) {
        // Without an stss table every sample counts as a sync sample, which is what audio needs.
        if (audio && std::strcmp(t.type, "stss") == 0) continue;
        if (!mp4__add_box(stbl, t.type, 1)) {
            *failed = t.failed;
            return nullptr;
        }
    }
    return trak.release();
}

} // namespace

// Uses the locals of create_track() by name, so it works only there and only after name_s, name_w
// and type_w are set. The reason is pasted between string literals and must be one itself. The
// precision in the format bounds how much of media_type is read, as it may lack a terminating
// zero.
#define MP4__TRACK_ERR(reason, ...)                                                                  \
    MP4__ERR(mp4__log_lib,                                                                           \
             "[%s] err: mp4_file_create_track(file[%p{%*.*s}], h264[%p], aac[%p], media_type[%p{%*.*s}], " \
             "type_len[%ld]) " reason " %s:%d\r\n",                                                  \
             MP4__NOW(), static_cast<void *>(file), name_w, name_w, name_s, static_cast<void *>(h264), \
             static_cast<void *>(aac), static_cast<const void *>(media_type), type_w, type_w,        \
             media_type ? media_type : "", static_cast<long>(type_len) __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The length of one frame in seconds, num / den: the first SPS's timing
// (two ticks) or 1024 AAC samples. False when the stream does not say.
bool frame_length(const mp4_file *file, int32_t kind, uint64_t &num, uint64_t &den) {
    // The data comes from the file's own lists, not from the caller's arguments, so the new
    // parameter sets must have been committed before this is called.
    if (kind == mp4__kind_audio) {
        num = 1024;
        den = mp4__aac_rate(file->aac.list->sampling_frequency_index);
        return den != 0;
    }
    // No timing is read for H.265, so such a track ends up with a frame duration of 0.
    if (kind != mp4__kind_h264) return false;
    const mp4_h264_data *sps = file->h264.sps.list;
    mfmt_video_h264_sps_params p{};
    if (mfmt_video_h264_decode_sps_params(sps->data, sps->len, &p) != 0 || !p.time_scale || !p.num_units_in_tick)
        return false;
    // An SPS with 1 unit per tick and a time scale of 50 gives 2 / 50, a frame of 1/25 second.
    num = uint64_t{2} * p.num_units_in_tick;
    den = p.time_scale;
    return true;
}

// One frame in units of time_scale when that is a whole number, else 0.
uint32_t frame_duration(const mp4_file *file, int32_t kind, uint32_t time_scale) {
    uint64_t num = 0, den = 0;
    if (!frame_length(file, kind, num, den)) return 0;
    num *= time_scale;
    // A rounded duration would drift from the real one with each frame, so a fraction counts as
    // unknown. At 90000, a frame of 2002 / 60000 second is exactly 3003, while 1024 samples at
    // 44100 Hz come to about 2089.8 and yield 0.
    if (num % den != 0 || num / den > UINT32_MAX) return 0;
    return static_cast<uint32_t>(num / den);
}

} // namespace

// Checks the request, copies the parameter sets into local rings and builds a detached trak; only
// then is the file changed. Each null return stands before that point, so a refused track leaves
// the file's lists, boxes and flags alone. allow_h265 opens the H.265 type names, exact selects
// the kind of time stamps, and time_scale counts only together with exact.
static mp4_track *create_track(mp4_file *file, mp4_h264_config *h264, mp4_h265_config *h265, mp4_aac_config *aac,
                               const char *media_type, uint32_t type_len, bool allow_h265, bool exact,
                               uint32_t time_scale) {
    // The magic is checked before the name is touched, because the error macro prints the name
    // even when the file itself is the bad parameter.
    bool file_ok = file && file->magic == k_mp4_file_magic;
    const char *name_s = file_ok && file->file_name.data ? file->file_name.data : "";
    int name_w = static_cast<int>(std::strlen(name_s) < 256 ? std::strlen(name_s) : 256);
    int type_w = static_cast<int>(type_len < 8 ? type_len : 8);
    if (!file_ok || !media_type || type_len == 0 || !file->writable) {
        MP4__TRACK_ERR("failed with invalid param.");
        return nullptr;
    }
    if (file->adjusted) {
        MP4__TRACK_ERR("failed because the file is already finished.");
        return nullptr;
    }
    int32_t kind;
    if (type_is(media_type, type_len, "aac")) kind = mp4__kind_audio;
    else if (type_is(media_type, type_len, "h264")) kind = mp4__kind_h264;
    else if (allow_h265 && (type_is(media_type, type_len, "h265") || type_is(media_type, type_len, "hev1")))
        kind = mp4__kind_h265;
    else {
        // "h265" and "hev1" lead to the same kind; which of the two was asked for is kept in
        // file->hev1 further down. Without allow_h265 both end here.
        MP4__TRACK_ERR("failed  because type is not support.");
        return nullptr;
    }
    bool audio = kind == mp4__kind_audio;
    // The tracks of a file share one kind of time stamps.
    if (file->track_count > 0 && file->tracks->exact != (exact ? 1 : 0)) {
        // Looking at the first track is enough, since each later one had to agree with it to get
        // in.
        MP4__TRACK_ERR("failed because the file's tracks take the other kind of time stamps.");
        return nullptr;
    }
    // One sample entry per kind is built from the file's lists.
    if (audio ? file->has_audio : file->has_video) {
        // H.264 and H.265 share has_video, so a file holds at most one video track, whichever
        // codec it uses.
        MP4__TRACK_ERR("failed because the file already has a track of this kind.");
        return nullptr;
    }

    // These own the copies until commit(), so each return before it frees them without further
    // code.
    ring<mp4_aac_data> aac_copy;
    ring<mp4_h264_data> sps264, pps264;
    ring<mp4_h265_data> vps265, sps265, pps265;
    if (kind == mp4__kind_audio) {
        uint32_t n = aac ? mp4__count(aac->list, aac->count) : 0;
        if (n == 0) {
            MP4__TRACK_ERR("failed when create track with aac->count[%ld].", static_cast<long>(aac ? aac->count : 0));
            return nullptr;
        }
        // The walk cannot be left from inside the lambda, so once a flag is set the remaining
        // calls return at once. The flags are reported after the walk.
        bool bad = false, nomem = false;
        mp4__for_each(aac->list, aac->count, [&](mp4_aac_data *d) {
            mfmt_audio_aac_config cfg{};
            if (bad || nomem) return;
            // Object type, rate index and channels take 5 + 4 + 4 = 13 bits, so one byte cannot
            // hold them.
            if (!d->data || d->len < 2 || mfmt_audio_aac_config_decode(d->data, d->len, &cfg) != 0) {
                bad = true;
                return;
            }
            // The object type is the top five bits: 0x12 >> 3 is 2. These three fields are set in
            // the caller's node, before add(), so that the copy carries them.
            d->object_type = d->data[0] >> 3;
            d->sampling_frequency_index = cfg.sampling_frequency_index;
            d->channels = cfg.channels;
            // The sample entry describes AAC Main and LC at the standard
            // rates with a channel configuration, nothing else.
            if (d->object_type < 1 || d->object_type > 2 || d->sampling_frequency_index > 11 || d->channels < 1 ||
                d->channels > 7) {
                bad = true;
                return;
            }
            if (!aac_copy.add(*d)) nomem = true;
        });
        if (nomem) {
            MP4__TRACK_ERR("failed when calloc() mp4_aac_data.");
            return nullptr;
        }
        if (bad) {
            MP4__TRACK_ERR("failed when mfmt_audio_aac_config_decode() with an audio config it cannot describe.");
            return nullptr;
        }
    } else if (kind == mp4__kind_h264) {
        uint32_t ns = h264 ? mp4__count(h264->sps.list, h264->sps.count) : 0;
        uint32_t np = h264 ? mp4__count(h264->pps.list, h264->pps.count) : 0;
        // The same limits as in set_h264_visual_sample_desc(), applied now so that too many sets
        // are refused before any media is recorded.
        if (ns == 0 || np == 0 || ns > 31 || np > 255) {
            MP4__TRACK_ERR("failed when create track with param sps_count[%ld], pps_count[%ld].",
                           static_cast<long>(h264 ? h264->sps.count : 0), static_cast<long>(h264 ? h264->pps.count : 0));
            return nullptr;
        }
        bool bad = false, nomem = false, first = true;
        // Each SPS must decode to a size that fits the 16-bit fields of the sample entry, but only
        // the first has to pass the stricter record check, because only its profile, chroma format
        // and depths are written there.
        mp4__for_each(h264->sps.list, h264->sps.count, [&](mp4_h264_data *d) {
            mfmt_video_h264_sps sps{};
            mfmt_video_h264_sps_params params{};
            if (bad || nomem) return;
            // The first SPS describes the track in its sample entry.
            if (!d->data || d->len < 4 || d->len > 0xFFFF || mfmt_video_h264_decode_sps(d->data, d->len, &sps) != 0 ||
                sps.width <= 0 || sps.height <= 0 || sps.width > 0xFFFF || sps.height > 0xFFFF ||
                (first && !mp4__h264_record_sps_ok(d->data, d->len, &params))) {
                bad = true;
                return;
            }
            first = false;
            mp4_h264_data *n = sps264.add(*d);
            if (!n) {
                nomem = true;
                return;
            }
            // The size goes into the copy and the caller's node stays as it was. The sample entry
            // later reads it from the first node of the list.
            n->width = sps.width;
            n->height = sps.height;
        });
        mp4__for_each(h264->pps.list, h264->pps.count, [&](mp4_h264_data *d) {
            // The flags still hold the outcome of the SPS walk, so after a failure there no PPS is
            // copied.
            if (bad || nomem) return;
            if (!d->data || d->len == 0 || d->len > 0xFFFF) {
                bad = true;
                return;
            }
            mp4_h264_data *n = pps264.add(*d);
            if (!n) nomem = true;
            else n->width = n->height = 0;
        });
        if (nomem) {
            MP4__TRACK_ERR("failed when calloc() mp4_h264_data.");
            return nullptr;
        }
        if (bad) {
            MP4__TRACK_ERR("failed when mfmt_video_h264_decode_sps().");
            return nullptr;
        }
    } else {
        uint32_t nv = h265 ? mp4__count(h265->vps.list, h265->vps.count) : 0;
        uint32_t ns = h265 ? mp4__count(h265->sps.list, h265->sps.count) : 0;
        uint32_t np = h265 ? mp4__count(h265->pps.list, h265->pps.count) : 0;
        if (nv == 0 || ns == 0 || np == 0) {
            MP4__TRACK_ERR("failed when create track with param sps_count[%ld], pps_count[%ld], vps_count[%ld].",
                           static_cast<long>(h265 ? h265->sps.count : 0), static_cast<long>(h265 ? h265->pps.count : 0),
                           static_cast<long>(h265 ? h265->vps.count : 0));
            return nullptr;
        }
        mp4__hevc_sps_info info{};
        bool bad = false, nomem = false;
        // One helper for the three lists. It shares bad and nomem with them, so a failure in the
        // VPS list turns the calls for SPS and PPS into no-ops.
        auto copy = [&](ring<mp4_h265_data> &dst, mp4_h265_list &src) {
            mp4__for_each(src.list, src.count, [&](mp4_h265_data *d) {
                if (bad || nomem) return;
                if (!d->data || d->len < 2 || d->len > 0xFFFF) {
                    bad = true;
                    return;
                }
                mp4_h265_data *n = dst.add(*d);
                if (!n) nomem = true;
                else n->width = n->height = 0;
            });
        };
        copy(vps265, h265->vps);
        copy(sps265, h265->sps);
        copy(pps265, h265->pps);
        // With both flags clear the SPS ring has at least one node, which makes sps265.list valid
        // here. Only that first SPS is parsed and given a size; further ones keep 0.
        if (!bad && !nomem) {
            if (mp4__hevc_parse_sps(sps265.list->data, sps265.list->len, &info) != 0) bad = true;
            else {
                sps265.list->width = static_cast<int32_t>(info.width);
                sps265.list->height = static_cast<int32_t>(info.height);
            }
        }
        if (nomem) {
            MP4__TRACK_ERR("failed when calloc() mp4_h265_data.");
            return nullptr;
        }
        if (bad) {
            MP4__TRACK_ERR("failed when decode the h265 sps.");
            return nullptr;
        }
    }

    const char *failed = nullptr;
    // The trak is a plain pointer from here on and belongs to this function until moov takes it,
    // so the error paths below have to clear it by hand.
    mp4_box *trak = build_trak(file, audio, &failed);
    if (!trak) {
        MP4__TRACK_ERR("failed when %s.", failed ? failed : "create moov.trak box");
        return nullptr;
    }
    mp4_box *ctts = nullptr;
    // Composition offsets exist only for video with exact time stamps. The box goes right behind
    // stts in the sample table.
    if (exact && !audio) {
        mp4_box *stts = mp4_find_box(mp4__trak_stbl(trak), "stts");
        if (mp4_new_box(&ctts, nullptr, "ctts", 1) != 0) {
            MP4__TRACK_ERR("failed when create stbl.ctts.");
            mp4_clear_box(trak);
            return nullptr;
        }
        mp4__insert_box_after(stts, ctts);
    }
    // Zeroed memory gives each field that is not assigned below a defined start value.
    auto *track = static_cast<mp4_track *>(std::calloc(1, sizeof(mp4_track)));
    mp4_box *moov = mp4_find_box(file->root, "moov");
    if (!track || !moov) {
        MP4__TRACK_ERR("failed when calloc() mp4_track.");
        std::free(track);
        mp4_clear_box(trak);
        return nullptr;
    }
    // The point of no return: moov owns the trak now, and nothing after this line returns null.
    mp4__append_box(moov, trak);
    file->next_track_id += 1;
    mp4_box *stbl = mp4__trak_stbl(trak);
    track->magic = k_mp4_track_magic;
    track->file = file;
    track->trak = trak;
    track->kind = kind;
    track->wait_key = audio ? 0 : 1;
    track->stsz = mp4_find_box(stbl, "stsz");
    track->stco = mp4_find_box(stbl, "stco");
    track->stts = mp4_find_box(stbl, "stts");
    // The track keeps direct pointers to its table boxes. stss stays null for audio and ctts is
    // null unless the track is exact video, so their users must expect that.
    track->stss = audio ? nullptr : mp4_find_box(stbl, "stss");
    track->ctts = ctts;
    track->exact = exact ? 1 : 0;
    mp4__ring_append(file->tracks, file->track_count, track);
    if (audio) {
        file->has_audio = 1;
        aac_copy.commit(file->aac.list, file->aac.count);
    } else {
        file->has_video = 1;
        if (kind == mp4__kind_h265) {
            file->hevc = 1;
            file->hev1 = type_is(media_type, type_len, "hev1") ? 1 : 0;
        }
        // At most one codec's rings hold anything; the others are empty and their commits do
        // nothing.
        sps264.commit(file->h264.sps.list, file->h264.sps.count);
        pps264.commit(file->h264.pps.list, file->h264.pps.count);
        vps265.commit(file->h265.vps.list, file->h265.vps.count);
        sps265.commit(file->h265.sps.list, file->h265.sps.count);
        pps265.commit(file->h265.pps.list, file->h265.pps.count);
    }
    // Must follow the commit, as the audio default is read from the file's list. With time_scale
    // 0, an exact AAC track at 48000 Hz counts in 48000ths, and one frame is 1024 units. Other
    // tracks use k_mp4_time_scale whatever was worked out here.
    if (!time_scale) time_scale = audio ? mp4__aac_rate(file->aac.list->sampling_frequency_index) : 90000;
    track->time_scale = exact ? time_scale : k_mp4_time_scale;
    track->frame_duration = frame_duration(file, kind, track->time_scale);
    mp4__track_mark_save(track);
    return track;
}

// Passes no H.265 config and leaves allow_h265 off, so "h265" or "hev1" is refused here as an
// unsupported type.
extern "C" mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264_config *h264, mp4_aac_config *aac,
                                            const char *media_type, uint32_t type_len) try {
    return create_track(file, h264, nullptr, aac, media_type, type_len, false, false, 0);
} MP4__CATCH(nullptr)

extern "C" mp4_track *mp4_file_create_track2(mp4_file *file, mp4_h264_config *h264, mp4_h265_config *h265,
                                             mp4_aac_config *aac, const char *media_type, uint32_t type_len) try {
    // Adds the H.265 types but keeps the fixed time scale, so its tracks can share a file with
    // those of mp4_file_create_track().
    return create_track(file, h264, h265, aac, media_type, type_len, true, false, 0);
} MP4__CATCH(nullptr)

extern "C" mp4_track *mp4_file_create_track3(mp4_file *file, mp4_h264_config *h264, mp4_h265_config *h265,
                                             mp4_aac_config *aac, const char *media_type, uint32_t type_len,
                                             uint32_t time_scale) try {
    // Turns on exact time stamps. Such a track cannot join a file whose tracks came from the other
    // two functions, nor the other way round; a time_scale of 0 picks the default.
    return create_track(file, h264, h265, aac, media_type, type_len, true, true, time_scale);
} MP4__CATCH(nullptr)
