// The whole recording path: frames per second from capture to acknowledged
// segment, a sender process sending every frame over the bus to a recorder
// process that writes it as a segment and acknowledges it, next to the same
// frames written into the store directly by one process, in the same run.
// Every frame is checked in the store afterwards, once, with its bytes.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "bus_peer.h"
#include "path_frames.h"
#include "path_store.h"
#include "postbus.h"

namespace path_bench {

namespace {

constexpr uint32_t k_recorder_q = 1, k_sender_q = 2;
constexpr uint32_t k_map = 64u << 20;
constexpr uint32_t k_wait_ms = 20000; // any one message; only a fault waits that long

struct options {
    uint32_t seconds = 30, rounds = 5, window = 32;
    bool durable = false;
    std::string dir = "/tmp";
};

using clk_us = uint64_t;
double secs_since(clk_us t0) { return double(mtime_us() - t0) / 1e6; }

struct list_handle {
    mmq_list *l;
    explicit list_handle(const std::string &key) : l(mmq_list_create(key.c_str(), k_map, 8)) {
        if (!l) throw std::runtime_error("no bus " + key);
    }
    ~list_handle() { mmq_list_destroy(l); }
    list_handle(const list_handle &) = delete;
    list_handle &operator=(const list_handle &) = delete;
};

// A wake-up may be stale (a save whose message was already taken), so
// an empty pick before the deadline looks again.
void *pick(mmq_list *l, mmq_queue *q, uint32_t *size) {
    const uint64_t until = mtime_us() + uint64_t(k_wait_ms) * 1000;
    for (;;) {
        const uint64_t now = mtime_us();
        const uint32_t left = now < until ? uint32_t((until - now) / 1000) : 0;
        if (void *m = mmq_pick(l, q, left, size, nullptr, nullptr)) return m;
        if (left == 0) throw std::runtime_error("nothing came within 20 s");
    }
}

// The record of a picked message of type def, checked and relocated to
// this process's address of it, or null.
unsigned char *record_of(void *msg, uint32_t size, const pack_def &def) {
    auto *h = static_cast<msg_header *>(msg);
    const uint32_t hsize = h->form & MSG_FORM_SIZE_MASK;
    if (size < MSG_HEADER_MIN || hsize < MSG_HEADER_MIN || h->size > size || h->size < hsize + def.size ||
        h->magic != def.magic || (h->form & MSG_FORM_VER_MASK) != 0)
        return nullptr;
    auto *data = static_cast<unsigned char *>(msg) + hsize;
    if (pack_decode(&def, data, h->size - hsize, 0, (h->flags & MSG_FLAG_BIT64) ? 1 : 0, h->data_addr[0],
                    h->data_addr[1]) != 0)
        return nullptr;
    return data;
}

uint32_t u32_at(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t u64_at(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Builds and sends one record; false when the bus has no room.
template <class Fill>
bool send(mmq_list *l, const pack_def &def, uint32_t extra, uint32_t from, uint32_t to, Fill fill) {
    void *m = msg_create_pack(l, def.name.data, def.name.len, def.magic, def.size + extra + 8, __FILE__, __LINE__);
    if (!m) return false;
    auto *rec = static_cast<unsigned char *>(msg_calloc(m, def.size));
    if (!rec || !fill(m, rec) || msg_send_pack(l, from, 0, to, 0, m, nullptr, nullptr, nullptr, __FILE__, __LINE__) != 0) {
        msg_destroy_pack(l, m);
        return false;
    }
    return true;
}

bool send_ack(mmq_list *l, uint32_t channel, uint32_t seq, int32_t result, uint32_t count) {
    return send(l, pack_type_path_ack, 0, k_recorder_q, k_sender_q, [&](void *, unsigned char *rec) {
        std::memcpy(rec, &channel, 4);
        std::memcpy(rec + 4, &seq, 4);
        std::memcpy(rec + 8, &result, 4);
        std::memcpy(rec + 12, &count, 4);
        return true;
    });
}

bool send_frame(mmq_list *l, const corpus &c, const frame &f) {
    return send(l, pack_type_path_frame, f.len, k_sender_q, k_recorder_q, [&](void *m, unsigned char *rec) {
        const uint32_t flags = f.key ? k_flag_key : 0;
        std::memcpy(rec, &f.channel, 4);
        std::memcpy(rec + 4, &flags, 4);
        std::memcpy(rec + 8, &f.seq, 4);
        std::memcpy(rec + 12, &f.start, 8);
        std::memcpy(rec + 20, &f.end, 8);
        len_str src{f.len, reinterpret_cast<char *>(const_cast<uint8_t *>(c.data(f)))};
        return msg_save_bytes(m, &src, rec + 28) == 0;
    });
}

// The recorder process: KEY IMAGE DURABLE BATCH. Writes every frame of its
// queue as a segment and acknowledges it with the store's result; with
// BATCH one ack covers what was stored when the queue runs empty (or
// every k_batch frames). A stop frame closes the store and is acknowledged
// last.
constexpr uint32_t k_batch = 16;
int recorder_main(char **a) {
    list_handle bus(a[0]);
    mmq_queue *in = mmq_open(bus.l, k_recorder_q);
    if (!in) throw std::runtime_error("no recorder queue");
    recorder_store store(a[1], std::strcmp(a[2], "1") == 0);
    const bool batch = std::strcmp(a[3], "1") == 0;
    if (!send_ack(bus.l, k_ch_stop, 0, 0, 0)) throw std::runtime_error("cannot say ready");
    uint32_t stored = 0, size = 0;
    void *next = nullptr;
    for (;;) {
        void *m = next ? next : pick(bus.l, in, &size);
        next = nullptr;
        const unsigned char *rec = record_of(m, size, pack_type_path_frame);
        if (!rec) throw std::runtime_error("a frame message that does not decode");
        const uint32_t channel = u32_at(rec), seq = u32_at(rec + 8);
        if (channel == k_ch_stop) {
            mmq_free(bus.l, m);
            const int32_t r = store.close();
            return send_ack(bus.l, k_ch_stop, seq, r, stored) && r == 0 ? 0 : 1;
        }
        std::string err;
        const int32_t r = store.write(channel, static_cast<const uint8_t *>(pack_slot_ptr(rec + 28)),
                                      pack_slot_counts(rec + 28), u64_at(rec + 12), u64_at(rec + 20),
                                      (u32_at(rec + 4) & k_flag_key) != 0, err);
        mmq_free(bus.l, m);
        if (r != 0) std::fprintf(stderr, "recorder: %s\n", err.c_str());
        else ++stored;
        if (batch && r == 0 && stored % k_batch != 0 && (next = mmq_pick(bus.l, in, 0, &size, nullptr, nullptr)))
            continue;
        if (!send_ack(bus.l, channel, seq, r, stored)) throw std::runtime_error("cannot acknowledge");
    }
}

// The recorder's next ack, checked: stored, covering more frames than
// the last one and at most those sent, naming the last frame it covers.
// Returns its count.
uint32_t take_ack(mmq_list *l, mmq_queue *q, const corpus &c, size_t acked, size_t sent) {
    uint32_t size = 0;
    void *m = pick(l, q, &size);
    const unsigned char *rec = record_of(m, size, pack_type_path_ack);
    const uint32_t count = rec ? u32_at(rec + 12) : 0;
    bool ok = rec && u32_at(rec + 8) == 0 && count > acked && count <= sent;
    if (ok) {
        const frame &f = c.frames[count - 1];
        ok = u32_at(rec) == f.channel && u32_at(rec + 4) == f.seq;
    }
    mmq_free(l, m);
    if (!ok)
        throw std::runtime_error("an acknowledgement after frame " + std::to_string(acked) +
                                 " is missing, out of order or a failure");
    return count;
}

// The ready and stop acks: channel k_ch_stop, seq as sent.
void take_word(mmq_list *l, mmq_queue *q, uint32_t seq) {
    uint32_t size = 0;
    void *m = pick(l, q, &size);
    const unsigned char *rec = record_of(m, size, pack_type_path_ack);
    const bool ok = rec && u32_at(rec) == k_ch_stop && u32_at(rec + 4) == seq && u32_at(rec + 8) == 0;
    mmq_free(l, m);
    if (!ok) throw std::runtime_error("the recorder did not answer " + std::string(seq ? "the stop" : "ready"));
}

struct pass {
    double seconds = 0;
};

// In one process. With taken, each frame is first taken into a capture
// buffer, as the bus path's sender takes it into the message it builds;
// without, it is written straight from where the corpus holds it.
pass run_direct(const corpus &c, const std::string &image, const options &o, bool taken) {
    format_image(image, image_size(c));
    recorder_store store(image, o.durable);
    std::vector<uint8_t> buf(c.pool.size());
    const clk_us t0 = mtime_us();
    std::string err;
    for (const frame &f : c.frames) {
        const uint8_t *data = c.data(f);
        if (taken) data = static_cast<const uint8_t *>(std::memcpy(buf.data(), data, f.len));
        if (store.write(f.channel, data, f.len, f.start, f.end, f.key, err) != 0) throw std::runtime_error(err);
    }
    pass p{secs_since(t0)};
    if (store.close() != 0) throw std::runtime_error("closing the direct store failed");
    return p;
}

pass run_bus(const corpus &c, const std::string &image, const std::string &key, const options &o, bool batch) {
    format_image(image, image_size(c));
    list_handle bus(key);
    mmq_queue *acks = mmq_open(bus.l, k_sender_q);
    if (!acks) throw std::runtime_error("no sender queue");
    bus_bench::peer recorder({key, image, o.durable ? "1" : "0", batch ? "1" : "0"});
    take_word(bus.l, acks, 0); // ready: the store is open
    const clk_us t0 = mtime_us();
    size_t sent = 0, acked = 0;
    while (acked < c.frames.size()) {
        while (sent < c.frames.size() && sent - acked < o.window)
            if (!send_frame(bus.l, c, c.frames[sent++])) throw std::runtime_error("the bus has no room for a frame");
        acked = take_ack(bus.l, acks, c, acked, sent);
    }
    pass p{secs_since(t0)};
    frame stop{k_ch_stop, 1, false, 0, 0, 0, 0};
    if (!send_frame(bus.l, c, stop)) throw std::runtime_error("cannot send the stop");
    take_word(bus.l, acks, 1);
    if (const int st = recorder.wait(k_wait_ms); st != 0)
        throw std::runtime_error("the recorder ended with status " + std::to_string(st));
    mmq_close(bus.l, k_sender_q);
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void usage() {
    std::printf("postbus_path_bench [--quick] [--seconds N] [--rounds N] [--window N] [--durable] [--dir DIR]\n"
                "  --quick      2 s of frames, one round (a smoke run)\n"
                "  --seconds N  seconds of 1080p30-like frames (default 30)\n"
                "  --rounds N   passes of each path, alternating which goes first (default 5)\n"
                "  --window N   frames the sender may have unacknowledged (default 32)\n"
                "  --durable    the file device writes with O_DSYNC (default: page cache)\n"
                "  --dir DIR    where the store images go (default /tmp)\n");
}

int bench_main(const options &o) {
    const corpus c = make_corpus(o.seconds);
    size_t n[2] = {0, 0};
    for (const frame &f : c.frames) ++n[f.channel];
    const std::string base = "orvpath" + std::to_string(getpid());
    const std::string img_direct = o.dir + "/" + base + "_direct.img", img_bus = o.dir + "/" + base + "_bus.img";
    std::printf("whole path: %u s of 1080p30-like frames (%zu H.264 units 5-230 KB, %zu AAC frames ~400 B, "
                "%.1f MB), window %u, store on %s (%s), %u round(s)\n",
                o.seconds, n[ch_video], n[ch_audio], c.bytes / 1e6, o.window, o.dir.c_str(),
                o.durable ? "O_DSYNC" : "page cache", o.rounds);
    std::printf("%-6s %12s %12s %12s %12s %10s %10s\n", "round", "direct fps", "straight fps", "bus fps",
                "batched fps", "bus/direct", "batched/direct");
    // Paths: 0 direct (frames taken into a buffer), 1 straight from memory,
    // 2 the bus with an ack per frame, 3 the bus with batched acks.
    const char *const names[4] = {"direct", "straight", "bus", "bus batched"};
    std::vector<double> fps[4], ratio[2];
    int status = 0;
    try {
        for (uint32_t r = 0; r < o.rounds; ++r) {
            pass p[4];
            // Rotate which path goes first, so none inherits a warmer cache.
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t w = (r + k) % 4;
                const std::string &img = w < 2 ? img_direct : img_bus;
                const std::string key = base + "_" + std::to_string(r) + "_" + std::to_string(w);
                p[w] = w < 2 ? run_direct(c, img, o, w == 0) : run_bus(c, img, key, o, w == 3);
                if (std::string why = verify(img, c); !why.empty())
                    throw std::runtime_error(std::string(names[w]) + " path: " + why);
                fps[w].push_back(double(c.frames.size()) / p[w].seconds);
            }
            ratio[0].push_back(p[0].seconds / p[2].seconds);
            ratio[1].push_back(p[0].seconds / p[3].seconds);
            std::printf("%-6u %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f\n", r + 1, fps[0].back(), fps[1].back(),
                        fps[2].back(), fps[3].back(), ratio[0].back(), ratio[1].back());
            std::fflush(stdout);
        }
        const double realtime = 30.0 + 48000.0 / 1024;
        std::printf("median: direct %.0f fps (%.0fx real time; straight from memory %.0f fps), bus %.0f fps "
                    "(%.0fx real time), bus with batched acks %.0f fps\n",
                    median(fps[0]), median(fps[0]) / realtime, median(fps[1]), median(fps[2]),
                    median(fps[2]) / realtime, median(fps[3]));
        for (int k = 0; k < 2; ++k) {
            const double rt = median(ratio[k]), cost = (1 - rt) * 100;
            std::printf("%s: bus/direct %.2f, the bus costs %.1f %% (goal: at most 25 %%): %s\n",
                        k ? "acks batched (when the queue runs empty, at most 16 frames)" : "an ack per frame", rt,
                        cost, cost <= 25 ? "met" : "missed");
        }
        std::printf("every frame of every path checked in the store: once, in order, with its bytes and times\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        status = 1;
    }
    std::remove(img_direct.c_str());
    std::remove(img_bus.c_str());
    if (bus_bench::names_left(base) != 0) status = 1;
    return status;
}

} // namespace

} // namespace path_bench

int main(int argc, char **argv) {
    using namespace path_bench;
    if (argc > 1 && std::strcmp(argv[1], bus_bench::k_peer_flag) == 0) {
        if (argc != 6) return 2;
        try {
            return recorder_main(argv + 2);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "FAIL: recorder: %s\n", e.what());
            return 1;
        }
    }
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        auto number = [&] { return uint32_t(std::max(1ul, std::strtoul(argv[++i], nullptr, 10))); };
        if (a == "--quick") {
            o.seconds = 2;
            o.rounds = 1;
        } else if (a == "--seconds" && more) {
            o.seconds = number();
        } else if (a == "--rounds" && more) {
            o.rounds = number();
        } else if (a == "--window" && more) {
            o.window = number();
        } else if (a == "--durable") {
            o.durable = true;
        } else if (a == "--dir" && more) {
            o.dir = argv[++i];
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    return bench_main(o);
}
