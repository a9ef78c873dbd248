// Boxes of fragmented output: the initialisation segment, moof with its
// trafs, styp, sidx and the closing mfra.
#include <algorithm>
#include <cstdlib>

#include "mp4_build.h"
#include "mp4_frag.h"
#include "mp4_log.h"

namespace {

// Three letters of five bits each, counted from 0x60: u is 21, n is 14 and d is 4, so 21 << 10 |
// 14 << 5 | 4 gives 0x55C4.
constexpr uint32_t k_language_und = 0x55C4;
// Sample flags: a sync sample depends on no other; the rest depend on
// others and are not sync samples.
constexpr uint32_t k_flags_sync = 0x02000000;
constexpr uint32_t k_flags_other = 0x01010000;

// The identity transform that mvhd and tkhd both carry. The 1.0 entries are 16.16 fixed point
// except the last, which is 2.30, hence 0x40000000 there.
void matrix(mp4__bw &w) {
    static const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity) w.u32(v);
}

bool is_audio(const mp4__frag_track &t) { return t.t->kind == mp4__kind_audio; }

// The sample entry as the progressive writer builds it.
int32_t sample_entry(mp4_file *shell, const mp4__frag_track &t, mp4__bw &w) {
    const char *type = t.t->kind == mp4__kind_audio ? "mp4a"
                       : t.t->kind == mp4__kind_h265 ? (shell->hev1 ? "hev1" : "hvc1")
                                                      : "avc1";
    mp4_box *entry = nullptr;
    // The entry is built as a box of its own with no parent, then its finished bytes are copied
    // into w. The copy is made only when the builder succeeded, but the box is cleared on both
    // paths.
    if (mp4_new_box(&entry, nullptr, type, 0) != 0) return MP4_ERR_NOMEM;
    const uint32_t name_len = static_cast<uint32_t>(std::strlen(k_mp4_compressor_name));
    int32_t ret;
    if (t.t->kind == mp4__kind_h264) {
        ret = set_h264_visual_sample_desc(entry, 1, k_mp4_compressor_name, name_len, &shell->h264);
    } else if (t.t->kind == mp4__kind_h265) {
        ret = set_h265_visual_sample_desc(entry, 1, k_mp4_compressor_name, name_len, &shell->h265);
    } else {
        const mp4_aac_data *a = shell->aac.list;
        ret = set_aac_audio_sample_desc(entry, 1, mp4__aac_rate(a->sampling_frequency_index), a->object_type,
                                        a->sampling_frequency_index, a->channels);
    }
    if (ret == 0) w.put(entry->data, entry->size);
    mp4_clear_box(entry);
    return ret;
}

// Takes the picture size from the first SPS in the shell's list. Audio tracks, and video without
// an SPS, get 0 by 0.
void dimensions(const mp4_file *shell, const mp4__frag_track &t, uint32_t &width, uint32_t &height) {
    width = height = 0;
    if (t.t->kind == mp4__kind_h264 && shell->h264.sps.list) {
        width = static_cast<uint32_t>(shell->h264.sps.list->width);
        height = static_cast<uint32_t>(shell->h264.sps.list->height);
    } else if (t.t->kind == mp4__kind_h265 && shell->h265.sps.list) {
        width = static_cast<uint32_t>(shell->h265.sps.list->width);
        height = static_cast<uint32_t>(shell->h265.sps.list->height);
    }
}

