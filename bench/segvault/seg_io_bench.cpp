// The store on a real file, as a recorder fills it, against its peers in
// the same run (ratio = peer time / store time, above 1 = the store is
// faster):
//  - cold: the image out of the page cache before every round (a card
//    being filled); the store over the direct file device with
//    write-behind (FILEDEV_WRITE_BEHIND) vs raw direct writes of the same
//    payloads at the same places, appended files, and the store without
//    write-behind, through the page cache with and without it and as
//    before, which reads the pages its writes cover only in part; synced:
//    the same with a flush and sync each media second, and the disk's own
//    1 MiB direct writes of as many bytes;
//  - durable: every segment on the medium when the call returns; vs raw
//    O_DSYNC writes of the same payloads and SQLite (WAL,
//    synchronous=FULL, one committed row per segment);
//  - warm: the image in the page cache; vs raw writes and appended files,
//    and the store with write-behind;
//  - range: 10 s of the recording read back, cold and warm, vs the same
//    frames from appended files, raw reads and the image's span.
// Every round ends with the data on the medium for cold (fdatasync), is
// durable call by call for durable, and stays in the cache for warm.
// The files go to $SEG_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "basekit.h"
#include "filedev.h"
#include "seg_io_work.h"
#include "segvault.h"

namespace seg_io {
namespace {

constexpr uint32_t S = 512, C = 8u << 20, N = 16;

using clk = std::chrono::steady_clock;
double secs(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

std::string dir() {
    const char *d = std::getenv("SEG_BENCH_DIR");
    std::string s = d && *d ? d : "/tmp";
    return s + "/seg_io_bench_" + std::to_string(getpid());
}

// Bytes this process made the kernel read from the disk so far.
uint64_t read_bytes() {
    std::ifstream f("/proc/self/io");
    std::string k;
    uint64_t v = 0;
    while (f >> k >> v)
        if (k == "read_bytes:") return v;
    return 0;
}

// Written back, then out of the page cache.
void drop_cache(const std::string &p) {
    int fd = open(p.c_str(), O_RDWR);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Where the store put each payload, seen in its device calls.
struct capture {
    const void *watch = nullptr;
    std::vector<uint64_t> pos;
    smss_dev_write_fn inner = nullptr;
} g_cap;

int32_t cap_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    if (buf && buf == g_cap.watch) g_cap.pos.push_back(pos);
    return g_cap.inner(c, pos, len, buf);
}
int32_t cap_writev(smss_dev_ctrl *c, uint64_t pos, const smss_dev_piece *p, uint32_t n) {
    uint64_t at = pos;
    for (uint32_t i = 0; i < n; at += p[i++].len)
        if (p[i].data == g_cap.watch) {
            g_cap.pos.push_back(at);
            break;
        }
    return filedev_writev(c, pos, p, n);
}

// A formatted image whose blocks all hold data, as on a used card (an
// unwritten extent would read as zeros without touching the disk).
std::string make_image() {
    std::string d = dir();
    mkdir(d.c_str(), 0755);
    std::string img = d + "/image";
    int fd = open(img.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::vector<uint8_t> blk(1 << 20, 0xA5);
    for (uint64_t i = 0; i < uint64_t(C) * N; i += blk.size())
        if (pwrite(fd, blk.data(), blk.size(), off_t(i)) != ssize_t(blk.size())) std::abort();
    fsync(fd);
    close(fd);
    smss_dev_ctrl c{};
    if (filedev_open(&c, img.c_str(), 0, 0) != 0) std::abort();
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *h = smss_create(&c);
    printf_ex_set_level("lib.orvex.segvault", 6);
    smss_format_param p{S, C, uint64_t(C) * N, 0};
    if (!h || smss_format(h, &p) != 0) std::abort();
    smss_destroy(h);
    filedev_close(&c);
    return img;
}

struct mode {
    uint32_t flags;
    bool writev;
};

// One round of the store: two writers rolling over full clusters. Timed
// from the first write to the last close (and the sync when asked); the
// clusters are freed again afterwards.
// A media second: the interval of the synced rounds' flush and sync.
constexpr uint64_t k_second = 1000000;

double run_store(const std::string &img, mode m, const work &w, bool sync_end, std::vector<uint64_t> *pos,
                 bool keep = false, bool sync_each_second = false) {
    smss_dev_ctrl c{};
    c.seg_cache_num = 64;
    c.seg_index_window_num = 64;
    c.cluster_info_cache_num = 16;
    if (filedev_open(&c, img.c_str(), 0, m.flags) != 0) std::abort();
    g_cap.inner = c.dev_write;
    c.dev_write = cap_write;
    g_cap.pos.clear();
    smss_dev *h = smss_create(&c);
    if (!h || smss_last_err(h) != 0) std::abort();
    // As filedev_attach, through the capturing callback.
    if (m.writev)
        smss_dev_writev_set(h, cap_writev,
                            ((m.flags & FILEDEV_DIRECT) ? SMSS_DEV_WHOLE_BLOCKS : 0u) |
                                ((m.flags & (FILEDEV_DURABLE | FILEDEV_DIRECT)) ? SMSS_DEV_WRITE_THROUGH : 0u) |
                                ((m.flags & FILEDEV_WRITE_BEHIND) && !(m.flags & FILEDEV_DURABLE) ? SMSS_DEV_GATHER
                                                                                                  : 0u));
    smss_cluster_owner own[2]{};
    own[0].id[0] = 'v';
    own[1].id[0] = 'a';
    const auto t0 = clk::now();
    smss_cluster_hdl *wr[2] = {smss_cluster_alloc(h, &own[0], 'w'), smss_cluster_alloc(h, &own[1], 'w')};
    uint64_t next_sync = k_second;
    for (const unit &u : w.units) {
        if (sync_each_second && u.t0 >= next_sync) {
            for (auto *x : wr) smss_cluster_flush(h, x);
            filedev_sync(&c);
            next_sync += k_second;
        }
        smss_seg_desc d{};
        d.data_len = u.len;
        d.start_time = u.t0;
        d.end_time = u.t1;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        d.data_type = u.ch;
        const uint8_t *b = w.data->base + u.off;
        g_cap.watch = b;
        int32_t r = smss_segment_write(h, wr[u.ch], &d, b);
        if (r == smss_err_cluster_full) {
            smss_cluster_close(h, wr[u.ch]);
            wr[u.ch] = smss_cluster_alloc(h, &own[u.ch], 'w');
            r = wr[u.ch] ? smss_segment_write(h, wr[u.ch], &d, b) : -1;
        }
        if (r != 0) std::abort();
    }
    for (auto *x : wr) smss_cluster_close(h, x);
    if (sync_end) filedev_sync(&c);
    const double t = secs(t0);
    g_cap.watch = nullptr;
    if (pos) *pos = g_cap.pos;
    smss_cluster_info ci[N];
    uint32_t n = 0;
    smss_cluster_list(h, 2, N, ci, &n);
    for (uint32_t i = 0; i < n && !keep; ++i) smss_cluster_free(h, ci[i].phy_id);
    smss_destroy(h);
    filedev_close(&c);
    return t;
}

// The payloads alone, one pwrite each at the store's places (direct:
// whole blocks straight from the aligned arena).
double run_raw(const std::string &img, int oflags, const work &w, const std::vector<uint64_t> &pos,
               bool sync_end, bool sync_each_second = false) {
    if (pos.size() != w.units.size()) std::abort();
    int fd = open(img.c_str(), O_RDWR | oflags);
    if (fd < 0) std::abort();
    const bool direct = oflags & O_DIRECT;
    const auto t0 = clk::now();
    uint64_t next_sync = k_second;
    for (size_t i = 0; i < pos.size(); ++i) {
        const unit &u = w.units[i];
        if (sync_each_second && u.t0 >= next_sync) {
            fdatasync(fd);
            next_sync += k_second;
        }
        const size_t len = direct ? round_up(u.len, 512) : u.len;
        if (pwrite(fd, w.data->base + u.off, len, off_t(pos[i])) != ssize_t(len)) std::abort();
    }
    if (sync_end) fdatasync(fd);
    const double t = secs(t0);
    close(fd);
    return t;
}

// A file per channel, each unit appended with write(2).
double run_append(const work &w, int oflags, bool sync_end, bool sync_each_second = false) {
    const std::string f[2] = {dir() + "/video.h264", dir() + "/audio.aac"};
    int fd[2];
    for (int i = 0; i < 2; ++i) {
        unlink(f[i].c_str());
        fd[i] = open(f[i].c_str(), O_CREAT | O_WRONLY | O_APPEND | oflags, 0644);
        if (fd[i] < 0) std::abort();
    }
    const auto t0 = clk::now();
    uint64_t next_sync = k_second;
    for (const unit &u : w.units) {
        if (sync_each_second && u.t0 >= next_sync) {
            for (int x : fd) fdatasync(x);
            next_sync += k_second;
        }
        if (write(fd[u.ch], w.data->base + u.off, u.len) != ssize_t(u.len)) std::abort();
    }
    if (sync_end)
        for (int x : fd) fdatasync(x);
    const double t = secs(t0);
    for (int x : fd) close(x);
    return t;
}

// SQLite in WAL mode with synchronous=FULL, one committed row per segment.
double run_sqlite(const work &w) {
    const std::string db = dir() + "/segments.db";
    for (const char *sfx : {"", "-wal", "-shm"}) unlink((db + sfx).c_str());
    sqlite3 *d = nullptr;
    if (sqlite3_open(db.c_str(), &d) != SQLITE_OK) std::abort();
    sqlite3_exec(d, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                    "CREATE TABLE seg(ch INTEGER, t0 INTEGER, t1 INTEGER, data BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO seg VALUES(?,?,?,?)", -1, &ins, nullptr);
    const auto t0 = clk::now();
    for (const unit &u : w.units) {
        sqlite3_bind_int(ins, 1, u.ch);
        sqlite3_bind_int64(ins, 2, int64_t(u.t0));
        sqlite3_bind_int64(ins, 3, int64_t(u.t1));
        sqlite3_bind_blob(ins, 4, w.data->base + u.off, int(u.len), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
    }
    const double t = secs(t0);
    sqlite3_finalize(ins);
    sqlite3_close(d);
    return t;
}

const work &work_of(int64_t kind) {
    static const work av = av_work(20);
    static const work av_short = av_work(8);
    static const work packets = packet_work(8000, 1316);
    static const work k64 = packet_work(400, 65536);
    return kind == 0 ? av : kind == 1 ? packets : kind == 2 ? k64 : av_short;
}

const char *kind_name(int64_t kind) {
    return kind == 0 ? "av" : kind == 1 ? "packets1316" : kind == 2 ? "seg64k" : "av_8s";
}

struct totals {
    std::vector<std::pair<std::string, double>> t;
    double &operator[](const std::string &k) {
        for (auto &p : t)
            if (p.first == k) return p.second;
        t.push_back({k, 0});
        return t.back().second;
    }
};

void report(benchmark::State &st, totals &tt, uint64_t bytes, uint64_t rounds) {
    const double store = tt["store"];
    st.SetBytesProcessed(int64_t(bytes * rounds));
    st.counters["store_MiBps"] = double(bytes) * rounds / store / (1 << 20);
    for (auto &p : tt.t)
        if (p.first != "store") st.counters["vs_" + p.first] = p.second / store;
    st.SetLabel(kind_name(st.range(0)));
}

using variant = std::pair<const char *, std::function<double()>>;

// Runs the variants of a round, starting one further each round so that
// none always follows the same one (the disk's state drifts under load);
// the store's time is the iteration's.
void rounds(benchmark::State &st, const work &w, const std::vector<variant> &vs, uint64_t bytes = 0) {
    totals tt;
    uint64_t n = 0;
    for (auto _ : st) {
        double t = 0;
        for (size_t i = 0; i < vs.size(); ++i) {
            const variant &v = vs[(i + n) % vs.size()];
            const double x = v.second();
            tt[v.first] += x;
            if (std::string(v.first) == "store") t = x;
        }
        st.SetIterationTime(t);
        ++n;
    }
    report(st, tt, bytes ? bytes : w.bytes, n);
}

// The disk's large-write bandwidth for as many bytes as the work: 1 MiB
// direct writes into a file of its own whose blocks were all written once.
struct large_writes {
    std::string path = dir() + "/large_writes";
    uint64_t n;
    explicit large_writes(const work &w) : n(round_up(w.bytes, 1 << 20)) {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        for (uint64_t o = 0; o < n; o += 1 << 20)
            if (fd < 0 || pwrite(fd, w.data->base, 1 << 20, off_t(o)) != (1 << 20)) std::abort();
        fsync(fd);
        close(fd);
    }
    double operator()(const work &w) const {
        int fd = open(path.c_str(), O_RDWR | O_DIRECT);
        if (fd < 0) std::abort();
        const auto t0 = clk::now();
        for (uint64_t o = 0; o < n; o += 1 << 20)
            if (pwrite(fd, w.data->base, 1 << 20, off_t(o)) != (1 << 20)) std::abort();
        fdatasync(fd);
        const double t = secs(t0);
        close(fd);
        return t;
    }
};

void BM_cold(benchmark::State &st) {
    const work &w = work_of(st.range(0));
    const std::string img = make_image();
    std::vector<uint64_t> pos;
    uint64_t rd[5] = {0, 0, 0, 0, 0};
    const large_writes big(w);
    run_store(img, {FILEDEV_DIRECT, true}, w, true, &pos);
    smss_dev_ctrl probe{};
    filedev_open(&probe, img.c_str(), 0, FILEDEV_DIRECT);
    const bool direct = filedev_direct(&probe) != 0;
    filedev_close(&probe);
    auto store = [&](mode m, uint64_t *bytes, std::vector<uint64_t> *p) {
        drop_cache(img);
        const uint64_t r0 = read_bytes();
        const double t = run_store(img, m, w, true, p);
        *bytes += read_bytes() - r0;
        return t;
    };
    rounds(st, w,
           {{"store", [&] { return store({FILEDEV_DIRECT | FILEDEV_WRITE_BEHIND, true}, &rd[0], nullptr); }},
            {"store_direct", [&] { return store({FILEDEV_DIRECT, true}, &rd[3], &pos); }},
            {"store_cached_behind", [&] { return store({FILEDEV_WRITE_BEHIND, true}, &rd[4], nullptr); }},
            {"store_cached", [&] { return store({0, false}, &rd[1], nullptr); }},
            {"store_cached_attached", [&] { return store({0, true}, &rd[2], nullptr); }},
            {"raw_direct",
             [&] {
                 drop_cache(img);
                 return run_raw(img, O_DIRECT, w, pos, true);
             }},
            {"appended", [&] { return run_append(w, 0, true); }},
            {"disk_1MiB", [&] { return big(w); }}});
    const double n = double(st.iterations()) * (1 << 20);
    st.counters["direct_mode"] = direct;
    st.counters["store_read_MiB"] = double(rd[0]) / n;
    st.counters["cached_read_MiB"] = double(rd[1]) / n;
    st.counters["cached_attached_read_MiB"] = double(rd[2]) / n;
    st.counters["direct_read_MiB"] = double(rd[3]) / n;
    st.counters["cached_behind_read_MiB"] = double(rd[4]) / n;
    st.counters["written_MiB"] = double(w.bytes) / (1 << 20);
}

// As cold, with every writer flushed and the device synced each second of
// media (raw and appended files fdatasync'ed as often); also the fraction
// of the disk's large-write bandwidth (1 MiB direct writes) the store
// reaches.
void BM_cold_synced(benchmark::State &st) {
    const work &w = work_of(st.range(0));
    const std::string img = make_image();
    std::vector<uint64_t> pos;
    run_store(img, {FILEDEV_DIRECT, true}, w, true, &pos);
    auto store = [&](mode m) {
        drop_cache(img);
        return run_store(img, m, w, true, nullptr, false, true);
    };
    const large_writes big(w);
    rounds(st, w,
           {{"store", [&] { return store({FILEDEV_DIRECT | FILEDEV_WRITE_BEHIND, true}); }},
            {"store_direct", [&] { return store({FILEDEV_DIRECT, true}); }},
            {"store_cached_behind", [&] { return store({FILEDEV_WRITE_BEHIND, true}); }},
            {"raw_direct",
             [&] {
                 drop_cache(img);
                 return run_raw(img, O_DIRECT, w, pos, true, true);
             }},
            {"appended", [&] { return run_append(w, 0, true, true); }},
            {"disk_1MiB", [&] { return big(w); }}});
}

void BM_durable(benchmark::State &st) {
    const work &w = work_of(st.range(0));
    const std::string img = make_image();
    std::vector<uint64_t> pos;
    run_store(img, {FILEDEV_DURABLE | FILEDEV_DIRECT, true}, w, false, &pos);
    rounds(st, w,
           {{"store", [&] { return run_store(img, {FILEDEV_DURABLE | FILEDEV_DIRECT, true}, w, false, &pos); }},
            {"store_dsync_attached", [&] { return run_store(img, {FILEDEV_DURABLE, true}, w, false, nullptr); }},
            {"store_dsync_plain", [&] { return run_store(img, {FILEDEV_DURABLE, false}, w, false, nullptr); }},
            {"raw_dsync", [&] { return run_raw(img, O_DSYNC, w, pos, false); }},
            {"raw_dsync_direct", [&] { return run_raw(img, O_DSYNC | O_DIRECT, w, pos, false); }},
            {"sqlite", [&] { return run_sqlite(w); }}});
}

void BM_warm(benchmark::State &st) {
    const work &w = work_of(st.range(0));
    const std::string img = make_image();
    std::vector<uint64_t> pos;
    run_store(img, {0, true}, w, false, &pos);
    rounds(st, w,
           {{"store", [&] { return run_store(img, {0, true}, w, false, &pos); }},
            {"store_plain", [&] { return run_store(img, {0, false}, w, false, nullptr); }},
            {"store_behind", [&] { return run_store(img, {FILEDEV_WRITE_BEHIND, true}, w, false, nullptr); }},
            {"raw", [&] { return run_raw(img, 0, w, pos, false); }},
            {"appended", [&] { return run_append(w, 0, false); }}});
}

// ---- range reads ----------------------------------------------------------------

constexpr uint64_t k_from = 5000000, k_to = 15000000; // 10 s of the 20-s recording
bool in_range(const unit &u) { return u.t0 >= k_from && u.t0 < k_to; }

// The store's frames of [k_from, k_to), channel by channel, cluster by
// cluster: seek by time, then read segment after segment. Bytes read.
uint64_t read_store(const std::string &img, bool attach) {
    smss_dev_ctrl c{};
    c.seg_index_window_num = 64;
    c.cluster_info_cache_num = 16;
    if (filedev_open(&c, img.c_str(), 0, FILEDEV_READONLY) != 0) std::abort();
    smss_dev *h = smss_create(&c);
    if (!h || smss_last_err(h) != 0) std::abort();
    if (attach) smss_dev_readahead_set(h, filedev_readahead); // filedev_attach's, without the writes
    smss_cluster_info ci[N];
    uint32_t n = 0;
    smss_cluster_list(h, 2, N, ci, &n);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t bytes = 0;
    for (uint8_t ch : {'v', 'a'}) {
        std::vector<smss_cluster_info> cl;
        for (uint32_t i = 0; i < n; ++i)
            if (ci[i].owner_info.id[0] == ch && ci[i].last_seg_time >= k_from && ci[i].first_seg_time < k_to)
                cl.push_back(ci[i]);
        std::sort(cl.begin(), cl.end(), [](auto &a, auto &b) { return a.first_seg_time < b.first_seg_time; });
        for (const smss_cluster_info &x : cl) {
            smss_cluster_hdl *r = smss_cluster_open(h, x.phy_id, 'r');
            if (!r) std::abort();
            uint64_t t = std::max(k_from, x.first_seg_time);
            smss_seg_info si{};
            int32_t rc = smss_segment_seek(h, r, nullptr, &t, &si);
            // A seek lands on the segment covering t; one starting before the
            // range belongs to the frame before it.
            while (rc == 0 && si.start_time < k_from) rc = smss_segment_next(h, r, nullptr, nullptr, &si);
            while (rc == 0 && si.start_time < k_to) {
                uint32_t got = 0, left = si.data_len;
                while (left && smss_segment_read(h, r, uint32_t(buf.size()), buf.data(), &got) == 0 && got) {
                    bytes += got;
                    left -= got;
                }
                rc = smss_segment_next(h, r, nullptr, nullptr, &si);
            }
            smss_cluster_close(h, r);
        }
    }
    smss_destroy(h);
    filedev_close(&c);
    return bytes;
}

// The same frames from the appended files, one read per frame from the
// range's first byte on.
uint64_t read_appended(const work &w) {
    const std::string f[2] = {dir() + "/video.h264", dir() + "/audio.aac"};
    std::vector<uint8_t> buf(1 << 20);
    uint64_t bytes = 0;
    for (uint8_t ch : {0, 1}) {
        int fd = open(f[ch].c_str(), O_RDONLY);
        if (fd < 0) std::abort();
        uint64_t off = 0;
        for (const unit &u : w.units) {
            if (u.ch != ch) continue;
            if (u.t0 >= k_to) break;
            if (in_range(u)) {
                if (pread(fd, buf.data(), u.len, off_t(off)) != ssize_t(u.len)) std::abort();
                bytes += u.len;
            }
            off += u.len;
        }
        close(fd);
    }
    return bytes;
}

// The payloads alone at the store's places, one pread each.
uint64_t read_raw(const std::string &img, const work &w, const std::vector<uint64_t> &pos) {
    int fd = open(img.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    std::vector<uint8_t> buf(1 << 20);
    uint64_t bytes = 0;
    for (uint8_t ch : {0, 1})
        for (size_t i = 0; i < w.units.size(); ++i) {
            const unit &u = w.units[i];
            if (u.ch != ch || !in_range(u)) continue;
            if (pread(fd, buf.data(), u.len, off_t(pos[i])) != ssize_t(u.len)) std::abort();
            bytes += u.len;
        }
    close(fd);
    return bytes;
}

// Each channel's span of the image that holds the range, read in 1 MiB
// preads from its first payload byte to its last: what the device gives
// for these places, with no gaps to skip and no records to read.
uint64_t read_span(const std::string &img, const work &w, const std::vector<uint64_t> &pos) {
    int fd = open(img.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    std::vector<uint8_t> buf(1 << 20);
    uint64_t bytes = 0;
    for (uint8_t ch : {0, 1}) {
        uint64_t from = UINT64_MAX, to = 0;
        for (size_t i = 0; i < w.units.size(); ++i) {
            const unit &u = w.units[i];
            if (u.ch != ch || !in_range(u)) continue;
            from = std::min(from, pos[i]);
            to = std::max(to, pos[i] + u.len);
            bytes += u.len;
        }
        for (uint64_t o = from; o < to; o += buf.size()) {
            const uint64_t n = std::min<uint64_t>(buf.size(), to - o);
            if (pread(fd, buf.data(), n, off_t(o)) != ssize_t(n)) std::abort();
        }
    }
    close(fd);
    return bytes;
}

// 10 s of a 20-s recording read back, with the page cache dropped before
// every read (cold) or kept (warm): the store with its read-ahead hint (as
// filedev_attach sets it) and without, the same frames from appended
// files, raw preads at the store's places, and the image's span of them
// read straight through.
void BM_range(benchmark::State &st) {
    const bool cold = st.range(0) == 0;
    const work &w = work_of(0);
    const std::string img = make_image();
    std::vector<uint64_t> pos;
    run_store(img, {0, true}, w, true, &pos, true);
    run_append(w, 0, true);
    uint64_t want = 0;
    for (const unit &u : w.units) want += in_range(u) ? u.len : 0;
    auto settle = [&] {
        if (!cold) return;
        for (const std::string &p : {img, dir() + "/video.h264", dir() + "/audio.aac"}) drop_cache(p);
    };
    auto timed = [&](auto fn) {
        settle();
        const auto t0 = clk::now();
        if (fn() != want) std::abort();
        return secs(t0);
    };
    rounds(st, w,
           {{"store", [&] { return timed([&] { return read_store(img, true); }); }},
            {"store_no_hints", [&] { return timed([&] { return read_store(img, false); }); }},
            {"appended", [&] { return timed([&] { return read_appended(w); }); }},
            {"raw", [&] { return timed([&] { return read_raw(img, w, pos); }); }},
            {"span", [&] { return timed([&] { return read_span(img, w, pos); }); }}},
           want);
    st.SetLabel(cold ? "range10s_cold" : "range10s_warm");
}

BENCHMARK(BM_cold)->Arg(0)->Arg(1)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cold_synced)->Arg(0)->Arg(1)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_durable)->Arg(3)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_warm)->Arg(0)->Arg(2)->Arg(1)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace seg_io

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string d = seg_io::dir();
    for (const char *f : {"/image", "/video.h264", "/audio.aac", "/segments.db", "/segments.db-wal",
                          "/segments.db-shm"})
        unlink((d + f).c_str());
    rmdir(d.c_str());
    return 0;
}
