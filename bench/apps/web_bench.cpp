// orvex-web's two heavy answers, each next to its baseline in the same
// run:
// - a clip of a minute of the demo's streams (planned from the store, then
//   every byte made from the segments in 256 KiB pieces, as the server
//   sends it; and again with the plan kept, as for a player's later Range
//   requests) next to reading the same file exported before (pread in
//   256 KiB pieces, the page cache warm); and both as the server sends
//   them to a client on loopback. Goal: at least 0.8x.
// - the timeline of a month of one camera's recordings (a segment every
//   10 s, a gap of an hour a day): the store opened and its runs listed,
//   the first time (every cluster's index read) and with the sealed
//   clusters' runs kept, next to reading the index bytes alone. Goal:
//   below 50 ms.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_store.h"
#include "ratio_reporter.h"
#include "store_export.h"
#include "web_clip.h"
#include "web_context.h"
#include "web_runs.h"
#include "web_store.h"

using namespace orvex_rec;

namespace {

// Twelve loops of 5000 ms make the 60000 ms clip. The store is written with this count and each
// request's end is worked out from it, so the range and the recorded material change together.
constexpr int k_loops = 12;
// 262144 bytes, the upper bound of one piece for the clip reader, the plain file read and the HTTP
// file handler alike, so both sides of each ratio are cut the same way.
constexpr size_t k_piece = 256 << 10;

// Built once and shared by the clip and HTTP benchmarks. fd stays -1 until setup has reached its
// end, and the benchmarks skip on a null plan or a negative fd. The descriptor stays open for the
// rest of the process because the /file handler reads from it too.
struct clip_fixture {
    std::string img = ORVEX_BENCH_DIR "/web_bench_clip.img", file = ORVEX_BENCH_DIR "/web_bench_clip.mp4";
    std::shared_ptr<orvex_web::clip_plan> plan;
    uint64_t size = 0;
    int fd = -1;
};

export_request clip_request(uint64_t from, uint64_t to) {
    export_request q;
    q.from = from;
    q.to = to;
    return q;
}

// The static is filled on the first call, which each benchmark makes ahead of its timing loop, so
// writing the store and exporting the file are not measured. A failing step returns the fixture as
// far as it got.
clip_fixture &clip_data() {
    static clip_fixture f = [] {
        clip_fixture f;
        if (!benchstore::write_demo_store(f.img, k_loops)) return f;
        std::string err;
        auto v = orvex_web::store_view::open(f.img, err);
        if (!v) return f;
        export_request q = clip_request(benchstore::k_t0, benchstore::k_t0 + k_loops * 5000);
        q.out = f.file;
        export_result res;
        if (export_range(v->dev(), q, res, err) != 0) return f;
        f.plan = std::make_shared<orvex_web::clip_plan>();
        // The same request goes out again, now with no output path and a plan to fill, so the plan
        // and the exported file cover the same range. q.plan points into the object that f.plan
        // owns.
        q.out.clear();
        q.plan = &f.plan->mp4;
        if (export_range(v->dev(), q, res, err) != 0) return f;
        f.size = f.plan->mp4.size;
        f.fd = open(f.file.c_str(), O_RDONLY);
        return f;
    }();
    return f;
}

// Every byte of the planned file, as the server sends it.
bool send_all(const std::shared_ptr<const orvex_web::clip_plan> &plan, smss_dev *dev, uint64_t &n) {
    orvex_web::clip_reader rd(plan, dev);
    std::vector<uint8_t> buf;
    // The position moves on by what the reader delivered, so pieces may be shorter than asked for.
    // With full pieces, 600000 bytes go out as 262144, 262144 and 75712.
    for (uint64_t at = 0; at < plan->mp4.size;) {
        // An empty piece counts as a failure: it would leave the position where it is and the loop
        // would not end.
        if (!rd.read(at, plan->mp4.size - at, k_piece, buf) || buf.empty()) return false;
        at += buf.size();
        n += buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    return true;
}

void BM_clip_from_store(benchmark::State &state) {
    clip_fixture &f = clip_data();
    if (!f.plan) return state.SkipWithError("no store");
    std::string err;
    auto v = orvex_web::store_view::open(f.img, err);
    uint64_t n = 0;
    for (auto _ : state) {
        // A new plan in each pass keeps the planning inside the measured time. The view is opened
        // once before the loop and is not part of it.
        auto plan = std::make_shared<orvex_web::clip_plan>();
        export_request q = clip_request(benchstore::k_t0, benchstore::k_t0 + k_loops * 5000);
        q.plan = &plan->mp4;
        export_result res;
        if (export_range(v->dev(), q, res, err) != 0 || !send_all(plan, v->dev(), n))
            return state.SkipWithError("the clip failed");
    }
    state.SetBytesProcessed(int64_t(n));
}

// The plan was made through a view that clip_data has since let go, and it is served here through
// a newly opened one. send_all makes its own reader for each pass, so no reader state carries over
// between passes.
void BM_clip_planned_from_store(benchmark::State &state) {
    clip_fixture &f = clip_data();
    if (!f.plan) return state.SkipWithError("no store");
    std::string err;
    auto v = orvex_web::store_view::open(f.img, err);
    uint64_t n = 0;
    for (auto _ : state)
        if (!send_all(f.plan, v->dev(), n)) return state.SkipWithError("the clip failed");
    state.SetBytesProcessed(int64_t(n));
}

void BM_clip_file_read(benchmark::State &state) {
    clip_fixture &f = clip_data();
    if (f.fd < 0) return state.SkipWithError("no file");
    struct stat st {};
    fstat(f.fd, &st);
    std::vector<uint8_t> buf(k_piece);
    uint64_t n = 0;
    for (auto _ : state) {
        for (off_t at = 0; at < st.st_size;) {
            const ssize_t r = pread(f.fd, buf.data(), buf.size(), at);
            // Zero would mean the file ended before the size fstat gave; stopping here also keeps
            // the loop from spinning at the same offset.
            if (r <= 0) return state.SkipWithError("short read");
            at += r;
            n += uint64_t(r);
            benchmark::DoNotOptimize(buf.data());
        }
    }
    state.SetBytesProcessed(int64_t(n));
}

// ---- the same over HTTP ----------------------------------------------------
// The server's own answers, fetched by a client on loopback: the clip (its
// plan kept) next to the exported file sent by the same server.

struct http_fixture {
    // Declared ahead of srv, which is built from its limits and http members. Members are
    // destroyed in reverse order, so the context outlives the server.
    orvex_web::web_context cx;
    std::unique_ptr<orvex_web::guarded_server> srv;
    std::thread loop;
    int port = 0;
    ~http_fixture() {
        // Stopping the server lets listen_after_bind return, and then the thread can be joined;
        // destroying a thread that is still joinable would terminate the process. Both checks also
        // cover a setup that gave up early.
        if (srv) srv->stop();
        if (loop.joinable()) loop.join();
    }
};

// The fixture can be neither copied nor moved, so unlike clip_data it is default-constructed in
// place and then filled by the initialiser of a second static, which also runs once. After a
// failure the port is 0 or negative, which is what fetch tests.
http_fixture &http() {
    static http_fixture f;
    static bool made = [] {
        // Called before the server exists, so the clip is already built when the handlers ask for
        // it and no request pays for it.
        clip_fixture &c = clip_data();
        if (!c.plan) return false;
        orvex_web::route_table t;
        t.get("/clip", [](orvex_web::web_context &, const httplib::Request &, httplib::Response &rs) {
            orvex_web::set_clip_content(rs, clip_data().plan, clip_data().img);
        });
        t.get("/file", [](orvex_web::web_context &, const httplib::Request &, httplib::Response &rs) {
            const int fd = clip_data().fd;
            struct stat st {};
            fstat(fd, &st);
            // The library calls the provider again with the new offset and the remaining length
            // until the whole size is sent, so a call may deliver less than length. For 600000
            // bytes the lengths are 600000, 337856 and 75712. Returning false breaks the transfer
            // off.
            rs.set_content_provider(size_t(st.st_size), "video/mp4",
                                    [fd](size_t offset, size_t length, httplib::DataSink &sink) {
                                        std::vector<char> buf(std::min(length, k_piece));
                                        const ssize_t n = pread(fd, buf.data(), buf.size(), off_t(offset));
                                        return n > 0 && sink.write(buf.data(), size_t(n));
                                    });
        });
        f.srv = std::make_unique<orvex_web::guarded_server>(f.cx.limits, f.cx.http);
        orvex_web::setup_server(*f.srv, f.cx.limits, t, f.cx);
        f.port = f.srv->bind_to_any_port("127.0.0.1");
        if (f.port <= 0) return false;
        // The port is bound before this thread starts, so its number is known by then. The wait
        // that follows holds back the first request until the server is running.
        f.loop = std::thread([] { f.srv->listen_after_bind(); });
        while (!f.srv->is_running()) std::this_thread::yield();
        return true;
    }();
    (void)made;
    return f;
}

void fetch(benchmark::State &state, const char *path) {
    http_fixture &f = http();
    if (f.port <= 0) return state.SkipWithError("no server");
    httplib::Client c("127.0.0.1", f.port);
    uint64_t n = 0;
    for (auto _ : state) {
        // The receiver counts the bytes and drops them, so the client does not collect the body in
        // memory. Returning true asks for more.
        auto r = c.Get(path, [&](const char *, size_t len) {
            n += len;
            return true;
        });
        if (!r || r->status != 200) return state.SkipWithError("the request failed");
    }
    state.SetBytesProcessed(int64_t(n));
}

void BM_http_clip(benchmark::State &state) { fetch(state, "/clip"); }
void BM_http_file(benchmark::State &state) { fetch(state, "/file"); }

// ---- a month of one camera -------------------------------------------------

constexpr uint64_t k_day = 86400000, k_step = 10000;
// Each day holds 23 hours of 10 s segments, 82800000 / 10000 = 8280, so 30 days give 248400.
constexpr int k_days = 30;

// index_areas doubles as the sign of success: the month benchmarks skip when it is empty. runs is
// filled in by BM_timeline_month_first and stays 0 if that one does not run.
struct month_fixture {
    std::string img = ORVEX_BENCH_DIR "/web_bench_month.img";
    std::vector<std::pair<uint64_t, uint32_t>> index_areas; // offset, bytes
    size_t runs = 0;
    uint64_t segments = 0;
};

month_fixture &month() {
    static month_fixture f = [] {
        month_fixture f;
        // An image left by an earlier run goes first, so the store is created from nothing.
        std::remove(f.img.c_str());
        const uint64_t size = 320ull << 20;
        smss_dev_ctrl ctrl{};
        ctrl.seg_cache_num = 256;
        if (filedev_open(&ctrl, f.img.c_str(), size, FILEDEV_CREATE) != 0) return f;
        smss_dev *dev = smss_create(&ctrl);
        smss_format_param fp{512, uint32_t(store_fit_cluster(size, 512, 1u << 20, 16u << 20)), size, 0};
        bool ok = dev && smss_format(dev, &fp) == 0;
        {
            // The writer has a block of its own, so it is gone before the clusters are listed and
            // while dev still exists.
            channel_writer w(dev, {"video", data_h264});
            uint8_t payload[64] = {0, 0, 0, 1, 0x65};
            std::string err;
            // Each day's loop starts at 3600000 ms, which puts the gap in the first hour. Within a
            // day each segment ends exactly where the next one starts. The first failed write ends
            // both loops through ok.
            for (int d = 0; ok && d < k_days; ++d)
                // An hour a day without frames.
                for (uint64_t t = 3600000; ok && t < k_day; t += k_step, ++f.segments)
                    ok = w.write(payload, sizeof payload, benchstore::k_t0 + d * k_day + t,
                                 benchstore::k_t0 + d * k_day + t + k_step, true, err) == 0;
        }
        smss_stor_info si{};
        smss_info_get(dev, &si);
        std::vector<smss_cluster_info> all;
        std::string err;
        list_clusters(dev, all, err);
        // A cluster's index is taken as 44 bytes per segment, packed against the cluster's end.
        // With 1 MiB clusters, phy_id 2 and 100 segments, the area is 4400 bytes at 3145728 - 4400
        // = 3141328.
        for (const smss_cluster_info &c : all)
            f.index_areas.push_back({uint64_t(c.phy_id) * si.cluster_size + si.cluster_size - 44ull * c.seg_cnt,
                                     44u * c.seg_cnt});
        if (dev) smss_destroy(dev);
        filedev_close(&ctrl);
        // A partly written month must not be measured, so the areas are cleared and the benchmarks
        // skip.
        if (!ok) f.index_areas.clear();
        return f;
    }();
    return f;
}

// Opens the store anew on each call, so the opening is part of both timeline figures; what is kept
// between calls lies in the caller's idx. The range ends 31 days after k_t0, a day past the last
// segment. Returns 0 if the store does not open or has no "video" channel.
size_t timeline(orvex_web::run_index &idx) {
    std::string err;
    auto v = orvex_web::store_view::open(month().img, err);
    if (!v || !v->channels().count("video")) return 0;
    return idx.runs(v->dev(), v->channels().at("video"), benchstore::k_t0, benchstore::k_t0 + k_days * k_day + k_day,
                    orvex_web::k_run_gap_ms).size();
}

void BM_timeline_month_first(benchmark::State &state) {
    if (month().index_areas.empty()) return state.SkipWithError("no store");
    for (auto _ : state) {
        // A new index in each pass, so there are no runs kept from the pass before.
        orvex_web::run_index idx;
        month().runs = timeline(idx);
        benchmark::DoNotOptimize(month().runs);
    }
}

void BM_timeline_month_kept(benchmark::State &state) {
    if (month().index_areas.empty()) return state.SkipWithError("no store");
    orvex_web::run_index idx;
    // Fills the index outside the timing, so even the first measured pass finds the runs of the
    // earlier call.
    timeline(idx);
    for (auto _ : state) benchmark::DoNotOptimize(timeline(idx));
}

void BM_index_bytes_read(benchmark::State &state) {
    const month_fixture &f = month();
    if (f.index_areas.empty()) return state.SkipWithError("no store");
    const int fd = open(f.img.c_str(), O_RDONLY);
    std::vector<uint8_t> buf;
    for (auto _ : state)
        for (const auto &[at, len] : f.index_areas) {
            // Shrinking a vector keeps its capacity, so once the largest area has been read there
            // are no further allocations.
            buf.resize(len);
            if (pread(fd, buf.data(), len, off_t(at)) != ssize_t(len)) return state.SkipWithError("short read");
            benchmark::DoNotOptimize(buf.data());
        }
    close(fd);
}

// main looks the times up by these function names as strings, so a rename has to be made in both
// places.
BENCHMARK(BM_clip_from_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clip_planned_from_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clip_file_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_http_clip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_http_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timeline_month_first)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timeline_month_kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_bytes_read)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // If a filter left the clip benchmarks out, this call builds the fixture now; the month() call
    // further down does the same for the month's store.
    std::printf("clip: %llu bytes, a minute of the demo's streams\n",
                static_cast<unsigned long long>(clip_data().size));
    const double file = rep.time_of("BM_clip_file_read"), made = rep.time_of("BM_clip_from_store"),
                 planned = rep.time_of("BM_clip_planned_from_store");
    // The baseline is divided by ours, so higher is better: 40 ms for the file and 50 ms for the
    // clip print 0.80x. The test leaves the line out when either time is missing, and a missing
    // planned time prints as 0.00x.
    if (file > 0 && made > 0)
        std::printf("clip: exported file read time / clip planned and sent from the store: %.2fx (goal: at least "
                    "0.80x); with the plan kept: %.2fx\n", file / made, planned > 0 ? file / planned : 0.0);
    const double hclip = rep.time_of("BM_http_clip"), hfile = rep.time_of("BM_http_file");
    if (hclip > 0 && hfile > 0)
        std::printf("clip over HTTP (plan kept): exported file sent by the same server / clip: %.2fx (goal: at least "
                    "0.80x)\n", hfile / hclip);
    const double first = rep.time_of("BM_timeline_month_first"), kept = rep.time_of("BM_timeline_month_kept"),
                 raw = rep.time_of("BM_index_bytes_read");
    std::printf("timeline: %llu segments in a month, %zu runs\n", static_cast<unsigned long long>(month().segments),
                month().runs);
    // The last figure is the share of the first listing that reading the raw index would take: 2
    // ms against 40 ms prints 0.05x.
    if (first > 0 && kept > 0)
        std::printf("timeline of a month: %.2f ms the first time, %.2f ms with the runs kept (goal: below 50 ms); "
                    "index bytes read alone / first time: %.2fx\n", first, kept, raw > 0 ? raw / first : 0.0);
    return 0;
}