// Appends the whole trak to w. When the sample entry fails it returns at once, and the boxes
// opened so far keep their zero sizes, so the buffer must not be used after an error.
int32_t trak(mp4_frag *frag, const mp4__frag_track &t, mp4__bw &w, uint32_t now) {
    const bool audio = is_audio(t);
    size_t trak = w.open("trak");
    size_t tkhd = w.open_full("tkhd", 0, 3); // enabled, in movie
    w.u32(now);
    w.u32(now);
    w.u32(t.id);
    w.u32(0);
    w.u32(0); // duration: the fragments'
    w.zeros(8);
    w.u16(0);
    w.u16(audio ? 1 : 0); // alternate group
    w.u16(audio ? 0x0100 : 0);
    w.u16(0);
    matrix(w);
    uint32_t width, height;
    dimensions(frag->shell, t, width, height);
    // Width and height are 16.16 fixed point: 1920 becomes 0x07800000.
    w.u32(width << 16);
    w.u32(height << 16);
    w.close(tkhd);
    if (t.edit) {
        // Presentation starts at the first picture shown (B-frames).
        size_t edts = w.open("edts");
        size_t elst = w.open_full("elst", 0, 0);
        w.u32(1);
        w.u32(0); // the whole of the fragments
        // A version 0 edit list stores the media time as a signed 32-bit number, so larger values
        // are capped at INT32_MAX.
        w.u32(static_cast<uint32_t>(std::min<uint64_t>(t.edit, INT32_MAX)));
        w.u32(0x00010000);
        w.close(elst);
        w.close(edts);
    }
    size_t mdia = w.open("mdia");
    size_t mdhd = w.open_full("mdhd", 0, 0);
    w.u32(now);
    w.u32(now);
    w.u32(t.t->time_scale);
    w.u32(0);
    w.u16(k_language_und);
    w.u16(0);
    w.close(mdhd);
    size_t hdlr = w.open_full("hdlr", 0, 0);
    w.u32(0);
    w.put(audio ? "soun" : "vide", 4);
    w.zeros(12);
    const char *name = audio ? "SoundHandler" : "VideoHandler";
    // The + 1 writes the terminating zero too, which ends the name inside hdlr.
    w.put(name, std::strlen(name) + 1);
    w.close(hdlr);
    size_t minf = w.open("minf");
    if (audio) {
        size_t smhd = w.open_full("smhd", 0, 0);
        w.u32(0);
        w.close(smhd);
    } else {
        size_t vmhd = w.open_full("vmhd", 0, 1);
        w.zeros(8);
        w.close(vmhd);
    }
    size_t dinf = w.open("dinf");
    size_t dref = w.open_full("dref", 0, 0);
    w.u32(1);
    w.close(w.open_full("url ", 0, 1)); // media in this file
    w.close(dref);
    w.close(dinf);
    size_t stbl = w.open("stbl");
    size_t stsd = w.open_full("stsd", 0, 0);
    w.u32(1);
    if (int32_t ret = sample_entry(frag->shell, t, w); ret != 0) return ret;
    w.close(stsd);
    // These tables are required in stbl but stay empty, since the trun boxes of each moof describe
    // the samples.
    for (const char *empty : {"stts", "stsc", "stco"}) {
        size_t b = w.open_full(empty, 0, 0);
        w.u32(0);
        w.close(b);
    }
    size_t stsz = w.open_full("stsz", 0, 0);
    w.u32(0);
    w.u32(0);
    w.close(stsz);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
    return 0;
}

} // namespace

// Appends ftyp and moov to out. One timestamp is taken up front so that mvhd and every trak carry
// the same creation and modification time.
int32_t mp4__frag_init_segment(mp4_frag *frag, std::vector<uint8_t> &out) {
    mp4__bw w{out};
    const uint32_t now = mp4__writer_time();
    size_t ftyp = w.open("ftyp");
    w.put("iso6", 4);
    w.u32(0);
    w.put("iso6isomiso2mp41", 16);
    w.close(ftyp);
    size_t moov = w.open("moov");
    size_t mvhd = w.open_full("mvhd", 0, 0);
    w.u32(now);
    w.u32(now);
    w.u32(k_mp4_time_scale);
    w.u32(0);
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    matrix(w);
    w.zeros(24);
    // The next free track id. Being one above the track count, it is unused only while the ids run
    // from 1 without gaps.
    w.u32(static_cast<uint32_t>(frag->tracks.size() + 1));
    w.close(mvhd);
    for (const mp4__frag_track &t : frag->tracks) {
        if (int32_t ret = trak(frag, t, w, now); ret != 0) {
            MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_init_segment(frag[%p{%.256s}]) failed when build the sample entry of track[%ld] with ret_code[%ld]. %s:%d\r\n",
                     MP4__NOW(), static_cast<void *>(frag), frag->name.c_str(), static_cast<long>(t.id),
                     static_cast<long>(ret));
            return ret;
        }
    }
    // Without mvex a reader would take the empty sample tables for the whole movie. It needs one
    // trex for each track that fragments may refer to.
    size_t mvex = w.open("mvex");
    for (const mp4__frag_track &t : frag->tracks) {
        size_t trex = w.open_full("trex", 0, 0);
        w.u32(t.id);
        w.u32(1);
        w.u32(t.t->frame_duration);
        w.u32(0);
        // The default sample flags matter for audio: its trun carries no flags per sample, so
        // every audio sample counts as sync through this value. Video truns spell the flags out
        // and override it.
        w.u32(is_audio(t) ? k_flags_sync : k_flags_other);
        w.close(trex);
    }
    w.close(mvex);
    w.close(moov);
    return 0;
}

