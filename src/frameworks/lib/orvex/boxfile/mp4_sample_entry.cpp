// Sample entries: avc1 with avcC, hvc1 or hev1 with hvcC, mp4a with esds.
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "esparse.h"
#include "mp4_build.h"
#include "mp4_hevc.h"
#include "mp4_log.h"
#include "mp4_list.h"

namespace {

// Gives the entry node a zero-filled payload holding the whole box.
bool entry_payload(mp4_box *entry, uint64_t size) {
    // The size counts the 8-byte box header as well, so later offsets into data run from the start
    // of the box. The zero fill matters because the writers below set only the fields that are not
    // zero. Whatever payload the entry had before is freed first.
    std::free(entry->data);
    entry->data = static_cast<uint8_t *>(std::calloc(1, size));
    if (!entry->data) {
        // With data null and data_cap 0 the node still agrees with itself after a failed
        // allocation, while its size keeps the old value.
        entry->data_cap = 0;
        return false;
    }
    entry->data_cap = size;
    entry->size = size;
    return true;
}

// The 86 bytes of a visual sample entry before its configuration box.
void put_visual_head(mp4_box *entry, uint32_t data_ref_index, const char *name, uint32_t name_len,
                     uint32_t width, uint32_t height) {
    // Offsets include the box header, and entry->size must already be set by entry_payload(),
    // since it is written out here. The name has a length byte at 50 and up to 31 bytes after it:
    // a name of 31 bytes ends at offset 81, just before the field at 82. The callers refuse longer
    // names for that reason.
    uint8_t *p = entry->data;
    mp4__put_u32(p, static_cast<uint32_t>(entry->size));
    std::memcpy(p + 4, entry->type, 4);
    mp4__put_u16(p + 14, data_ref_index);
    mp4__put_u16(p + 32, width);
    mp4__put_u16(p + 34, height);
    mp4__put_u32(p + 36, 0x00480000);
    mp4__put_u32(p + 40, 0x00480000);
    mp4__put_u16(p + 48, 1);
    p[50] = static_cast<uint8_t>(name_len);
    if (name_len) std::memcpy(p + 51, name, name_len);
    mp4__put_u16(p + 82, 0x0018);
    mp4__put_u16(p + 84, 0xFFFF);
}

} // namespace

// Every profile but Baseline, Main and Extended carries its chroma format
// and bit depths in the SPS, and the record repeats them after the
// parameter sets (ISO/IEC 14496-15, 5.3.3.1).
bool mp4__h264_record_has_ext(const uint8_t *sps) {
    // Byte 0 is the NAL header, so the profile is byte 1. The length is not known here; callers
    // make sure the SPS has at least 4 bytes first.
    const uint32_t profile = sps[1];
    return profile != 66 && profile != 77 && profile != 88;
}

// Tells whether an SPS can head an avcC record. For the three plain profiles params stays
// untouched and nothing is decoded, so callers may read it only when mp4__h264_record_has_ext() is
// true. The depth limit comes from the record, which keeps depth minus 8 in three bits: 15 gives
// 7, the largest value that fits.
bool mp4__h264_record_sps_ok(const uint8_t *sps, uint32_t len, mfmt_video_h264_sps_params *params) {
    if (len < 4) return false;
    if (!mp4__h264_record_has_ext(sps)) return true;
    return mfmt_video_h264_decode_sps_params(sps, len, params) == 0 && params->bit_depth_luma <= 15 &&
           params->bit_depth_chroma <= 15;
}

