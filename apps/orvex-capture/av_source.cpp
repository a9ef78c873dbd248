// libavformat as the network client: it opens, demuxes and times the
// streams; this file picks the streams the recorder stores, puts their
// packets into its frame form and keeps the reconnect state.
#include "av_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "busapp.h"
#include "clock_read.h"
#include "es_split.h"
#include "esparse.h"

namespace capture {

namespace {

using orvex_rec::mono_us;

uint64_t wall_ms() { return orvex_rec::clock_us(CLOCK_REALTIME) / 1000u; }

std::string av_err(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

// Characters a user or password may carry in a URL as they are.
std::string url_escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-._~", c)) out += char(c);
        else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// [begin, end) of the user information of url ("user:pass" before '@'), or npos.
size_t userinfo_end(const std::string &url, size_t &begin) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string::npos;
    begin = scheme + 3;
    const size_t auth_end = url.find_first_of("/?#", begin);
    const size_t at = url.rfind('@', auth_end == std::string::npos ? std::string::npos : auth_end);
    if (at == std::string::npos || at < begin) return std::string::npos;
    return at;
}

// The library's lines pass through this filter only with --verbose, and
// never with a secret in them.
std::mutex g_log_mu;
std::string g_secret;
std::atomic<bool> g_verbose{false};

// fmt comes from the library; the attribute lets clang check the forwarding.
__attribute__((format(printf, 3, 0))) void av_log_line(void *, int level, const char *fmt, va_list ap) {
    if (!g_verbose || level > AV_LOG_ERROR) return;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string line = buf;
    std::lock_guard<std::mutex> lk(g_log_mu);
    if (!g_secret.empty())
        for (size_t p; (p = line.find(g_secret)) != std::string::npos;) line.replace(p, g_secret.size(), "***");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "orvex-capture: libavformat: %s\n", mask_url(line).c_str());
}

// NAL unit types that matter here, by codec.
bool is_param_set(uint32_t codec, uint8_t header) {
    const uint8_t t = codec == BUSAPP_CODEC_H265 ? (header >> 1) & 0x3f : header & 0x1f;
    return codec == BUSAPP_CODEC_H265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
}
bool is_sps(uint32_t codec, uint8_t header) {
    return codec == BUSAPP_CODEC_H265 ? ((header >> 1) & 0x3f) == 33 : (header & 0x1f) == 7;
}
bool is_key_pic(uint32_t codec, uint8_t header) {
    const uint8_t t = codec == BUSAPP_CODEC_H265 ? (header >> 1) & 0x3f : header & 0x1f;
    return codec == BUSAPP_CODEC_H265 ? (t >= 16 && t <= 21) : t == 5;
}

bool looks_annexb(const uint8_t *p, size_t n) {
    return n >= 4 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
}

// One stream being read: its packets held a little so that each frame's
// end is the next one's start, and so that pictures sent out of order
// get the presentation times in decoding order (the i-th picture of a
// run starts at the i-th smallest time; the export orders them again).
struct stream_state {
    int index = -1;
    uint32_t stream = 0; // 0 video, 1 audio
    uint32_t codec = 0;
    AVRational tb{1, 1000};
    AVBSFContext *bsf = nullptr;
    std::vector<uint8_t> param_sets; // Annex B, the latest the stream carried
    uint8_t asc_profile = 1;         // audio: ADTS profile (object type - 1)
    int rate = 0, channels = 0;
    bool have_key = false;           // video: a key frame came in this run
    bool gap_next = false;           // the next frame sent is the first after a reopen
    uint64_t last_end = 0;           // ms of the last frame sent
    uint64_t last_dur = 0;
    int64_t last_raw = INT64_MIN;    // the stream's own time of the last frame sent, ms
    std::deque<frame> held;          // decoding order, times still unset
    std::deque<orvex_rec::clock_reading> arrived; // both clocks when each held one came
    std::multiset<int64_t> times;    // the times they came with, ms (a packet may come without)
    uint32_t window = 1;
    int64_t frame_ms = 40; // a frame's length where packets come without times (a raw stream)
};

class av_source final : public source {
public:
    explicit av_source(av_options o) : o_(std::move(o)), live_(is_live(o_.url)), clock_(live_ ? 1 : 0) {
        shown_ = mask_url(o_.url);
        for (uint32_t &id : clock_ids_) id = clock_.add_stream({1, 1000, 0});
        thread_ = std::thread([this] { run(); });
    }
    ~av_source() override {
        stop();
        if (thread_.joinable()) thread_.join();
        for (auto &[i, st] : streams_)
            if (st.bsf) av_bsf_free(&st.bsf);
    }

