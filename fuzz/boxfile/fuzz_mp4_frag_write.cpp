// Records hostile samples through the fragmented writer (bent parameter
// sets, lengths around the refusal limit, decoding times that repeat, go
// back and jump, composition offsets of any sign, key frames anywhere,
// fragments ended on request, by time and at key frames), to a file or to
// memory segments joined into one, then reads it back: every sample the
// writer accepted must come back byte for byte with its key flag and its
// times, in order, and nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "basekit.h"
#include "boxfile.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "68cb" gives the bytes 0x68 and 0xcb. A single digit left at the
// end is dropped, and std::stoi throws on a pair that does not start as a number.
bytes hex(const char *h) {
    bytes out;
    for (; h[0] && h[1]; h += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

const bytes k_sps = hex("6742c00bd902847e5c0440000003004000000c83c50a92");
const bytes k_pps = hex("68cb83cb20");
const bytes k_vps5 = hex("40010c01ffff0408000003009e0800000300001e928090");
const bytes k_sps5 = hex("4201010408000003009e0800000300001e9008410b2c957265780b702020004000000300400000030282");
const bytes k_pps5 = hex("4401c17318310890");

// Half the draws keep the known set, a quarter XOR one byte of it (a zero mask changes nothing)
// and a quarter take 0 to 80 free bytes. known must not be empty, or size() - 1 would wrap. Once
// the input has run out, the draw is 0 and the known set comes back.
bytes param_set(FuzzedDataProvider &in, const bytes &known) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: return known;
    case 2: {
        bytes b = known;
        b[in.ConsumeIntegralInRange<size_t>(0, b.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
        return b;
    }
    default: return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
    }
}

struct accepted {
    bytes data;
    bool key;
    uint64_t dts;
    int32_t cto;
};

// waiting and started flip together, at the first sample the writer accepts. last is the decoding
// time of the newest accepted sample, which the next one on this track is judged against.
struct track_rec {
    int32_t no = 0;
    const char *kind = "";
    bool video = false;
    bool waiting = true;
    bool started = false;
    uint64_t last = 0;
    std::vector<accepted> samples;
};

std::string g_dir;

// Registered with atexit only after g_dir is constructed, so it runs before that string is
// destroyed.
void remove_dir() {
    if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
}

// Made once per process and shared by all its runs, each of which writes the same rec.mp4 again.
// mkdtemp fills in the X's in place, hence the writable, zero-terminated copy of the template.
const std::string &dir_name() {
    if (g_dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_mp4_frag_write.XXXXXX";
        std::vector<char> p(tmpl.begin(), tmpl.end());
        p.push_back(0);
        if (!mkdtemp(p.data())) std::abort();
        g_dir = std::string(p.data()) + "/";
        std::atexit(remove_dir);
    }
    return g_dir;
}

// abort() does not run atexit handlers, so the directory has to be removed here first.
[[noreturn]] void fail(const char *what, size_t track, size_t k) {
    std::fprintf(stderr, "fuzz_mp4_frag_write: %s (track %zu, sample %zu)\n", what, track, k);
    remove_dir();
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { // FUZZ_MP4_LOG=1 keeps the library's lines
        if (!std::getenv("FUZZ_MP4_LOG")) printf_ex_set_level("lib.orvex.boxfile", 0);
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider in(data, size);
    const std::string path = dir_name() + "rec.mp4";
    const bool to_memory = in.ConsumeBool();
    // Braces evaluate their items from left to right, so a given input always yields the same
    // flags and duration.
    mp4_frag_param param{in.ConsumeIntegral<uint8_t>() & 0x1Fu, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 3000) : 0};
    if (!to_memory) param.flags &= ~MP4_FRAG_SYNC; // durability costs time, not coverage
    mp4_frag *w = mp4_frag_create(to_memory ? nullptr : path.c_str(), &param);
    if (!w) fail("a writer cannot be created", 0, 0);

    static const uint32_t k_scales[] = {0, 1, 1000, 44100, 90000, 0xFFFFFFFF};
    std::vector<track_rec> tracks;
    const int video_kind = in.ConsumeIntegralInRange<int>(0, 2);
    const bool with_audio = in.ConsumeBool();
    // The config nodes below only point at these bytes. Declared out here, the vectors last until
    // the writer has been destroyed.
    bytes s1, s2, s3, a1;
    if (video_kind == 1) {
        s1 = param_set(in, k_sps);
        s2 = param_set(in, k_pps);
        mp4_h264_data sps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(s1.size()), s1.data()};
        mp4_h264_data pps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(s2.size()), s2.data()};
        // Each list is a ring: a single node is its own neighbour on both sides, and the config
        // gives its count as 1.
        sps.prev = sps.next = &sps;
        pps.prev = pps.next = &pps;
        mp4_h264_config cfg{{1, &sps}, {1, &pps}};
        int32_t no = mp4_frag_create_track(w, &cfg, nullptr, nullptr, "h264", 4,
                                           k_scales[in.ConsumeIntegralInRange<size_t>(0, std::size(k_scales) - 1)]);
        // A bent parameter set may be refused, which is no failure: the track is just left out.
        // With no track at all, the sample loop below does not run.
        if (no > 0) tracks.push_back({no, "h264", true, true, false, 0, {}});
    } else if (video_kind == 2) {
        s1 = param_set(in, k_vps5);
        s2 = param_set(in, k_sps5);
        s3 = param_set(in, k_pps5);
        mp4_h265_data vps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(s1.size()), s1.data()};
        mp4_h265_data sps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(s2.size()), s2.data()};
        mp4_h265_data pps{nullptr, nullptr, 0, 0, static_cast<uint32_t>(s3.size()), s3.data()};
        vps.prev = vps.next = &vps;
        sps.prev = sps.next = &sps;
        pps.prev = pps.next = &pps;
        mp4_h265_config cfg{{1, &vps}, {1, &sps}, {1, &pps}};
        int32_t no = mp4_frag_create_track(w, nullptr, &cfg, nullptr, "h265", 4,
                                           k_scales[in.ConsumeIntegralInRange<size_t>(0, std::size(k_scales) - 1)]);
        if (no > 0) tracks.push_back({no, "h265", true, true, false, 0, {}});
    }
    if (with_audio) {
        a1 = param_set(in, {0x12, 0x10});
        mp4_aac_data ad{nullptr, nullptr, 0, 0, 0, static_cast<uint32_t>(a1.size()), a1.data()};
        ad.prev = ad.next = &ad;
        mp4_aac_config cfg{1, &ad};
        int32_t no = mp4_frag_create_track(w, nullptr, nullptr, &cfg, "aac", 3,
                                           k_scales[in.ConsumeIntegralInRange<size_t>(0, std::size(k_scales) - 1)]);
        if (no > 0) tracks.push_back({no, "aac", false, true, false, 0, {}});
    }

    // One clock serves all tracks. If track 0 takes a sample at 100 and the time then stays the
    // same, track 1 may still start at 100, while track 0 must refuse a second one.
    uint64_t dts = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegral<uint32_t>();
    for (int n = 0; !tracks.empty() && in.remaining_bytes() > 0 && n < 2000; ++n) {
        const size_t k = in.ConsumeIntegralInRange<size_t>(0, tracks.size() - 1);
        track_rec &tr = tracks[k];
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: break; // the same
        // Unsigned, so going back past zero wraps: 50 less 60 is 2^64 - 10, which lies beyond the
        // 2^63 limit and must be refused.
        case 1: dts -= in.ConsumeIntegralInRange<uint64_t>(1, 100000); break;
        case 2: dts += in.ConsumeIntegral<uint64_t>(); break;
        case 3:
            if (mp4_frag_flush(w) != 0) fail("a fragment was not written", k, tr.samples.size());
            // Goes on with the outer loop: a flush uses up a turn but writes no sample.
            continue;
        default: dts += in.ConsumeIntegralInRange<uint64_t>(1, 100000); break;
        }
        const uint32_t len = in.ConsumeIntegralInRange<uint32_t>(0, 600);
        // May return fewer than len bytes when the input runs short, so everything after this uses
        // d.size().
        bytes d = in.ConsumeBytes<uint8_t>(len);
        const bool key = in.ConsumeBool();
        const int32_t cto = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(-5, 200000);
        const uint32_t duration = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
        mp4_sample_time st{static_cast<uint32_t>(d.size()), d.empty() ? nullptr : d.data(), key ? 1 : 0, dts, cto,
                           duration};
        const int32_t r = mp4_frag_write_sample(w, tr.no, &st);
        // What the writer must take: the rules of the exact entry.
        const bool valid = d.size() > 4 && cto >= 0 && (cto == 0 || tr.video) &&
                           (!tr.started || (dts > tr.last && dts - tr.last <= UINT32_MAX)) &&
                           dts < (uint64_t{1} << 63);
        // Tested ahead of valid, because such a sample is dropped with result 0 even if its times
        // break the rules. It leaves last and started alone. One of 4 bytes or fewer is not
        // covered here and must be refused below.
        if (tr.waiting && tr.video && !key && d.size() > 4) {
            if (r != 0) fail("a sample before the first key frame was not dropped quietly", k, tr.samples.size());
            continue;
        }
        // Checks both directions. With last at 1000, a time of 1000 must be refused, 1001 up to
        // 1000 + UINT32_MAX taken, and one more refused. The first sample of a track has no such
        // bound, and a nonzero composition offset is for video only.
        if (valid != (r == 0)) fail(valid ? "a valid sample was refused" : "an invalid sample was taken", k, tr.samples.size());
        // A refused sample leaves last as it was, though the shared clock keeps its new value.
        if (r != 0) continue;
        tr.waiting = false;
        tr.started = true;
        tr.last = dts;
        tr.samples.push_back({std::move(d), key, dts, cto});
    }
    if (mp4_frag_finish(w) != 0) fail("the writer did not finish", 0, 0);
    if (to_memory) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) fail("the joined segments cannot be saved", 0, 0);
        for (;;) {
            mp4_frag_segment seg{};
            // The call without a buffer reports the size: MP4_ERR_SMALL means a segment is waiting
            // and seg.len is set. The second call, with that much room, takes it. Any other result
            // ends the loop.
            if (mp4_frag_next_segment(w, &seg, nullptr, 0) != MP4_ERR_SMALL) break;
            bytes b(seg.len);
            if (mp4_frag_next_segment(w, &seg, b.data(), seg.len) != 0) fail("a segment was not taken", 0, 0);
            std::fwrite(b.data(), 1, b.size(), f);
        }
        std::fclose(f);
    }
    if (mp4_frag_destroy(w) != 0) fail("the writer did not close", 0, 0);

    size_t total = 0;
    for (const track_rec &t : tracks) total += t.samples.size();
    if (total == 0) return 0; // nothing to read back
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) fail("the recording does not open", 0, 0);
    for (size_t k = 0; k < tracks.size(); ++k) {
        const track_rec &tr = tracks[k];
        // Looking tracks up by kind is unambiguous, since a run makes at most one video and one
        // audio track.
        mp4_track *t = mp4_file_open_track(f, tr.kind, static_cast<uint32_t>(std::strlen(tr.kind)));
        if (!t) {
            if (tr.samples.empty()) continue;
            fail("a track with samples does not open", k, 0);
        }
        mp4_sample_info info{};
        size_t i = 0;
        // The library counts samples from 1 and i from 0. The loop stops at the first number the
        // query rejects, which leaves i as the count read back.
        for (; mp4_track_sample_query(t, 0, static_cast<uint32_t>(i + 1), &info) == 0; ++i) {
            if (i >= tr.samples.size()) fail("a sample more than was written", k, i);
            const accepted &a = tr.samples[i];
            bytes back(info.size);
            mp4_sample_timing tm{};
            // The size is compared first, so the read happens only when back has exactly the
            // written length.
            if (info.size != a.data.size() ||
                mp4_track_sample_read(t, static_cast<uint32_t>(i + 1), info.size, back.data(), &info) != 0 ||
                back != a.data)
                fail("a sample's bytes differ", k, i);
            // Audio samples must read back as sync whatever flag they were written with; video
            // must match its flag exactly.
            if ((info.is_sync != 0) != (a.key || !tr.video)) fail("a sample's key flag differs", k, i);
            // Times are compared as raw integers, so the round trip must be exact at whichever
            // time scale the track was given.
            if (mp4_track_sample_timing(t, static_cast<uint32_t>(i + 1), &tm) != 0 || tm.decode_time != a.dts ||
                tm.composition_offset != a.cto) {
                std::fprintf(stderr, "written dts %llu offset %ld, read dts %llu offset %lld\n",
                             static_cast<unsigned long long>(a.dts), static_cast<long>(a.cto),
                             static_cast<unsigned long long>(tm.decode_time), static_cast<long long>(tm.composition_offset));
                fail("a sample's times differ", k, i);
            }
        }
        // Extra samples were caught inside the loop, so a difference here means the file ended
        // early.
        if (i != tr.samples.size()) fail("samples are missing", k, i);
    }
    mp4_file_destroy(f);
    return 0;
}
