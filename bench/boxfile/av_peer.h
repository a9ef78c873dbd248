// libavformat in the same process as the peer of the benchmarks: its mp4
// muxer given the corpus' samples as they are (length-prefixed access
// units with an avcC, raw AAC frames with their AudioSpecificConfig), and
// its demuxer reading a file packet by packet.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <string>

#include "bench_corpus.h"

namespace boxbench {

// The AVCDecoderConfigurationRecord of the stream's first SPS and PPS.
inline bytes avcc_of(const video_stream &v) {
    bytes r = {1, v.sps[1], v.sps[2], v.sps[3], 0xFF, 0xE1};
    auto put = [&r](const bytes &nal) {
        r.push_back(static_cast<uint8_t>(nal.size() >> 8));
        r.push_back(static_cast<uint8_t>(nal.size()));
        r.insert(r.end(), nal.begin(), nal.end());
    };
    put(v.sps);
    r.push_back(1);
    put(v.pps);
    return r;
}

inline bool set_extradata(AVCodecParameters *par, const bytes &b) {
    par->extradata = static_cast<uint8_t *>(av_mallocz(b.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    std::memcpy(par->extradata, b.data(), b.size());
    par->extradata_size = static_cast<int>(b.size());
    return true;
}

// Muxes the corpus into path with the mp4 muxer, millisecond time stamps
// as given to boxfile, with the muxer's movflags when given (fragmented
// output). False on any failure.
inline bool av_mux(const std::string &path, corpus &c, const char *movflags = nullptr) {
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0 || !oc) return false;
    bool ok = true;
    AVStream *vs = avformat_new_stream(oc, nullptr), *as = avformat_new_stream(oc, nullptr);
    if (!vs || !as) ok = false;
    if (ok) {
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1920;
        vs->codecpar->height = 1080;
        vs->time_base = AVRational{1, 1000};
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = static_cast<int>(c.audio.rate);
        av_channel_layout_default(&as->codecpar->ch_layout, static_cast<int>(c.audio.channels));
        as->codecpar->frame_size = 1024;
        as->time_base = AVRational{1, 1000};
        ok = set_extradata(vs->codecpar, avcc_of(c.video)) && set_extradata(as->codecpar, c.audio.asc);
    }
    if (ok) ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    AVDictionary *opts = nullptr;
    if (movflags) av_dict_set(&opts, "movflags", movflags, 0);
    if (ok) ok = avformat_write_header(oc, &opts) >= 0;
    av_dict_free(&opts);
    AVPacket *pkt = ok ? av_packet_alloc() : nullptr;
    if (ok && !pkt) ok = false;
    for (size_t i = 0; ok && i < c.order.size(); ++i) {
        const auto &it = c.order[i];
        sample_in &in = it.is_video ? c.video.units[it.index] : c.audio.frames[it.index];
        AVStream *st = it.is_video ? vs : as;
        pkt->data = in.data.data();
        pkt->size = static_cast<int>(in.data.size());
        pkt->stream_index = st->index;
        pkt->pts = pkt->dts = av_rescale_q(it.tick, AVRational{1, 1000}, st->time_base);
        pkt->duration = 0;
        pkt->flags = in.key ? AV_PKT_FLAG_KEY : 0;
        // In time order already, as a recorder hands them over.
        ok = av_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    if (ok) ok = av_write_trailer(oc) >= 0;
    if (oc->pb) avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// Reads every packet of path with av_read_frame; the bytes read, or -1.
inline int64_t av_demux(const std::string &path) {
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return -1;
    AVPacket *pkt = av_packet_alloc();
    int64_t got = 0;
    while (pkt && av_read_frame(ic, pkt) >= 0) {
        got += pkt->size;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return got;
}

} // namespace boxbench