// Adds up the lead track's sample durations and converts them, rounding down: 48 samples of 1024
// at a time scale of 48000 give 49152 * 1000 / 48000 = 1024 ms. Without a lead track or samples
// the result is 0.
uint64_t mp4__frag_open_ms(const mp4_frag *frag) {
    if (frag->lead < 0) return 0;
    const mp4__frag_track &t = frag->tracks[static_cast<size_t>(frag->lead)];
    uint64_t span = 0;
    for (const mp4__frag_sample &s : t.samples) span += s.duration;
    // The product is formed in 128 bits because span * 1000 could overflow 64.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(span) * 1000 / t.t->time_scale);
}

void mp4__frag_media_head(mp4_frag *frag, std::vector<uint8_t> &out, size_t *moof_at, uint64_t *data_len) {
    mp4__bw w{out};
    if (frag->flags & MP4_FRAG_STYP) {
        size_t styp = w.open("styp");
        w.put("msdh", 4);
        w.u32(0);
        w.put("msdhmsix", 8);
        w.close(styp);
    }
    // One sidx per track with samples, as DASH players and ffmpeg take
    // them: each references the whole moof and mdat behind the last one.
    std::vector<size_t> sidx_sizes;
    if (frag->flags & MP4_FRAG_SIDX) {
        // n first counts the tracks that get a sidx, then drops by one at each, leaving the number
        // of sidx boxes still to come.
        size_t n = 0;
        for (const mp4__frag_track &t : frag->tracks) n += t.samples.empty() ? 0 : 1;
        for (const mp4__frag_track &t : frag->tracks) {
            if (t.samples.empty()) continue;
            n -= 1;
            size_t sidx = w.open_full("sidx", 1, 0);
            w.u32(t.id);
            w.u32(t.t->time_scale);
            int64_t earliest = INT64_MAX;
            uint64_t span = 0;
            for (const mp4__frag_sample &s : t.samples) {
                // Decoding time plus composition offset, moved back by the edit so that it lies on
                // the presentation timeline. With reordered pictures the first sample need not be
                // the earliest shown, so all of them are checked.
                const int64_t pts = static_cast<int64_t>(t.first_dts + span) + s.offset - static_cast<int64_t>(t.edit);
                earliest = std::min(earliest, pts);
                span += s.duration;
            }
            w.u64(static_cast<uint64_t>(std::max<int64_t>(earliest, 0)));
            // This offset counts from the end of the current sidx to the moof. With three tracks
            // the boxes hold 104, 52 and 0. A change to the fields of the sidx must change the 52
            // as well.
            w.u64(52 * n); // the sidx boxes after this one (52 bytes each)
            w.u16(0);
            w.u16(1);
            // The size is known only after the moof is built, so the field's position is kept and
            // filled in at the end.
            sidx_sizes.push_back(out.size());
            w.u32(0); // referenced size, below
            w.u32(static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX)));
            w.u32(t.samples.front().key ? 0x90000000u : 0); // starts with a SAP of type 1
            w.close(sidx);
        }
    }
    *moof_at = out.size();
    size_t moof = w.open("moof");
    size_t mfhd = w.open_full("mfhd", 0, 0);
    w.u32(frag->sequence);
    w.close(mfhd);
    std::vector<size_t> offsets; // the data_offset field of each trun
    uint64_t data = 0;
    for (const mp4__frag_track &t : frag->tracks) {
        // A track without samples gets no traf, so traf numbers count only the tracks present in
        // this fragment, not positions in frag->tracks.
        if (t.samples.empty()) continue;
        const bool audio = is_audio(t);
        bool cto = false;
        for (const mp4__frag_sample &s : t.samples) cto = cto || s.offset != 0;
        size_t traf = w.open("traf");
        size_t tfhd = w.open_full("tfhd", 0, 0x020000); // default-base-is-moof
        w.u32(t.id);
        w.close(tfhd);
        size_t tfdt = w.open_full("tfdt", 1, 0);
        // The decoding time goes in as it is, without taking off the edit; the edit list in the
        // moov does that shift for the reader.
        w.u64(t.first_dts);
        w.close(tfdt);
        // Fields present: data offset, then duration and size per sample, sample flags for video,
        // and composition offsets if any sample has one. The loop below must write exactly these
        // fields in this order.
        const uint32_t flags = 0x1 | 0x100 | 0x200 | (audio ? 0 : 0x400) | (cto ? 0x800 : 0);
        size_t trun = w.open_full("trun", 0, flags);
        w.u32(static_cast<uint32_t>(t.samples.size()));
        offsets.push_back(out.size());
        w.u32(static_cast<uint32_t>(data)); // relative to the mdat's data, fixed below
        for (const mp4__frag_sample &s : t.samples) {
            w.u32(s.duration);
            w.u32(s.size);
            if (!audio) w.u32(s.key ? k_flags_sync : k_flags_other);
            if (cto) w.u32(static_cast<uint32_t>(s.offset));
        }
        w.close(trun);
        w.close(traf);
        // The tracks' data follow each other in the order of frag->tracks. Both outputs append the
        // buffers in that same order, and the offsets hold only while they agree.
        data += t.data.size();
    }
    w.close(moof);
    const uint64_t moof_size = out.size() - *moof_at;
    // Offsets count from the start of the moof, whose size is final only now. With a moof of 200
    // bytes and 5000 bytes of video before the audio, the two fields become 200 + 8 + 0 = 208 and
    // 200 + 8 + 5000 = 5208.
    for (size_t at : offsets) {
        const uint32_t rel = mp4__get_u32(&out[at]);
        w.set32(at, static_cast<uint32_t>(moof_size + 8 + rel));
    }
    // The mdat header is written by hand because close() would count only what is in out, while
    // the media stays in the tracks' buffers and is appended by the output.
    w.u32(static_cast<uint32_t>(8 + data));
    w.put("mdat", 4);
    // out now ends behind the mdat header, so the sum covers moof, header and media: 200 + 8 +
    // 6000 = 6208. The mask keeps the top bit clear, which marks a reference to media rather than
    // to another sidx.
    for (size_t at : sidx_sizes) w.set32(at, static_cast<uint32_t>(out.size() - *moof_at + data) & 0x7FFFFFFF);
    *data_len = data;
}

void mp4__frag_mfra(const mp4_frag *frag, std::vector<uint8_t> &out) {
    mp4__bw w{out};
    size_t mfra = w.open("mfra");
    for (const mp4__frag_track &t : frag->tracks) {
        // Version 1 gives 64-bit times and moof offsets. A track without entries still gets its
        // tfra, with a count of 0.
        size_t tfra = w.open_full("tfra", 1, 0);
        w.u32(t.id);
        w.u32(0); // one byte each for traf, trun and sample numbers
        w.u32(static_cast<uint32_t>(t.ra.size()));
        for (const mp4__frag_ra &r : t.ra) {
            w.u64(r.time);
            w.u64(r.moof);
            w.u8(r.traf);
            // Always the first sample of the first trun: an entry stands for a fragment that
            // starts with a sync sample, and each traf has a single trun.
            w.u8(1);
            w.u8(1);
        }
        w.close(tfra);
    }
    size_t mfro = w.open_full("mfro", 0, 0);
    // Repeats the size of the whole mfra, so a reader can find its start from the last four bytes
    // of the file. The + 4 is this field itself, not yet in out when the size is taken.
    w.u32(static_cast<uint32_t>(out.size() - mfra + 4));
    w.close(mfro);
    w.close(mfra);
}
