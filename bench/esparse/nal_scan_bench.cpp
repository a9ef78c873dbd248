// Splitting a 128 MiB Annex B stream into NAL units, next to a memchr-based
// start-code scan of the same buffer; prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "esparse.h"

namespace {

// Units of 200 B to 20 KiB of uniformly random payload (as entropy-coded
// slice data looks), emulation prevention applied, 4-byte start codes in
// front of every eighth unit and 3-byte ones elsewhere.
const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> s = [] {
        constexpr size_t target = size_t{128} << 20;
        std::vector<uint8_t> out;
        out.reserve(target + (64 << 10));
        std::mt19937_64 rng(1);
        std::vector<uint8_t> raw, nal;
        for (unsigned n = 0; out.size() < target; ++n) {
            raw.resize(200 + rng() % 20000);
            for (auto &b : raw) b = static_cast<uint8_t>(rng());
            raw[0] = n % 8 ? 0x41 : 0x65;
            raw.back() |= 0x80; // stop bit: the unit never ends in 00
            nal.resize(raw.size() * 3 / 2 + 1);
            const int32_t len = mfmt_video_h264_raw_to_nal(raw.data(), static_cast<uint32_t>(raw.size()), nal.data(),
                                                            static_cast<uint32_t>(nal.size()));
            if (n % 8 == 0) out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.begin() + len);
        }
        return out;
    }();
    return s;
}

void BM_nal_list_create(benchmark::State &state) {
    const auto &s = stream();
    uint32_t units = 0;
    for (auto _ : state) {
        mfmt_video_h264_nal *list = mfmt_video_h264_nal_list_create(s.data(), static_cast<uint32_t>(s.size()), &units);
        benchmark::DoNotOptimize(list);
        mfmt_video_h264_nal_list_destroy(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["units"] = units;
}

// The baseline: find each zero byte with memchr and test for 00 00 01.
void BM_memchr_start_codes(benchmark::State &state) {
    const auto &s = stream();
    size_t codes = 0;
    for (auto _ : state) {
        codes = 0;
        const uint8_t *p = s.data(), *end = s.data() + s.size() - 2;
        while (p < end) {
            const void *z = std::memchr(p, 0, static_cast<size_t>(end - p));
            if (!z) break;
            p = static_cast<const uint8_t *>(z);
            if (p[1] == 0 && p[2] == 1) {
                ++codes;
                p += 3;
            } else {
                ++p;
            }
        }
        benchmark::DoNotOptimize(codes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["units"] = static_cast<double>(codes);
}

BENCHMARK(BM_nal_list_create)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_memchr_start_codes)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each run's byte rate so main can print the ratio.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("stream: %zu bytes\n", stream().size());
    rate_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const auto ours = rep.rates.find("BM_nal_list_create/min_time:1.000");
    const auto base = rep.rates.find("BM_memchr_start_codes/min_time:1.000");
    if (ours != rep.rates.end() && base != rep.rates.end() && base->second > 0) {
        std::printf("mfmt_video_h264_nal_list_create: %.1f MB/s\n", ours->second / 1e6);
        std::printf("memchr start-code scan:          %.1f MB/s\n", base->second / 1e6);
        std::printf("ratio (list_create / memchr):    %.2f (goal >= 0.50)\n", ours->second / base->second);
    }
    benchmark::Shutdown();
    return 0;
}
