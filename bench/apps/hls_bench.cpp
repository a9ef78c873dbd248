// HLS segment serving: every media segment of a minute's playlist made
// from the store through hls_request (the store read, the fragments built
// in memory), next to reading the same bytes from a file exported before
// (pread of each segment's bytes, the page cache warm). Prints the ratio
// of the file's time to ours (goal: at least 0.8x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "demo_store.h"
#include "hls_http.h"
#include "hls_plan.h"
#include "ratio_reporter.h"
#include "store_rec.h"

using namespace orvex_rec;

namespace {

constexpr uint64_t k_t0 = benchstore::k_t0;
constexpr int k_loops = 12; // the demo's 5 s, one after the other

struct fixture {
    smss_dev_ctrl ctrl{};
    smss_dev *dev = nullptr;
    std::vector<std::map<std::string, std::string>> segments; // media.m4s queries
    std::vector<std::pair<uint64_t, uint64_t>> spans;          // each one's bytes in the file
    std::string file;
    int fd = -1;
    uint64_t bytes = 0;
};

fixture &data() {
    static fixture f = [] {
        fixture f;
        const std::string img = ORVEX_BENCH_DIR "/hls_bench.img";
        f.file = ORVEX_BENCH_DIR "/hls_bench.segments";
        if (!benchstore::write_demo_store(img, k_loops)) return f;
        f.ctrl.seg_index_window_num = 64;
        f.ctrl.cluster_info_cache_num = 64;
        if (filedev_open(&f.ctrl, img.c_str(), 0, FILEDEV_READONLY) != 0) return f;
        f.dev = smss_create(&f.ctrl);
        orvex_web::hls_plan plan;
        std::string err;
        if (!f.dev || orvex_web::hls_plan_range(f.dev, {"", "", k_t0, k_t0 + k_loops * 5000}, plan, err) != 0) return f;
        // The exported file: the segments' bytes one after the other.
        std::FILE *out = std::fopen(f.file.c_str(), "wb");
        for (const orvex_web::hls_segment &g : plan.segments) {
            std::map<std::string, std::string> q{{"video", plan.video}, {"audio", g.audio ? plan.audio : "-"},
                                                 {"from", std::to_string(g.from)}, {"to", std::to_string(g.to)}};
            const orvex_web::hls_response r = orvex_web::hls_request(f.dev, "media.m4s", q);
            if (r.status != 200 || !out) continue;
            f.segments.push_back(q);
            f.spans.push_back({f.bytes, r.body.size()});
            f.bytes += r.body.size();
            std::fwrite(r.body.data(), 1, r.body.size(), out);
        }
        if (out) std::fclose(out);
        f.fd = open(f.file.c_str(), O_RDONLY);
        return f;
    }();
    return f;
}

void BM_hls_segments_from_store(benchmark::State &state) {
    fixture &f = data();
    if (f.segments.empty()) return state.SkipWithError("no store");
    uint64_t n = 0;
    for (auto _ : state) {
        for (const auto &q : f.segments) {
            const orvex_web::hls_response r = orvex_web::hls_request(f.dev, "media.m4s", q);
            if (r.status != 200) return state.SkipWithError("a segment failed");
            n += r.body.size();
            benchmark::DoNotOptimize(r.body.data());
        }
    }
    state.SetBytesProcessed(int64_t(n));
}

void BM_file_segments_read(benchmark::State &state) {
    fixture &f = data();
    if (f.fd < 0) return state.SkipWithError("no file");
    uint64_t n = 0;
    std::string body;
    for (auto _ : state) {
        for (const auto &[at, len] : f.spans) {
            body.resize(len); // a response's body, as the server's would be
            if (pread(f.fd, body.data(), len, off_t(at)) != ssize_t(len)) return state.SkipWithError("short read");
            n += len;
            benchmark::DoNotOptimize(body.data());
        }
    }
    state.SetBytesProcessed(int64_t(n));
}

BENCHMARK(BM_hls_segments_from_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_segments_read)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const fixture &f = data();
    std::printf("hls: %zu segments, %llu bytes of a minute of the demo's streams\n", f.segments.size(),
                static_cast<unsigned long long>(f.bytes));
    const double ours = rep.time_of("BM_hls_segments_from_store"), file = rep.time_of("BM_file_segments_read");
    if (ours > 0 && file > 0)
        std::printf("hls: exported file read time / segments from the store time: %.2fx (goal: at least 0.80x)\n",
                    file / ours);
    return 0;
}
