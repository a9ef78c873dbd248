// Records hostile parameter sets, samples and time stamps (millisecond
// ticks, or decoding times and composition offsets in a track's own time
// scale), finishes the file compact or not, then reads it back: every
// sample the writer accepted must come back byte for byte, with its key
// flag and its times, and a file with tracks must finish.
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
#include "mp4_file.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const char *h) {
    bytes out;
    for (; h[0] && h[1]; h += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

// Parameter sets of real streams (160x120 H.264, 32x32 H.265), the start
// of most inputs; the fuzzer bends them or replaces them.
const bytes k_sps = hex("6742c00bd902847e5c0440000003004000000c83c50a92");
const bytes k_pps = hex("68cb83cb20");
const bytes k_vps5 = hex("40010c01ffff0408000003009e0800000300001e928090");
const bytes k_sps5 = hex("4201010408000003009e0800000300001e9008410b2c957265780b702020004000000300400000030282");
const bytes k_pps5 = hex("4401c17318310890");


// A parameter set: a known one, a bent copy, or bytes of the input.
bytes param_set(FuzzedDataProvider &in, const bytes &known) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
        return known;
    case 2: {
        bytes b = known;
        if (!b.empty()) b[in.ConsumeIntegralInRange<size_t>(0, b.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
        return b;
    }
    default:
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
    }
}

template <typename Node>
struct node_list {
    std::vector<bytes> sets;
    std::vector<Node> nodes;
    // count may claim more or fewer nodes than the ring holds; an open
    // (null-ended) list is allowed as well.
    void link(FuzzedDataProvider &in, uint32_t &count, Node *&head) {
        nodes.resize(sets.size());
        bool open = in.ConsumeBool();
        for (size_t i = 0; i < sets.size(); ++i) {
            nodes[i] = Node{};
            nodes[i].len = static_cast<uint32_t>(sets[i].size());
            nodes[i].data = sets[i].data();
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : open ? nullptr : &nodes[0];
            nodes[i].prev = i ? &nodes[i - 1] : &nodes.back();
        }
        head = nodes.empty() ? nullptr : &nodes[0];
        count = static_cast<uint32_t>(nodes.size());
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) count = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    }
};

struct accepted {
    bytes data;
    bool key;
    uint32_t tick;       // as stored (millisecond tracks)
    uint64_t dts;        // exact tracks
    int32_t offset;
};

struct track_rec {
    mp4_track *t = nullptr;
    bool video = false;
    const char *kind = "";
    bool waiting = true; // video drops samples until its first key frame
    std::vector<accepted> samples;
};

// The directory of the recordings: private to the process, removed at exit
// and before a finding aborts.
std::string g_dir;

void remove_dir() {
    if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
}

const std::string &dir_name() {
    if (g_dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_mp4_write.XXXXXX";
        std::vector<char> p(tmpl.begin(), tmpl.end());
        p.push_back(0);
        if (!mkdtemp(p.data())) std::abort();
        g_dir = std::string(p.data()) + "/";
        std::atexit(remove_dir);
    }
    return g_dir;
}

