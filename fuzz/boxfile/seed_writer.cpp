// Writes small recordings of the writer (media right after the metadata)
// into the directory given, as seeds for fuzz_mp4_read.
#include <cstdio>
#include <string>
#include <vector>

#include "boxfile.h"
#include "mp4_file.h"

namespace {

const std::vector<uint8_t> k_sps = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00,
                                    0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};
const std::vector<uint8_t> k_pps = {0x68, 0xcb, 0x83, 0xcb, 0x20};

// A count of zero leaves that track out: its pointer stays null, and its sample loop then runs no
// pass, so the null is never handed to the writer. Time stamps are millisecond ticks. With 12
// video frames, 20 audio samples and a lead of 300, audio covers 1000 to 1437 in steps of 23 and
// video covers 1300 to 1740 in steps of 40.
bool write_seed(const std::string &path, int video_n, int audio_n, uint32_t audio_lead) {
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    if (!f || mp4__file_set_media_start(f, 4096) != 0) return false;
    std::vector<uint8_t> sps = k_sps, pps = k_pps, asc = {0x12, 0x10};
    // Each parameter set is a ring of one node, so both links point back at the node itself and
    // the configs below give a count of 1.
    mp4_h264_data s{&s, &s, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    mp4_h264_data p{&p, &p, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    mp4_aac_data a{&a, &a, 0, 0, 0, 2, asc.data()};
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    mp4_track *vt = video_n ? mp4_file_create_track(f, &hc, nullptr, "h264", 4) : nullptr;
    mp4_track *at = audio_n ? mp4_file_create_track(f, nullptr, &ac, "aac", 3) : nullptr;
    std::vector<uint8_t> d(24, 0x41);
    d[3] = 20;
    for (int i = 0; i < audio_n; ++i) {
        mp4_sample smp{static_cast<uint32_t>(d.size()), d.data(), 0, 1000 + 23 * static_cast<uint32_t>(i)};
        mp4_file_write_sample(at, &smp);
    }
    // Video goes in only after all the audio, although the two overlap in time. Frames 0, 5 and 10
    // are key frames; frame 0 has to be one, because a video track drops samples until its first
    // key frame.
    for (int i = 0; i < video_n; ++i) {
        mp4_sample smp{static_cast<uint32_t>(d.size()), d.data(), i % 5 == 0, 1000 + audio_lead + 40 * static_cast<uint32_t>(i)};
        mp4_file_write_sample(vt, &smp);
    }
    return mp4_file_destroy(f) == 0;
}

// A fragmented recording: key frames start fragments, B-frame offsets,
// a sidx per track; a cut copy of it ends inside its last fragment.
bool write_frag_seed(const std::string &path, uint32_t flags) {
    mp4_frag_param param{flags, 0};
    mp4_frag *w = mp4_frag_create(path.c_str(), &param);
    if (!w) return false;
    std::vector<uint8_t> sps = k_sps, pps = k_pps, asc = {0x12, 0x10};
    mp4_h264_data s{&s, &s, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    mp4_h264_data p{&p, &p, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    mp4_aac_data a{&a, &a, 0, 0, 0, 2, asc.data()};
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    const int32_t v = mp4_frag_create_track(w, &hc, nullptr, nullptr, "h264", 4, 0);
    const int32_t au = mp4_frag_create_track(w, nullptr, nullptr, &ac, "aac", 3, 0);
    std::vector<uint8_t> d(24, 0x41);
    d[3] = 20;
    for (int i = 0; i < 12; ++i) {
        // Decoding times step by 3600 and the offset moves the time of display. Frames 0, 1 and 2
        // decode at 0, 3600 and 7200 but show at 3600, 10800 and 7200, so frame 2 is shown before
        // frame 1.
        mp4_sample_time vs{static_cast<uint32_t>(d.size()), d.data(), i % 4 == 0, 3600u * static_cast<uint32_t>(i),
                           i % 4 == 0 ? 3600 : (i % 2) * 7200, 0};
        mp4_frag_write_sample(w, v, &vs);
        mp4_sample_time as{static_cast<uint32_t>(d.size()), d.data(), 1, 2048u * static_cast<uint32_t>(i), 0, 0};
        mp4_frag_write_sample(w, au, &as);
    }
    return mp4_frag_destroy(w) == 0;
}

// Copies the source without its last bytes: a file of 1000 bytes with less at 90 gives 910, and
// one no longer than less gives an empty file. A single read fills the buffer, so at most the
// first 65536 bytes of the source are considered.
bool cut_copy(const std::string &from, const std::string &to, long less) {
    std::FILE *in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    std::vector<char> b(1 << 16);
    size_t n = std::fread(b.data(), 1, b.size(), in);
    std::fclose(in);
    std::FILE *out = std::fopen(to.c_str(), "wb");
    if (!out) return false;
    std::fwrite(b.data(), 1, n > static_cast<size_t>(less) ? n - static_cast<size_t>(less) : 0, out);
    return std::fclose(out) == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string dir = argv[1];
    // The chain stops at the first seed that fails. The cut copy has to come after the plain
    // fragmented seed, since it reads that file back from the directory.
    bool ok = write_seed(dir + "/writer_av.mp4", 12, 20, 300) && write_seed(dir + "/writer_video.mp4", 8, 0, 0) &&
              write_seed(dir + "/writer_audio.mp4", 0, 9, 0) &&
              write_frag_seed(dir + "/writer_frag.mp4", MP4_FRAG_AT_KEY) &&
              write_frag_seed(dir + "/writer_frag_sidx.mp4", MP4_FRAG_AT_KEY | MP4_FRAG_SIDX | MP4_FRAG_STYP) &&
              cut_copy(dir + "/writer_frag.mp4", dir + "/writer_frag_cut.mp4", 90);
    return ok ? 0 : 1;
}