// Works in two passes over the parameter sets: the first checks them and adds up their size, the
// second writes them into a payload of exactly that size. The entry is not touched until all
// checks have passed. Returns 0, -2 for bad input or -1 without memory.
int32_t set_h264_visual_sample_desc(mp4_box *entry, uint32_t data_ref_index, const char *compressor_name,
                                    uint32_t compre_name_len, const mp4_h264_config *h264) {
    uint32_t nsps = h264 ? mp4__count(h264->sps.list, h264->sps.count) : 0;
    uint32_t npps = h264 ? mp4__count(h264->pps.list, h264->pps.count) : 0;
    // The count limits are those of the record: the SPS count has five bits of a byte and the PPS
    // count one whole byte.
    bool ok = entry && compre_name_len < 32 && (compressor_name || compre_name_len == 0) && nsps &&
              npps && nsps <= 31 && npps <= 255;
    // Each set takes a 16-bit length and its bytes. An SPS of 20 bytes and a PPS of 4 give 22 + 6
    // = 28.
    uint64_t sets = 0;
    if (ok) {
        mp4__for_each(h264->sps.list, h264->sps.count, [&](const mp4_h264_data *d) {
            // Four bytes is the least for an SPS because bytes 1 to 3 are copied into the record.
            // The walk goes on after a bad set, but the sum is then not used.
            if (!d->data || d->len < 4 || d->len > 0xFFFF) ok = false;
            sets += 2 + uint64_t{d->len};
        });
        mp4__for_each(h264->pps.list, h264->pps.count, [&](const mp4_h264_data *d) {
            if (!d->data || d->len == 0 || d->len > 0xFFFF) ok = false;
            sets += 2 + uint64_t{d->len};
        });
    }
    if (!ok) {
        MP4__ERR(mp4__log_tree,
                 "err: set_h264_visual_sample_desc() failed with params visual_sample_entry[%p], "
                 "compressor_name[%s], compre_name_len[%lu],        h264[%p], h264->sps.list[%p], "
                 "h264->pps.list[%p]. %s:%d.\n",
                 static_cast<void *>(entry), compressor_name ? compressor_name : "",
                 static_cast<unsigned long>(compre_name_len), static_cast<const void *>(h264),
                 h264 ? static_cast<void *>(h264->sps.list) : nullptr,
                 h264 ? static_cast<void *>(h264->pps.list) : nullptr);
        return -2;
    }
    // The first SPS speaks for the whole track. Its width and height are taken from the list node,
    // not decoded here, so whoever filled the list must have set them.
    const mp4_h264_data *first = h264->sps.list;
    const uint32_t profile = first->data[1];
    const bool ext = mp4__h264_record_has_ext(first->data);
    mfmt_video_h264_sps_params sp{};
    if (!mp4__h264_record_sps_ok(first->data, first->len, &sp)) {
        MP4__ERR(mp4__log_tree,
                 "err: set_h264_visual_sample_desc() failed because the sps of profile %lu does not decode. %s:%d.\n",
                 static_cast<unsigned long>(profile));
        return -2;
    }
    // Box header, six fixed bytes plus the PPS count, the sets, and four more bytes for the
    // extended profiles. With 28 bytes of sets that is 43, or 47 with the extension. A change to
    // what is written below must be matched here, or the writes leave the payload.
    uint64_t avcc_size = 8 + 7 + sets + (ext ? 4 : 0);
    if (!entry_payload(entry, 86 + avcc_size)) {
        MP4__ERR(mp4__log_tree, "err: set_h264_visual_sample_desc() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    put_visual_head(entry, data_ref_index, compressor_name, compre_name_len, static_cast<uint32_t>(first->width),
                    static_cast<uint32_t>(first->height));
    uint8_t *p = entry->data + 86;
    mp4__put_u32(p, static_cast<uint32_t>(avcc_size));
    std::memcpy(p + 4, "avcC", 4);
    p[8] = 1;
    p[9] = first->data[1];
    p[10] = first->data[2];
    p[11] = first->data[3];
    p[12] = 0xFF;
    p[13] = static_cast<uint8_t>(0xE0 | nsps);
    p += 14;
    // p is captured by reference, so each call leaves it behind the set just written and the next
    // one follows without a gap.
    auto put_set = [&p](const mp4_h264_data *d) {
        mp4__put_u16(p, d->len);
        std::memcpy(p + 2, d->data, d->len);
        p += 2 + d->len;
    };
    mp4__for_each(h264->sps.list, h264->sps.count, put_set);
    *p++ = static_cast<uint8_t>(npps);
    mp4__for_each(h264->pps.list, h264->pps.count, put_set);
    // The depths go into the low three bits as their distance from 8: a 10-bit stream gives 0xF8 |
    // 2 = 0xFA.
    if (ext) {
        p[0] = static_cast<uint8_t>(0xFC | sp.chroma_format_idc);
        p[1] = static_cast<uint8_t>(0xF8 | (sp.bit_depth_luma - 8));
        p[2] = static_cast<uint8_t>(0xF8 | (sp.bit_depth_chroma - 8));
        p[3] = 0; // numOfSequenceParameterSetExt
    }
    return 0;
}

// Follows the same check, measure, allocate and write order as the H.264 function, with the same
// return codes. The dimensions come from parsing the first SPS here, so the width and height in
// the list nodes play no part.
int32_t set_h265_visual_sample_desc(mp4_box *entry, uint32_t data_ref_index, const char *compressor_name,
                                    uint32_t compre_name_len, const mp4_h265_config *h265) {
    bool ok = entry && compre_name_len < 32 && (compressor_name || compre_name_len == 0) && h265;
    if (ok)
        for (const mp4_h265_list *l : {&h265->vps, &h265->sps, &h265->pps}) {
            uint32_t n = mp4__count(l->list, l->count);
            // None of the three lists may be empty, and each count has to fit the 16-bit field in
            // its array header.
            if (n == 0 || n > 0xFFFF) ok = false;
        }
    uint64_t sets = 0;
    if (ok) {
        for (const mp4_h265_list *l : {&h265->vps, &h265->sps, &h265->pps})
            mp4__for_each(l->list, l->count, [&](const mp4_h265_data *d) {
                // An HEVC NAL header alone is two bytes long, so anything shorter cannot be a
                // parameter set.
                if (!d->data || d->len < 2 || d->len > 0xFFFF) ok = false;
                sets += 2 + uint64_t{d->len};
            });
    }
    mp4__hevc_sps_info info{};
    // Runs only once ok has held for all sets, since it reads the first SPS node without checking
    // it again.
    if (ok && mp4__hevc_parse_sps(h265->sps.list->data, h265->sps.list->len, &info) != 0) ok = false;
    if (!ok) {
        MP4__ERR(mp4__log_tree,
                 "err: set_h264_visual_sample_desc() failed with params visual_sample_entry[%p], "
                 "compressor_name[%s], compre_name_len[%lu],        h264[%p], h264->sps.list[%p], "
                 "h264->pps.list[%p]. %s:%d.\n",
                 static_cast<void *>(entry), compressor_name ? compressor_name : "",
                 static_cast<unsigned long>(compre_name_len), static_cast<const void *>(h265),
                 h265 ? static_cast<void *>(h265->sps.list) : nullptr,
                 h265 ? static_cast<void *>(h265->pps.list) : nullptr);
        return -2;
    }
    // 23 bytes of record head, then three arrays of 3 header bytes each.
    uint64_t hvcc_size = 8 + 23 + 3 * 3 + sets;
    // With a VPS of 24 bytes, an SPS of 40 and a PPS of 7, the sets take 26 + 42 + 9 = 77, hvcC
    // 117 and the whole entry 203.
    if (!entry_payload(entry, 86 + hvcc_size)) {
        MP4__ERR(mp4__log_tree, "err: set_h264_visual_sample_desc() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    put_visual_head(entry, data_ref_index, compressor_name, compre_name_len, info.width, info.height);
    uint8_t *p = entry->data + 86;
    mp4__put_u32(p, static_cast<uint32_t>(hvcc_size));
    std::memcpy(p + 4, "hvcC", 4);
    p += 8;
    p[0] = 1;
    std::memcpy(p + 1, info.ptl, 12);
    mp4__put_u16(p + 13, static_cast<uint16_t>(0xF000 | info.min_spatial_segmentation));
    p[15] = 0xFC;                 // parallelismType 0
    p[16] = static_cast<uint8_t>(0xFC | info.chroma_format);
    p[17] = static_cast<uint8_t>(0xF8 | info.bit_depth_luma_minus8);
    p[18] = static_cast<uint8_t>(0xF8 | info.bit_depth_chroma_minus8);
    mp4__put_u16(p + 19, 0); // avgFrameRate
    // Three fields share this byte: one temporal layer with the nesting flag set gives 8 | 4 | 3 =
    // 0x0F.
    p[21] = static_cast<uint8_t>((info.temporal_layers << 3) | (info.temporal_id_nested << 2) | 3);
    p[22] = 3;
    p += 23;
    const struct {
        uint8_t type;
        const mp4_h265_list *list;
    } arrays[3] = {{32, &h265->vps}, {33, &h265->sps}, {34, &h265->pps}};
    // hvc1 promises every parameter set is here (array_completeness 1);
    // hev1 leaves room for more in the samples.
    const uint8_t complete = std::memcmp(entry->type, "hvc1", 4) == 0 ? 0x80 : 0;
    for (const auto &a : arrays) {
        // The NAL type sits below the completeness bit: the VPS array starts with 0xA0 in hvc1 and
        // with 0x20 in hev1.
        p[0] = static_cast<uint8_t>(complete | a.type);
        mp4__put_u16(p + 1, mp4__count(a.list->list, a.list->count));
        p += 3;
        mp4__for_each(a.list->list, a.list->count, [&p](const mp4_h265_data *d) {
            mp4__put_u16(p, d->len);
            std::memcpy(p + 2, d->data, d->len);
            p += 2 + d->len;
        });
    }
    return 0;
}

int32_t set_aac_audio_sample_desc(mp4_box *entry, uint32_t data_ref_index, uint32_t time_scale,
                                  uint32_t profile, uint32_t sr_idx, uint32_t channels) {
    // sr_idx and channels each go into four bits of the config bytes below, hence the limit of 15.
    if (!entry || !data_ref_index || !time_scale || profile > 2 || sr_idx > 15 || channels > 15) {
        MP4__ERR(mp4__log_tree,
                 "[%s] err: set_aac_audio_sample_desc() failed with bad params audio_sample_entry[%p], "
                 "data_ref_index[%u], time_scale[%lu], profile[%lu], sr_idx[%lu]) failed with invalid param. "
                 "%s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(entry), static_cast<unsigned>(data_ref_index),
                 static_cast<unsigned long>(time_scale), static_cast<unsigned long>(profile),
                 static_cast<unsigned long>(sr_idx));
        return -2;
    }
    // The 78 bytes are 36 of audio sample entry and 42 of esds, which is the box size written at
    // offset 36.
    if (!entry_payload(entry, 78)) {
        MP4__ERR(mp4__log_tree,
                 "[%s] err: set_aac_audio_sample_desc() failed with bad params audio_sample_entry[%p], "
                 "data_ref_index[%u], time_scale[%lu], profile[%lu], sr_idx[%lu]) failed when malloc(%ld) "
                 "audio-sample-entry. %s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(entry), static_cast<unsigned>(data_ref_index),
                 static_cast<unsigned long>(time_scale), static_cast<unsigned long>(profile),
                 static_cast<unsigned long>(sr_idx), 78L);
        return -1;
    }
    uint8_t *p = entry->data;
    mp4__put_u32(p, 78);
    std::memcpy(p + 4, entry->type, 4);
    mp4__put_u16(p + 14, data_ref_index);
    // Anything but mono is written as 2, so six channels also show as 2 here; the config bytes at
    // 70 and 71 carry the real value.
    mp4__put_u16(p + 24, channels == 1 ? 1 : 2);
    mp4__put_u16(p + 26, 16);
    // A 16.16 field cannot hold 88200 or 96000: 0 there, as other muxers
    // write it; the rate lives in the AudioSpecificConfig and the media
    // time scale.
    mp4__put_u32(p + 32, time_scale > 0xFFFF ? 0 : time_scale << 16);
    mp4__put_u32(p + 36, 42);
    std::memcpy(p + 40, "esds", 4);
    static const uint8_t descr_head[] = {0x03, 0x1C, 0, 0, 0, 0x04, 0x14};
    // The descriptor lengths are fixed and nested: 0x1C covers offsets 50 to 77 and 0x14 covers 55
    // to 74. Adding or removing a byte below means changing both lengths, the esds size and the
    // 78.
    std::memcpy(p + 48, descr_head, sizeof descr_head);
    p[55] = 0x40; // MPEG-4 Audio, whatever the object type
    p[56] = 0x15;
    p[68] = 0x05;
    p[69] = 0x05;
    // Five bits of object type, four of rate index and four of channels are packed across two
    // bytes. Profile 2, index 4 and 2 channels give 0x12 and then (64 + 2) * 8 = 528, cut to 0x10:
    // the lowest bit of the index lands on top of the second byte.
    p[70] = static_cast<uint8_t>((profile & 3) * 8 + (sr_idx >> 1));
    p[71] = static_cast<uint8_t>(((sr_idx * 16 + channels) * 8) & 0xFF);
    p[72] = 0x56;
    p[73] = 0xE5;
    p[74] = static_cast<uint8_t>(sr_idx * 8);
    p[75] = 0x06;
    p[76] = 0x01;
    p[77] = 0x02;
    return 0;
}
