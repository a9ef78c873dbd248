// The kit's main job end to end: record an H.264 and an AAC stream into a
// store on an image file, cut the power in mid-recording, reopen the store
// (which repairs the clusters that were being written), check that every
// acknowledged segment came back, and export a time range to MP4.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "basekit.h"
#include "cut_dev.h"
#include "es_split.h"
#include "filedev.h"
#include "frame_read.h"
#include "overlay_dev.h"
#include "segvault.h"
#include "store_export.h"
#include "store_rec.h"

#ifndef ORVEX_DEMO_DATA
#define ORVEX_DEMO_DATA "examples/data"
#endif
#ifndef ORVEX_DEMO_OUT
#define ORVEX_DEMO_OUT "orvex-demo"
#endif

using namespace orvex_rec;

namespace {

constexpr uint32_t k_sector = 512;
// 64K clusters up to 8M; a larger store takes the smallest power of two
// that indexes it (a cluster indexes cluster/sector clusters).
constexpr uint32_t k_cluster = 64 * 1024, k_cluster_most = 16u << 20;
constexpr uint64_t k_image = 8ull * 1024 * 1024; // the store's size unless --size says
// With 512-byte sectors a 64K cluster indexes 128 clusters, which is the 8M named above. The
// largest store, 8G, needs 2M clusters (4096 of them), still under the 16M ceiling.
constexpr uint64_t k_image_min = 3ull * k_cluster, k_image_max = 8ull << 30;
// Indexed by ch. The same names label the channels in the store, and the check after reopening
// finds the clusters by them.
const char *const k_names[2] = {"video", "audio"};

struct options {
    std::string video = ORVEX_DEMO_DATA "/demo.h264";
    std::string audio = ORVEX_DEMO_DATA "/demo.aac";
    std::string dir = ORVEX_DEMO_OUT;
    uint64_t seed = 0;
    // Tells --seed 0 from no seed at all, which draws a random one.
    bool seeded = false;
    bool cut = true;
    int64_t from = -1, to = -1; // milliseconds from the start of the recording
    uint64_t size = k_image;
    uint32_t cluster = k_cluster;
};

// The recorder's exit codes (see record_child) and signals, in words.
std::string status_words(int status) {
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    if (!WIFEXITED(status)) return "stopped with wait status " + std::to_string(status);
    switch (WEXITSTATUS(status)) {
    case 2: return "exited with status 2: the image could not be opened or held no store";
    case 3: return "exited with status 3: the store refused a segment (full? see above; try a larger --size)";
    case 4: return "exited with status 4: the acknowledgement pipe broke";
    case 5: return "exited with status 5: the image could not be closed";
    default: return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
}

// What the child reports for every segment the store accepted.
struct ack {
    // Sent through the pipe as raw memory, which works because both ends are the same program
    // after a fork. The fields fill 24 bytes without hidden gaps: pad puts index at offset 4 and
    // start at 8.
    uint8_t ch;
    uint8_t pad[3];
    uint32_t index;
    uint64_t start;
    uint32_t len;
    uint32_t crc;
};

void usage(FILE *f) {
    std::fprintf(f,
                 "usage: orvex_demo [--video FILE.h264] [--audio FILE.aac] [--dir DIR]\n"
                 "                  [--seed N] [--no-cut] [--from MS] [--to MS] [--size SIZE]\n"
                 "Records both streams into a store on DIR/store.img, cuts the power at a\n"
                 "random write (--seed makes it repeatable, --no-cut records to the end),\n"
                 "reopens the store and exports a time range (MS from the recording's\n"
                 "start) to DIR/out.mp4. --size sets the store's size in bytes or with K, M, G\n"
                 "(default 8M, from 192K to 8G).\n");
}

bool parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not read it
        // as an option. False when the option was the last argument.
        auto value = [&](std::string &v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        char *end = nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--video") {
            if (!value(o.video)) return false;
        } else if (a == "--audio") {
            if (!value(o.audio)) return false;
        } else if (a == "--dir") {
            if (!value(o.dir)) return false;
        } else if (a == "--no-cut") {
            o.cut = false;
        } else if (a == "--size") {
            if (!value(v)) return false;
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            unsigned shift = 0;
            // One trailing letter sets the shift; 99 marks an unknown one. With two or more
            // trailing characters the shift stays 0 and the test below refuses the text.
            if (end && *end && !end[1]) shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : 99;
            // The unknown-letter test has to come before the shifts, since shifting a 64-bit value
            // by 99 is undefined. The limit is shifted down before n is shifted up, so a huge n
            // cannot overflow: 9G is refused because 9 is over 8G >> 30 = 8. strtoull accepts a
            // minus sign and wraps the value, hence the look at the first character.
            if (v.empty() || v[0] == '-' || errno || (end && *end && shift == 99) || (end && *end && end[1]) ||
                n > (k_image_max >> shift) || (n << shift) < k_image_min) {
                std::fprintf(stderr, "orvex_demo: --size needs %llu to %llu bytes (K, M, G allowed), not '%s'\n",
                             (unsigned long long)k_image_min, (unsigned long long)k_image_max, v.c_str());
                return false;
            }
            o.size = uint64_t(n) << shift;
            o.cluster = uint32_t(store_fit_cluster(o.size, k_sector, k_cluster, k_cluster_most));
            // Rounds down to whole clusters: 200000 bytes with 64K clusters become 3 clusters,
            // 196608 bytes.
            o.size = o.size / o.cluster * o.cluster;
        } else if (a == "--seed" || a == "--from" || a == "--to") {
            if (!value(v)) return false;
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // strtoull reads an empty text as 0 and wraps a negative one, so both are refused by
            // hand; *end catches trailing characters and errno a number out of range.
            if (v.empty() || *end || errno || v[0] == '-') {
                std::fprintf(stderr, "orvex_demo: %s needs a non-negative number, not '%s'\n", a.c_str(),
                             v.c_str());
                return false;
            }
            if (a == "--seed") {
                o.seed = n;
                o.seeded = true;
            } else {
                (a == "--from" ? o.from : o.to) = int64_t(n);
            }
        } else {
            std::fprintf(stderr, "orvex_demo: unknown argument '%s'\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The store's own log lines go to standard error, apart from the story.
void log_to_stderr(void *, const char *line, size_t len) { std::fwrite(line, 1, len, stderr); }

// Goes on after short writes and interrupted calls until all n bytes are out. A result of 0 counts
// as failure, so the loop cannot spin without progress.
bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

// Records every unit through dev as the recorder does: a channel's frames
// packed into segments, each frame acknowledged (to acked) once the
// segment holding it is written. false with err when the store refuses.
bool record(smss_dev *dev, const es_stream s[2], const std::vector<unit_ref> &order,
            const std::function<bool(int ch, uint32_t index)> &acked, std::string &err) {
    channel_writer w0(dev, {k_names[0], data_h264});
    channel_writer w1(dev, {k_names[1], data_aac});
    channel_writer *w[2] = {&w0, &w1};
    uint32_t next[2] = {0, 0}; // frames before it were acknowledged
    // Acknowledges what the writer reports as written, up to and including frame seq. With next at
    // 3 and seq 7, frames 3 to 7 are acknowledged and next becomes 8. Since next only grows, no
    // frame is acknowledged twice.
    auto settle = [&](int ch) {
        uint32_t session = 0, seq = 0;
        if (!w[ch]->take_written(session, seq)) return true;
        for (; next[ch] <= seq; ++next[ch])
            if (!acked(ch, next[ch])) return false;
        return true;
    };
    for (channel_writer *x : w) x->set_packing(pack_bounds{pack_bytes_default, 500});
    for (const unit_ref &u : order) {
        const es_unit &e = s[u.ch].units[u.index];
        if (w[u.ch]->write(s[u.ch].bytes.data() + e.offset, e.len, e.start, e.end, e.key, err, u.index, 1) != 0)
            return false;
        // A write may only add the frame to a pack, so its success is no acknowledgement yet;
        // settle asks what has really been written.
        if (!settle(u.ch)) return false;
    }
    // Closing writes out the last pack, so settle must come after it or the final frames would
    // stay unacknowledged.
    for (int ch = 0; ch < 2; ++ch)
        if (w[ch]->close() != 0 || !settle(ch)) {
            err = "closing the " + std::string(k_names[ch]) + " writer failed";
            return false;
        }
    return true;
}

// The child: records with the durable device until the cut.
[[noreturn]] void record_child(const options &o, const std::string &image, const es_stream s[2],
                               const std::vector<unit_ref> &order, uint64_t cut_at, uint64_t keep, int ack_fd) {
    orvex_demo::cut_dev cd;
    // Set before ctrl() copies inner, and equal to the sizes in writes_of, so that the rehearsal
    // runs the store with the same settings.
    cd.inner.seg_cache_num = 16;
    cd.inner.seg_index_window_num = 64;
    cd.inner.cluster_info_cache_num = 16;
    // The child leaves through _exit, which skips the exit handlers and stdio buffers inherited
    // from the parent.
    if (filedev_open(&cd.inner, image.c_str(), 0, FILEDEV_DURABLE) != 0) _exit(2);
    cd.cut_at = o.cut ? cut_at : 0;
    cd.keep_bytes = keep;
    // Made only after the open has filled inner. The store reaches cd through this record, so cd
    // has to outlive dev.
    smss_dev_ctrl ctrl = cd.ctrl();
    smss_dev *dev = smss_create(&ctrl);
    if (!dev) _exit(2);
    std::string err;
    // Runs once the frame's segment is written. A record already in the pipe survives the SIGKILL,
    // so the parent still learns what was acknowledged before the cut.
    const bool done = record(dev, s, order, [&](int ch, uint32_t index) {
        const es_unit &e = s[ch].units[index];
        ack a{};
        a.ch = uint8_t(ch);
        a.index = index;
        a.start = e.start;
        a.len = e.len;
        // Over the input bytes, not the stored ones, so that the parent compares the store with
        // what was meant to be recorded.
        a.crc = mcrc_32(0, s[ch].bytes.data() + e.offset, e.len);
        return write_all(ack_fd, &a, sizeof a);
    }, err);
    if (!done) {
        std::fprintf(stderr, "orvex_demo: recording stopped: %s\n", err.c_str());
        _exit(3);
    }
    // The store goes first, as it works through the device; a failed close of the image must not
    // pass for a finished recording.
    smss_destroy(dev);
    _exit(filedev_close(&cd.inner) == 0 ? 0 : 5);
}

// The device writes the recording takes (up to where the store is full),
// counted on a copy in memory.
uint64_t writes_of(const std::string &image, const es_stream s[2], const std::vector<unit_ref> &order) {
    // Opened read-only: the rehearsal's writes go to the overlay, and the image stays freshly
    // formatted for the child.
    smss_dev_ctrl file{};
    file.seg_cache_num = 16;
    file.seg_index_window_num = 64;
    file.cluster_info_cache_num = 16;
    if (filedev_open(&file, image.c_str(), 0, FILEDEV_READONLY) != 0) return 0;
    uint64_t n = 0;
    {
        // The block ends the overlay before the file under it is closed.
        overlay_dev ov(file, filedev_size(&file));
        orvex_demo::cut_dev cd;
        cd.inner = ov.ctrl();
        // cut_at stays 0 here, so cut_dev only counts.
        smss_dev_ctrl ctrl = cd.ctrl();
        if (smss_dev *dev = smss_create(&ctrl)) {
            std::string err;
            // A store too small for the whole recording is what the child will tell.
            record(dev, s, order, [](int, uint32_t) { return true; }, err);
            // Read before smss_destroy, so writes made while the store shuts down are not counted.
            n = cd.writes;
            smss_destroy(dev);
        }
    }
    filedev_close(&file);
    return n;
}

int fail(const std::string &msg) {
    std::fprintf(stderr, "orvex_demo: %s\n", msg.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    printf_ex_set_sink(log_to_stderr, nullptr);
    if (!o.seeded) o.seed = std::random_device{}();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Both streams count from this one wall-clock time in milliseconds, which keeps them in step.
    // --from and --to are added to it, and it is taken off again for printing.
    const uint64_t base = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    es_stream s[2];
    std::string err;
    // The fallback of 40000 microseconds a frame is 25 frames a second.
    if (!read_file(o.video, s[0].bytes, err) || !split_h264(s[0], base, 40000, err)) return fail(o.video + ": " + err);
    if (!read_file(o.audio, s[1].bytes, err) || !split_adts(s[1], base, err)) return fail(o.audio + ": " + err);
    std::printf("input: %s: %zu access units, %.2f fps; %s: %zu AAC frames, %u Hz\n", o.video.c_str(),
                s[0].units.size(), 1e6 / s[0].frame_interval_us, o.audio.c_str(), s[1].units.size(),
                s[1].sample_rate);

    // 1. Format a store on the image.
    std::error_code ec;
    std::filesystem::create_directories(o.dir, ec);
    if (ec) return fail("cannot create " + o.dir + ": " + ec.message());
    const std::string image = o.dir + "/store.img", out = o.dir + "/out.mp4";
    std::remove(image.c_str());
    smss_dev_ctrl ctrl{};
    int32_t r = filedev_open(&ctrl, image.c_str(), o.size, FILEDEV_CREATE);
    if (r != 0) return fail("cannot create " + image + ": " + std::strerror(-r));
    // A fresh image holds no store: that is expected here, so the store's
    // complaint about it is not shown.
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *dev = smss_create(&ctrl);
    printf_ex_set_level("lib.orvex.segvault", 6);
    smss_format_param fp{k_sector, o.cluster, o.size, 0};
    if (!dev || (r = smss_format(dev, &fp)) != 0) return fail("format failed: " + store_err(r));
    smss_stor_info si{};
    smss_info_get(dev, &si);
    std::printf("format: %s, %" PRIu64 " bytes, %u clusters of %u bytes (%u for data)\n", image.c_str(),
                si.total_stor_size, si.total_cluster_num, si.cluster_size, si.free_cluster_num);
    smss_destroy(dev);
    filedev_close(&ctrl);

    // 2. Record in a child, which loses power at a random write.
    std::vector<unit_ref> order = interleave(s);
    std::mt19937_64 rng(o.seed);
    const uint64_t writes = writes_of(image, s, order);
    // Also keeps writes / 10 at 1 or more: a cut_at of 0 would mean no cut.
    if (writes < 10) return fail("the recording cannot be rehearsed in memory");
    // Between a tenth and eight tenths of the way: 200 writes give 20 to 160, leaving work on both
    // sides of the cut. cut_at is drawn before keep from the same generator; swapping the two
    // changes what a given seed does.
    const uint64_t cut_at = std::uniform_int_distribution<uint64_t>(writes / 10, writes * 8 / 10)(rng);
    // Up to 600 bytes can end the write inside its first 512-byte sector, between sectors or in
    // the second one; cut_dev caps it at the write's length.
    const uint64_t keep = std::uniform_int_distribution<uint64_t>(0, 600)(rng);
    int fds[2];
    if (pipe(fds) != 0) return fail("pipe failed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
        close(fds[0]);
        record_child(o, image, s, order, cut_at, keep, fds[1]);
    }
    // Without this the parent would itself hold a write end, and the read below would never see
    // the end of the pipe.
    close(fds[1]);
    std::vector<ack> acks;
    for (;;) {
        ack a;
        size_t got = 0;
        // A read may return part of a record, so the 24 bytes are gathered. The end of the pipe or
        // an error leaves got short, and the incomplete record is dropped.
        while (got < sizeof a) {
            ssize_t n = read(fds[0], reinterpret_cast<char *>(&a) + got, sizeof a - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got < sizeof a) break;
        acks.push_back(a);
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        std::printf("record: power cut at device write %" PRIu64 " (seed %" PRIu64 ", %" PRIu64
                    " bytes of that write landed); %zu of %zu frames acknowledged\n",
                    cut_at, o.seed, keep, acks.size(), order.size());
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        std::printf("record: all %zu frames acknowledged, no power cut\n", acks.size());
    else
        return fail("the recorder " + status_words(status));
    if (acks.empty()) return fail("nothing was acknowledged before the cut");

    // 3. Reopen: the store repairs the clusters that were being written.
    r = filedev_open(&ctrl, image.c_str(), 0, 0);
    if (r != 0) return fail("cannot reopen " + image + ": " + std::strerror(-r));
    dev = smss_create(&ctrl);
    if (!dev || smss_info_get(dev, &si) != 0 || si.state != 0) return fail("the store did not reopen");
    std::vector<smss_cluster_info> all;
    if (!list_clusters(dev, all, err)) return fail(err);
    auto by = clusters_by_channel(all);
    std::printf("reopen: %zu clusters in use (", all.size());
    // by[...] adds an empty list for a channel without clusters, so it prints as 0 and the loops
    // below pass over it.
    for (int ch = 0; ch < 2; ++ch) std::printf("%s%s %zu", ch ? ", " : "", k_names[ch], by[k_names[ch]].size());
    std::printf("), %u free, %u broken, %" PRIu64 " payload bytes\n", si.free_cluster_num,
                si.exception_cluster_num, si.total_data_size);

    // 4. Every acknowledged frame must be there with its bytes. A segment
    // the store gives back must be whole: a pack torn by the cut fails its
    // check and is lost with its frames, none of them acknowledged.
    struct found {
        uint32_t len, crc;
    };
    // Per channel, keyed by start time. The check relies on the frames of one channel having
    // different starts; a repeated start would overwrite the earlier entry.
    std::map<uint64_t, found> stored[2];
    size_t segments = 0, torn = 0;
    std::vector<uint8_t> payload;
    std::vector<stored_frame> frames;
    for (int ch = 0; ch < 2; ++ch)
        for (const auto &c : by[k_names[ch]]) {
            std::vector<smss_seg_info> segs;
            if ((r = list_segments(dev, c.phy_id, segs)) != 0)
                return fail("cluster " + std::to_string(c.phy_id) + " unreadable: " + store_err(r));
            smss_cluster_hdl *rd = smss_cluster_open(dev, c.phy_id, 'r');
            for (const auto &sg : segs) {
                ++segments;
                const frames_state fs = rd ? read_frames(dev, rd, c.phy_id, sg, payload, frames, err)
                                           : frames_state::unreadable;
                // An unchecked segment is let through here, as its frames are still compared by
                // CRC further down.
                if (fs != frames_state::ok && fs != frames_state::unchecked) ++torn;
                for (const stored_frame &f : frames)
                    stored[ch][f.start] = {f.len, mcrc_32(0, payload.data() + f.offset, f.len)};
            }
            if (rd) smss_cluster_close(dev, rd);
        }
    size_t recovered = 0, lost = 0, differ = 0;
    uint64_t last_ack_start[2] = {0, 0};
    for (const ack &a : acks) {
        // Acknowledgements come in recording order, so the last one seen for a channel is its
        // latest.
        last_ack_start[a.ch] = a.start;
        auto it = stored[a.ch].find(a.start);
        if (it == stored[a.ch].end()) {
            ++lost;
            continue;
        }
        // Length and CRC must both agree; a frame found with other bytes counts as changed, not
        // lost.
        it->second.len == a.len && it->second.crc == a.crc ? ++recovered : ++differ;
    }
    // Frames the store kept that were never acknowledged were written just
    // before the cut; their bytes are compared with the input they came from.
    size_t beyond = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (const auto &[start, f] : stored[ch]) {
            if (start <= last_ack_start[ch]) continue;
            ++beyond;
            const es_unit *u = nullptr;
            for (const es_unit &e : s[ch].units)
                if (e.start == start) u = &e;
            if (!u || f.len != u->len || f.crc != mcrc_32(0, s[ch].bytes.data() + u->offset, u->len)) ++torn;
        }
    const size_t in_store = stored[0].size() + stored[1].size();
    std::printf("recover: %zu frames in %zu segments in the store; %zu of %zu acknowledged recovered intact, %zu "
                "lost, %zu changed; %zu beyond the last acknowledgement (%zu of them torn)\n",
                in_store, segments, recovered, acks.size(), lost, differ, beyond, torn);

    // 5. Seek a time range and export it. The range ends at the last
    // acknowledged segment: nothing after it was confirmed to the recorder.
    const uint64_t first = s[0].units.front().start;
    // The earlier of the two, so that both channels have acknowledged frames up to the end of the
    // range.
    const uint64_t ack_end = std::min(last_ack_start[0], last_ack_start[1]);
    export_request req;
    // By default a quarter of the way in: with first at base and ack_end 8000 ms later, the range
    // is 2000 to 8001 ms. The extra millisecond puts the start of the last acknowledged frame
    // inside the range.
    req.from = o.from >= 0 ? base + uint64_t(o.from) : first + (ack_end - first) / 4;
    req.to = o.to >= 0 ? base + uint64_t(o.to) : ack_end + 1;
    req.out = out;
    export_result res;
    // An empty or reversed range falls back to starting at the first video frame.
    if (req.from >= req.to) req.from = first;
    r = export_range(dev, req, res, err);
    smss_destroy(dev);
    filedev_close(&ctrl);
    if (r != 0) return fail("export failed: " + err);
    for (const auto &wmsg : res.warnings) std::fprintf(stderr, "orvex_demo: warning: %s\n", wmsg.c_str());
    std::printf("export: %s: %.3f s to %.3f s asked, from the key frame at %.3f s: %u video and %u audio "
                "samples, %.3f s\n",
                out.c_str(), double(req.from - base) / 1000, double(req.to - base) / 1000,
                double(res.first - base) / 1000, res.video_samples, res.audio_samples,
                double(res.last - res.first) / 1000);
    // Checked last, so the export is written and reported even when frames were lost; the exit
    // status still tells.
    if (lost || differ) return fail(std::to_string(lost + differ) + " acknowledged segments did not survive");
    std::printf("done: play it with: ffplay %s\n", out.c_str());
    return 0;
}