[[noreturn]] void fail(const char *what, size_t track, size_t k) {
    std::fprintf(stderr, "fuzz_mp4_write: %s (track %zu, sample %zu)\n", what, track, k);
    remove_dir();
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { // FUZZ_MP4_LOG=1 keeps the library's lines, to look into a finding
        if (!std::getenv("FUZZ_MP4_LOG")) printf_ex_set_level("lib.orvex.boxfile", 0);
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider in(data, size);
    const std::string path = dir_name() + "rec.mp4";
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    if (!f) fail("a file cannot be created", 0, 0);
    // A small head makes the metadata outgrow it: the move path.
    if (in.ConsumeBool()) mp4__file_set_media_start(f, in.ConsumeIntegralInRange<uint64_t>(64, 8192));

    std::vector<track_rec> tracks;
    const bool exact = in.ConsumeBool();
    static const uint32_t k_scales[] = {0, 1, 1000, 44100, 90000, 0xFFFFFFFF};
    const uint32_t scale = k_scales[in.ConsumeIntegralInRange<size_t>(0, std::size(k_scales) - 1)];
    int video_kind = in.ConsumeIntegralInRange<int>(0, 2); // none, h264, h265
    bool with_audio = in.ConsumeBool();
    node_list<mp4_h264_data> sps, pps;
    node_list<mp4_h265_data> vps5, sps5, pps5;
    node_list<mp4_aac_data> asc;
    mp4_h264_config h264{};
    mp4_h265_config h265{};
    mp4_aac_config aac{};
    if (video_kind == 1) {
        for (int i = in.ConsumeIntegralInRange<int>(0, 2); i >= 0; --i) sps.sets.push_back(param_set(in, k_sps));
        for (int i = in.ConsumeIntegralInRange<int>(0, 2); i >= 0; --i) pps.sets.push_back(param_set(in, k_pps));
        sps.link(in, h264.sps.count, h264.sps.list);
        pps.link(in, h264.pps.count, h264.pps.list);
    } else if (video_kind == 2) {
        vps5.sets.push_back(param_set(in, k_vps5));
        sps5.sets.push_back(param_set(in, k_sps5));
        pps5.sets.push_back(param_set(in, k_pps5));
        vps5.link(in, h265.vps.count, h265.vps.list);
        sps5.link(in, h265.sps.count, h265.sps.list);
        pps5.link(in, h265.pps.count, h265.pps.list);
    }
    if (with_audio) {
        asc.sets.push_back(param_set(in, {0x12, 0x10}));
        asc.link(in, aac.count, aac.list);
    }
    if (video_kind) {
        const char *kind = video_kind == 1 ? "h264" : "h265";
        mp4_track *t = exact ? mp4_file_create_track3(f, &h264, &h265, nullptr, kind, 4, scale)
                       : video_kind == 1 ? mp4_file_create_track(f, &h264, nullptr, kind, 4)
                                         : mp4_file_create_track2(f, nullptr, &h265, nullptr, kind, 4);
        if (t) tracks.push_back({t, true, kind, true, {}});
    }
    if (with_audio) {
        mp4_track *t = exact ? mp4_file_create_track3(f, nullptr, nullptr, &aac, "aac", 3, scale)
                             : mp4_file_create_track(f, nullptr, &aac, "aac", 3);
        if (t) tracks.push_back({t, false, "aac", true, {}});
    }

    // Samples: lengths around the refusal limit, time stamps that repeat,
    // go back, jump and wrap around 2^32.
    uint32_t tick = in.ConsumeIntegral<uint32_t>();
    uint64_t dts = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegral<uint32_t>();
    for (int n = 0; !tracks.empty() && in.remaining_bytes() > 0 && n < 2000; ++n) {
        track_rec &tr = tracks[in.ConsumeIntegralInRange<size_t>(0, tracks.size() - 1)];
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: break; // the same
        case 1:        // back
            tick -= in.ConsumeIntegralInRange<uint32_t>(1, 1000);
            dts -= in.ConsumeIntegralInRange<uint64_t>(1, 100000);
            break;
        case 2: // anywhere
            tick = in.ConsumeIntegral<uint32_t>();
            dts += in.ConsumeIntegral<uint64_t>();
            break;
        default:
            tick += in.ConsumeIntegralInRange<uint32_t>(1, 100);
            dts += in.ConsumeIntegralInRange<uint64_t>(1, 100000);
            break;
        }
        bool key = in.ConsumeBool();
        int32_t offset = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegral<int32_t>() : 0;
        uint32_t duration = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 0;
        uint32_t len = in.ConsumeIntegralInRange<uint32_t>(0, 600);
        bytes d = in.ConsumeBytes<uint8_t>(len);
        uint8_t *p = d.empty() ? nullptr : d.data();
        int32_t ret;
        mp4_sample s{static_cast<uint32_t>(d.size()), p, key ? 1 : 0, tick};
        if (exact) {
            mp4_sample_time st{static_cast<uint32_t>(d.size()), p, key ? 1 : 0, dts, offset, duration};
            ret = mp4_file_write_sample_time(tr.t, &st);
        } else {
            ret = mp4_file_write_sample(tr.t, &s);
        }
        if (d.size() <= 4 && ret == 0) fail("a sample of 4 bytes or less was accepted", 0, tr.samples.size());
        if (ret != 0) continue;
        if (tr.video && tr.waiting && !key) continue; // dropped, as documented
        if (exact && offset < 0) fail("a negative composition offset was accepted", 0, tr.samples.size());
        tr.waiting = false;
        tr.samples.push_back({d, key, s.tick, dts, offset});
    }
    size_t total = 0;
    for (const track_rec &tr : tracks) total += tr.samples.size();
    // Finished compact or in the reserved layout; a compact finish that
    // fails leaves the recording to be finished the usual way.
    const bool compact = in.ConsumeBool();
    if (compact) (void)mp4_file_write_tree_compact(f);
    if (mp4_file_destroy(f) != 0) fail("a file with accepted samples did not finish", 0, total);

    // The origin of the reader's times: the earliest first time stamp less 62.
    bool any = false;
    uint32_t origin = 0;
    for (const track_rec &tr : tracks) {
        if (tr.samples.empty()) continue;
        uint32_t first = tr.samples[0].tick > 62 ? tr.samples[0].tick - 62 : 0;
        if (!any || static_cast<int32_t>(first - origin) < 0) origin = first;
        any = true;
    }
    mp4_file *r = mp4_file_create(path.c_str(), "rb", 2);
    if (!r) fail("the finished file does not open", 0, 0);
    mp4_sample got{};
    for (size_t i = 0; i < tracks.size(); ++i) {
        const track_rec &tr = tracks[i];
        mp4_track *t = mp4_file_open_track(r, tr.kind, static_cast<uint32_t>(std::strlen(tr.kind)));
        if (tr.samples.empty()) {
            if (t) fail("a track without samples was written", i, 0);
            continue;
        }
        if (!t) fail("a track with samples does not open", i, 0);
        for (size_t k = 0; k < tr.samples.size(); ++k) {
            const accepted &a = tr.samples[k];
            if (mp4_file_read_sample(t, &got) != 0) fail("a sample is missing", i, k);
            if (got.len != a.data.size() || std::memcmp(got.data, a.data.data(), got.len) != 0)
                fail("a sample reads back different bytes", i, k);
            if (tr.video && (got.key != 0) != a.key) fail("a key flag reads back different", i, k);
            if (!exact && got.tick != a.tick - origin) fail("a time stamp reads back different", i, k);
            mp4_sample_timing tm{};
            if (exact && (mp4_track_sample_timing(t, static_cast<uint32_t>(k + 1), &tm) != 0 ||
                          tm.decode_time != a.dts - tr.samples[0].dts || tm.composition_offset != a.offset ||
                          (scale && tm.time_scale != scale)))
                fail("a decoding time or composition offset reads back different", i, k);
        }
        if (mp4_file_read_sample(t, &got) != 1) fail("a sample too many", i, tr.samples.size());
    }
    mp4_file_clear_sample(&got);
    mp4_file_destroy(r);
    std::remove(path.c_str());
    return 0;
}