    void take(uint64_t, std::deque<frame> &out) override {
        std::lock_guard<std::mutex> lk(mu_);
        while (!q_.empty()) {
            q_bytes_ -= q_.front().bytes.size();
            out.push_back(std::move(q_.front()));
            q_.pop_front();
        }
        space_.notify_all();
    }
    uint64_t next_due_us() const override { return UINT64_MAX; }
    void wait(uint32_t ms) override {
        std::unique_lock<std::mutex> lk(mu_);
        ready_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !q_.empty() || ended_; });
    }
    bool ended() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return ended_ && q_.empty();
    }
    std::string failure() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return failure_;
    }
    int failure_code() const override { return code_; }
    orvex_rec::clock_counts clock_counts() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return counts_;
    }
    void stop() override {
        stop_ = true;
        std::lock_guard<std::mutex> lk(mu_);
        space_.notify_all();
        ready_.notify_all();
        nap_.notify_all();
    }

private:
    static int interrupted(void *arg) {
        auto *s = static_cast<av_source *>(arg);
        return s->stop_ || mono_us() > s->deadline_us_.load();
    }
    void arm(uint32_t ms) { deadline_us_ = mono_us() + uint64_t(ms) * 1000u; }

    void say(const std::string &line) { std::fprintf(stderr, "orvex-capture: %s\n", line.c_str()); }

    // The reader: open, read until the stream fails, reopen after a pause
    // that doubles up to its bound; one line per change of state.
    void run() {
        uint32_t backoff = 500;
        std::string last_failure;
        bool was_reading = false;
        uint64_t lost_at = 0;
        while (!stop_) {
            std::string why;
            bool fatal = false;
            AVFormatContext *fc = open(why, fatal);
            if (!fc) {
                if (stop_) break;
                if (fatal || !live_) {
                    finish("cannot open " + shown_ + ": " + why, fatal && live_ ? 1 : 3);
                    return;
                }
                if (why != last_failure)
                    say("cannot open " + shown_ + ": " + why + "; trying again, waiting up to " +
                        std::to_string(o_.backoff_max_ms / 1000) + " s between attempts");
                last_failure = why;
                was_reading = false;
                pause(backoff);
                backoff = std::min(backoff * 2, o_.backoff_max_ms);
                continue;
            }
            say(std::string(lost_at ? "reconnected to " : "reading ") + shown_ + ": " + describe() +
                (lost_at ? " after " + std::to_string((mono_us() - lost_at) / 1000) + " ms" : ""));
            last_failure.clear();
            was_reading = true;
            const bool clean = read_all(fc, why);
            close(fc);
            if (stop_) break;
            if (!live_) {
                finish(clean ? "" : shown_ + ": " + why, 1);
                return;
            }
            if (was_reading) say(shown_ + ": " + why + "; reconnecting");
            lost_at = mono_us();
            backoff = 500;
            for (auto &[i, st] : streams_) st.gap_next = true;
            pause(backoff);
        }
        finish("", 0);
    }

    void pause(uint32_t ms) {
        std::unique_lock<std::mutex> lk(mu_);
        nap_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
    }

    void finish(const std::string &why, int code) {
        std::lock_guard<std::mutex> lk(mu_);
        failure_ = why;
        code_ = code;
        ended_ = true;
        ready_.notify_all();
    }

    std::string url_with_credentials(std::string url) const {
        if (o_.user.empty() && o_.password.empty()) return url;
        size_t b = 0;
        const size_t at = userinfo_end(url, b);
        std::string user = o_.user;
        if (at != std::string::npos) {
            const std::string info = url.substr(b, at - b);
            if (user.empty()) user = info.substr(0, info.find(':'));
            url.erase(b, at - b + 1);
        } else {
            user = url_escape(user);
        }
        url.insert(b, user + (o_.password.empty() ? "" : ":" + url_escape(o_.password)) + "@");
        return url;
    }

    AVFormatContext *open(std::string &why, bool &fatal) {
        AVFormatContext *fc = avformat_alloc_context();
        if (!fc) {
            why = "out of memory";
            return nullptr;
        }
        fc->interrupt_callback.callback = interrupted;
        fc->interrupt_callback.opaque = this;
        AVDictionary *opts = nullptr;
        if (!o_.transport.empty()) av_dict_set(&opts, "rtsp_transport", o_.transport.c_str(), 0);
        const std::string url = o_.url == "-" ? "pipe:0" : url_with_credentials(o_.url);
        arm(o_.open_timeout_ms);
        int r = avformat_open_input(&fc, url.c_str(), nullptr, &opts);
        av_dict_free(&opts);
        // A camera's description names its codecs: the streams are only
        // probed when it does not (a transport stream, a raw file).
        bool known = r >= 0 && fc->nb_streams > 0;
        for (unsigned i = 0; known && i < fc->nb_streams; ++i)
            known = fc->streams[i]->codecpar->codec_id != AV_CODEC_ID_NONE;
        if (r >= 0 && !known) r = avformat_find_stream_info(fc, nullptr);
        if (r < 0) {
            const bool timed_out = !stop_ && mono_us() > deadline_us_.load();
            why = timed_out ? "no answer within " + std::to_string(o_.open_timeout_ms) + " ms" : av_err(r);
            if (r == AVERROR_HTTP_UNAUTHORIZED || r == AVERROR_HTTP_FORBIDDEN) {
                why += ": check the user and password";
                fatal = true;
            }
            if (fc) avformat_close_input(&fc);
            return nullptr;
        }
        if (!pick_streams(fc, why)) {
            fatal = true;
            close(fc);
            return nullptr;
        }
        return fc;
    }

    bool pick_streams(AVFormatContext *fc, std::string &why) {
        int video = -1, audio = -1;
        std::string seen;
        for (unsigned i = 0; i < fc->nb_streams; ++i) {
            const AVCodecParameters *p = fc->streams[i]->codecpar;
            seen += std::string(seen.empty() ? "" : ", ") + avcodec_get_name(p->codec_id);
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && video < 0 &&
                (p->codec_id == AV_CODEC_ID_H264 || p->codec_id == AV_CODEC_ID_HEVC))
                video = int(i);
            if (p->codec_type == AVMEDIA_TYPE_AUDIO && audio < 0 && p->codec_id == AV_CODEC_ID_AAC) audio = int(i);
        }
        if (video < 0 && audio < 0) {
            why = "no H.264, H.265 or AAC stream in it (it has " + (seen.empty() ? std::string("none") : seen) + ")";
            return false;
        }
        for (unsigned i = 0; i < fc->nb_streams; ++i)
            if (int(i) != video && int(i) != audio) fc->streams[i]->discard = AVDISCARD_ALL;
        std::map<int, stream_state> keep;
        for (int i : {video, audio}) {
            if (i < 0) continue;
            stream_state st;
            auto old = streams_.find(i);
            if (old != streams_.end()) { // the last run's ends and the gap mark carry over
                st.last_end = old->second.last_end;
                st.gap_next = old->second.gap_next;
            }
            st.index = i;
            const AVStream *s = fc->streams[i];
            st.tb = s->time_base;
            st.stream = i == video ? 0 : 1;
            st.codec = i == audio ? BUSAPP_CODEC_AAC
                                  : s->codecpar->codec_id == AV_CODEC_ID_HEVC ? BUSAPP_CODEC_H265 : BUSAPP_CODEC_H264;
            st.window = i == video ? 8 : 1;
            const AVRational fr = s->avg_frame_rate.num ? s->avg_frame_rate : s->r_frame_rate;
            if (i == video && fr.num > 0 && fr.den > 0 && fr.num / fr.den < 1000)
                st.frame_ms = std::max<int64_t>(1, av_rescale(1000, fr.den, fr.num));
            if (!setup(st, s->codecpar, why)) {
                if (st.bsf) av_bsf_free(&st.bsf);
                for (auto &[k, v] : keep) av_bsf_free(&v.bsf);
                return false;
            }
            keep[i] = std::move(st);
        }
        for (auto &[k, v] : streams_)
            if (v.bsf) av_bsf_free(&v.bsf);
        streams_ = std::move(keep);
        return true;
    }

    bool setup(stream_state &st, const AVCodecParameters *par, std::string &why) {
        const uint8_t *x = par->extradata;
        const size_t n = par->extradata ? size_t(par->extradata_size) : 0;
        if (st.stream == 1) {
            st.rate = par->sample_rate;
            st.channels = par->ch_layout.nb_channels;
            mfmt_audio_aac_config cfg{};
            if (n >= 2 && mfmt_audio_aac_config_decode(x, uint32_t(n), &cfg) == 0) {
                if (cfg.object_type < 1 || cfg.object_type > 4) {
                    why = "its AAC is of object type " + std::to_string(cfg.object_type) + ", which ADTS cannot carry";
                    return false;
                }
                st.asc_profile = uint8_t(cfg.object_type - 1);
                if (!st.channels) st.channels = cfg.channels;
            }
            return true;
        }
        if (n && !looks_annexb(x, n)) {
            // avcC or hvcC: libavcodec's filter gives Annex B with the
            // parameter sets in front of key frames.
            const AVBitStreamFilter *f =
                av_bsf_get_by_name(st.codec == BUSAPP_CODEC_H265 ? "hevc_mp4toannexb" : "h264_mp4toannexb");
            if (!f || av_bsf_alloc(f, &st.bsf) < 0 || avcodec_parameters_copy(st.bsf->par_in, par) < 0) {
                why = "the bitstream filter cannot be made";
                return false;
            }
            st.bsf->time_base_in = st.tb;
            if (int r = av_bsf_init(st.bsf); r < 0) {
                why = "the video configuration is not understood: " + av_err(r);
                return false;
            }
        } else if (n) {
            remember_param_sets(st, x, uint32_t(n));
        }
        return true;
    }

    void remember_param_sets(stream_state &st, const uint8_t *p, uint32_t len) {
        std::vector<uint8_t> ps;
        for (const orvex_rec::nal_ref &r : orvex_rec::annexb_nals(p, len)) {
            if (!is_param_set(st.codec, p[r.offset])) continue;
            static const uint8_t sc[4] = {0, 0, 0, 1};
            ps.insert(ps.end(), sc, sc + 4);
            ps.insert(ps.end(), p + r.offset, p + r.offset + r.len);
        }
        if (!ps.empty()) st.param_sets = std::move(ps);
    }

    std::string describe() const {
        std::string d;
        for (const auto &[i, st] : streams_) {
            d += d.empty() ? "" : " and ";
            d += st.codec == BUSAPP_CODEC_H264 ? "H.264 video" : st.codec == BUSAPP_CODEC_H265 ? "H.265 video" : "AAC audio";
            if (st.stream == 1 && st.rate) d += " (" + std::to_string(st.rate) + " Hz)";
        }
        return d;
    }

    void close(AVFormatContext *&fc) {
        for (auto &[i, st] : streams_) flush(st, true);
        if (fc) avformat_close_input(&fc);
    }

    // Until the stream ends or fails: false with why for a failure.
    bool read_all(AVFormatContext *fc, std::string &why) {
        AVPacket *pkt = av_packet_alloc();
        if (!pkt) {
            why = "out of memory";
            return false;
        }
        run_wall_ = 0;
        clock_.restart(); // anchored anew, after what the last run sent
        for (auto &[i, st] : streams_) st.have_key = false;
        bool ok = true;
        while (!stop_) {
            arm(o_.stall_timeout_ms);
            const int r = av_read_frame(fc, pkt);
            if (r < 0) {
                const bool stalled = !stop_ && mono_us() > deadline_us_.load();
                ok = r == AVERROR_EOF && !stalled;
                why = stalled ? "no packet for " + std::to_string(o_.stall_timeout_ms) + " ms"
                              : r == AVERROR_EOF ? "the stream ended" : av_err(r);
                break;
            }
            auto it = streams_.find(pkt->stream_index);
            if (it != streams_.end()) take_packet(it->second, pkt);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return ok;
    }

    void take_packet(stream_state &st, AVPacket *pkt) {
        if (!st.bsf) {
            add(st, pkt);
            return;
        }
        if (av_bsf_send_packet(st.bsf, pkt) < 0) return;
        AVPacket *out = av_packet_alloc();
        while (out && av_bsf_receive_packet(st.bsf, out) == 0) {
            add(st, out);
            av_packet_unref(out);
        }
        av_packet_free(&out);
    }

    // The packet as a frame of its stream, held until its times are known.
    void add(stream_state &st, const AVPacket *pkt) {
        const orvex_rec::clock_reading came = orvex_rec::read_clocks();
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pkt->size <= 0) return;
        const int64_t ms = ts == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(ts, st.tb, AVRational{1, 1000});
        if (run_wall_ == 0) { // a raw stream's packets come without times: they count from 0
            run_wall_ = wall_ms();
            run_origin_ms_ = ms != INT64_MIN ? ms : 0;
        }
        frame f;
        f.stream = st.stream;
        f.codec = st.codec;
        const uint8_t *p = pkt->data;
        const uint32_t n = uint32_t(pkt->size);
        if (st.stream == 0) {
            bool key = false, sps = false;
            for (const orvex_rec::nal_ref &r : orvex_rec::annexb_nals(p, n)) {
                key = key || is_key_pic(st.codec, p[r.offset]);
                sps = sps || is_sps(st.codec, p[r.offset]);
            }
            if (sps) remember_param_sets(st, p, n);
            if (!key && !st.have_key) return; // nothing decodes before the first key frame
            st.have_key = st.have_key || key;
            f.key = key;
            if (key && !sps) f.bytes = st.param_sets;
            f.bytes.insert(f.bytes.end(), p, p + n);
        } else {
            f.key = true;
            if (n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
                f.bytes.assign(p, p + n);
            } else {
                f.bytes.resize(7 + n);
                if (mfmt_audio_aac_adts_header_encode(f.bytes.data(), 0, 0, st.asc_profile, st.rate,
                                                      uint32_t(st.channels), n) != 0)
                    return; // longer than an ADTS frame holds
                std::memcpy(f.bytes.data() + 7, p, n);
            }
        }
        st.held.push_back(std::move(f));
        st.arrived.push_back(came);
        if (ms != INT64_MIN) st.times.insert(ms);
        while (st.held.size() > st.window && run_wall_) emit(st);
    }

    // The first frame held goes with the smallest time held. A packet that
    // came without a time (RTP's first picture may) gets the slot before
    // the earliest one held, a frame's length earlier, never before the
    // last frame sent.
    void emit(stream_state &st) {
        while (st.times.size() < st.held.size()) {
            int64_t d = st.last_dur ? int64_t(st.last_dur) : st.frame_ms;
            if (!st.last_dur && st.times.size() >= 2)
                d = std::max<int64_t>(1, (*st.times.rbegin() - *st.times.begin()) / int64_t(st.times.size() - 1));
            int64_t t = st.times.empty() ? (st.last_raw == INT64_MIN ? run_origin_ms_ : st.last_raw + d)
                                         : *st.times.begin() - d;
            if (st.last_raw != INT64_MIN) t = std::max(t, st.last_raw + 1);
            st.times.insert(t);
        }
        frame f = std::move(st.held.front());
        st.held.pop_front();
        const orvex_rec::clock_reading came = st.arrived.front();
        st.arrived.pop_front();
        const int64_t t = *st.times.begin();
        st.times.erase(st.times.begin());
        st.last_raw = t;
        // The camera's clock (stream_clock.h) makes the times: never before
        // what the stream sent, a wall-clock step told once.
        const int64_t next = st.times.empty() ? t + int64_t(st.last_dur ? st.last_dur : 1) : *st.times.begin();
        const orvex_rec::clock_stamp cs = clock_.stamp(clock_ids_[st.stream], t, std::max<int64_t>(1, next - t), came);
        const std::string note = orvex_rec::clock_note(st.stream ? "audio" : "video", cs, clock_);
        if (!note.empty()) say(note);
        {
            std::lock_guard<std::mutex> lk(mu_);
            counts_ = clock_.counts();
        }
        f.start = cs.start_ms;
        f.end = std::max(cs.end_ms, cs.start_ms + 1);
        f.clock_step = cs.step;
        st.last_dur = f.end - f.start;
        st.last_end = f.end;
        f.gap = st.gap_next;
        st.gap_next = false;
        push(std::move(f));
    }

    void flush(stream_state &st, bool drop_filter) {
        if (run_wall_)
            while (!st.held.empty()) emit(st);
        st.held.clear();
        st.arrived.clear();
        st.times.clear();
        st.last_raw = INT64_MIN;
        if (drop_filter && st.bsf) av_bsf_flush(st.bsf);
    }

    // Into the queue capture takes from. A live source never waits for
    // room: past the bound its frames are dropped (a gap), one line per
    // such spell; a file or pipe waits.
    void push(frame f) {
        constexpr size_t k_queue_bytes = 64u << 20;
        // A frame the bus cannot carry (its map is 32 MiB) is dropped with a
        // line, and its stream goes on after a gap.
        constexpr size_t k_frame_bytes = 8u << 20;
        if (f.bytes.size() > k_frame_bytes) {
            std::fprintf(stderr, "orvex-capture: %s: a %s frame of %zu bytes is larger than the %zu a frame may have: "
                         "dropped\n", shown_.c_str(), f.stream ? "audio" : "video", f.bytes.size(), k_frame_bytes);
            for (auto &[i, st] : streams_)
                if (st.stream == f.stream) st.gap_next = true;
            return;
        }
        std::unique_lock<std::mutex> lk(mu_);
        if (!live_) space_.wait(lk, [&] { return stop_ || q_bytes_ < k_queue_bytes; });
        if (q_bytes_ >= k_queue_bytes) {
            if (!dropping_)
                std::fprintf(stderr, "orvex-capture: %s: the bus does not take the frames as fast as they come: "
                             "dropping them until it does\n", shown_.c_str());
            dropping_ = true;
            for (auto &[i, st] : streams_)
                if (st.stream == f.stream) st.gap_next = true;
            return;
        }
        dropping_ = false;
        q_bytes_ += f.bytes.size();
        q_.push_back(std::move(f));
        // Capture takes what came every 20 ms: a wake per packet costs more than the wait.
    }

    av_options o_;
    bool live_;
    std::string shown_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> deadline_us_{0};
    std::map<int, stream_state> streams_; // the reader's own
    uint64_t run_wall_ = 0;
    int64_t run_origin_ms_ = 0;
    orvex_rec::stream_clock clock_; // the reader's own
    uint32_t clock_ids_[2] = {0, 0};
    orvex_rec::clock_counts counts_; // a copy for clock_counts(), under mu_

    mutable std::mutex mu_;
    std::condition_variable ready_, space_, nap_;
    std::deque<frame> q_;
    size_t q_bytes_ = 0;
    bool ended_ = false, dropping_ = false;
    std::string failure_;
    int code_ = 1;
};

} // namespace

std::string mask_url(const std::string &url) {
    size_t b = 0;
    const size_t at = userinfo_end(url, b);
    if (at == std::string::npos) return url;
    const size_t colon = url.find(':', b);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool is_live(const std::string &url) {
    if (url == "-" || url.rfind("file:", 0) == 0 || url.rfind("pipe:", 0) == 0) return false;
    return url.find("://") != std::string::npos;
}

std::unique_ptr<source> open_av(const av_options &o, std::string &err) {
    if (o.url.empty()) {
        err = "--input needs a URL, a file or -";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_secret = o.password;
        size_t b = 0;
        const size_t at = userinfo_end(o.url, b);
        if (g_secret.empty() && at != std::string::npos) {
            const std::string info = o.url.substr(b, at - b);
            if (info.find(':') != std::string::npos) g_secret = info.substr(info.find(':') + 1);
        }
    }
    g_verbose = o.verbose;
    av_log_set_callback(av_log_line);
    avformat_network_init();
    return std::make_unique<av_source>(o);
}

} // namespace capture
