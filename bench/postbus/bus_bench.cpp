// The bus next to the transports users pick instead: one-way latency,
// throughput with one sender and with four, at four message sizes, every
// transport in the same run, each in its own pair (or five) of processes.
// A lost, reordered or damaged message fails the run.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "bus_peer.h"
#include "bus_runs.h"
#include "bus_trans.h"
#include "bus_wire.h"
#include "transport.h"

namespace bus_bench {

namespace {

// Runs the hub in this process against spokes that are this same program started again with
// k_peer_flag. For each usable transport and size, bench::measure makes a latency run, a stream
// from one spoke and a stream from four; each goes through bench::run, which opens the hub, starts
// the peers, runs the hub's side and reaps the peers. In a spoke, main turns at once to peer_main,
// which reads its arguments by position, so their order must match what bench passes. Failures
// reach main as exceptions and make the exit status 1.
const transport *const k_transports[] = {&tr_mmq, &tr_posix_mq, &tr_seqpacket, &tr_zmq, &tr_nng, &tr_ring};
// The order of the table matters: a spoke receives its transport as an index into it, entry 0 is
// the baseline of every ratio, and print_goals expects seqpacket at 2 and the ring last.
constexpr size_t k_count = sizeof k_transports / sizeof k_transports[0];
// payload_ns builds messages in a buffer of k_max_size bytes, so no size here may exceed that.
constexpr uint32_t k_sizes[] = {32, 256, 4096, 8192};
constexpr uint32_t k_fan_in = 4;

struct options {
    uint32_t warmup = 5000, rounds = 100000;
    uint64_t stream = 200000; // messages of the one sender; each of four sends a quarter
    bool pin = false;
    std::string only; // transports whose name contains it
};

// A negative cpu leaves the affinity alone. Numbers past the last CPU wrap round: with 4 online,
// spoke 3 asks for CPU 4 and shares CPU 0 with the hub.
void pin_to(int cpu) {
    if (cpu < 0) return;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(cpu % (n > 0 ? n : 1), &s);
    if (sched_setaffinity(0, sizeof s, &s) != 0) sys_fail("sched_setaffinity");
}

// Latencies are one way; per_s1 and per_s4 are messages per second with one and with four senders.
// An entry whose ran is still false holds zeros and gets no table row.
struct result {
    bool ran = false;
    double median_ns = 0, p99_ns = 0, per_s1 = 0, per_s4 = 0;
};

// Sums over all completed runs, seen from the hub's side only.
struct tally {
    uint64_t sent = 0, received = 0;
};

class bench {
public:
    // The process id keeps the names of two benchmarks running at once apart, and gives names_left
    // a string to search for at the end.
    explicit bench(const options &o) : o_(o), base_("orvb" + std::to_string(getpid())) {}

    // Throws if any of the three runs fails, so a caller never gets a half-filled result.
    result measure(size_t t, uint32_t size) {
        result r;
        std::vector<double> ns;
        run(t, mode::latency, 1, size, uint64_t(o_.warmup) + o_.rounds, [&](endpoint &ep) {
            return hub_latency(ep, size, o_.warmup, o_.rounds, ns);
        });
        // Percentiles are read by position from the sorted times: 1000 rounds give ns[500] as the
        // median and ns[990] as p99. There must be at least one measured round, which main ensures
        // by raising --rounds to 1.
        std::sort(ns.begin(), ns.end());
        r.median_ns = ns[ns.size() / 2];
        r.p99_ns = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
        run(t, mode::stream, 1, size, o_.stream, [&](endpoint &ep) {
            return hub_stream(ep, 1, o_.stream, r.per_s1);
        });
        // The total is split among the senders, 200000 becoming 50000 each. A total below 4 would
        // divide to 0, so each then sends one message.
        const uint64_t each = std::max<uint64_t>(o_.stream / k_fan_in, 1);
        run(t, mode::stream, k_fan_in, size, each, [&](endpoint &ep) {
            return hub_stream(ep, k_fan_in, each, r.per_s4);
        });
        r.ran = true;
        return r;
    }

    // The same round trip with every message routed by trans_dispatch.
    result measure_trans(uint32_t size) {
        const std::string tag = base_ + "_" + std::to_string(runs_++);
        pin_to(o_.pin ? 0 : -1);
        std::vector<double> ns;
        {
            // The hub comes first because its constructor opens the queue the spoke will use.
            // Being declared first it is also destroyed last, after the peer has been reaped, even
            // when run throws.
            trans_hub hub(tag);
            peer p({k_trans_mode, tag, std::to_string(size), std::to_string(o_.pin ? 1 : -1)});
            hub.run(size, o_.warmup, o_.rounds, ns);
            if (const int st = p.wait(20000); st != 0)
                throw std::runtime_error("dispatch spoke ended with status " + std::to_string(st));
        }
        std::sort(ns.begin(), ns.end());
        result r;
        r.median_ns = ns[ns.size() / 2];
        r.p99_ns = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
        r.ran = true;
        // trans_hub::run returns no counts, so they are worked out here: the defaults give 105002
        // sent and 105001 received. They must be changed together with the exchange it performs.
        tally_.sent += uint64_t(o_.warmup) + o_.rounds + 2;
        tally_.received += uint64_t(o_.warmup) + o_.rounds + 1;
        return r;
    }

    const tally &counts() const { return tally_; }
    const std::string &base() const { return base_; }

private:
    // Carries out one exchange under a fresh tag. The hub endpoint exists before any spoke starts,
    // and since peers is declared after it, an exception ends the spokes before the endpoint goes
    // away.
    template <class F> void run(size_t t, mode m, uint32_t spokes, uint32_t size, uint64_t count, F hub_side) {
        const std::string tag = base_ + "_" + std::to_string(runs_++);
        pin_to(o_.pin ? 0 : -1);
        std::unique_ptr<endpoint> hub = k_transports[t]->hub(tag, spokes);
        std::vector<std::unique_ptr<peer>> peers;
        // These strings become argv[2] to argv[9] of the spoke. When pinning, spoke k gets CPU k +
        // 1, leaving CPU 0 to the hub; otherwise -1 means no pinning.
        for (uint32_t k = 0; k < spokes; ++k)
            peers.push_back(std::make_unique<peer>(std::vector<std::string>{
                std::to_string(t), m == mode::latency ? "latency" : "stream", std::to_string(size), tag,
                std::to_string(k), std::to_string(spokes), std::to_string(count),
                std::to_string(o_.pin ? int(k) + 1 : -1)}));
        const run_counts c = hub_side(*hub);
        // Each spoke has 20 seconds to exit once the hub is done. A nonzero status is a failure
        // the spoke reported, a signal, or -1 for one that had to be killed.
        for (uint32_t k = 0; k < spokes; ++k)
            if (const int st = peers[k]->wait(20000); st != 0)
                throw std::runtime_error("spoke " + std::to_string(k) + " ended with status " + std::to_string(st));
        // Reached only when every spoke ended with 0, so failed runs add nothing to the totals.
        tally_.sent += c.sent;
        tally_.received += c.received;
    }

    options o_;
    std::string base_;
    // Shared by run and measure_trans, so no two runs of this process use the same tag.
    unsigned runs_ = 0;
    tally tally_;
};

// Returns the spoke's exit status, which the hub reads through peer::wait: 0 for success, 1 for a
// failure and 2 for a wrong number of arguments. Exceptions are caught here so that the reason is
// printed by the spoke itself.
int peer_main(int argc, char **argv) {
    // argv: exe flag trans tag size cpu
    if (argc == 6 && strcmp(argv[2], k_trans_mode) == 0) {
        try {
            pin_to(atoi(argv[5]));
            trans_spoke_run(argv[3], uint32_t(strtoul(argv[4], nullptr, 10)));
            return 0;
        } catch (const std::exception &e) {
            fprintf(stderr, "FAIL: dispatch spoke: %s\n", e.what());
            return 1;
        }
    }
    // argv: exe flag transport mode size tag index spokes count cpu
    if (argc != 10) return 2;
    const size_t t = strtoul(argv[2], nullptr, 10);
    const uint32_t index = uint32_t(strtoul(argv[6], nullptr, 10));
    try {
        // Checked before the index is used; the handler below tests t again because it may be
        // reporting this very error.
        if (t >= k_count) throw std::runtime_error("no such transport");
        pin_to(atoi(argv[9]));
        auto ep = k_transports[t]->spoke(argv[5], index, uint32_t(strtoul(argv[7], nullptr, 10)));
        spoke_run(*ep, index, strcmp(argv[3], "latency") == 0 ? mode::latency : mode::stream,
                  uint32_t(strtoul(argv[4], nullptr, 10)), strtoull(argv[8], nullptr, 10));
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "FAIL: %s spoke %u: %s\n", t < k_count ? k_transports[t]->name : "?", index, e.what());
        return 1;
    }
}

// Gives 0 when the baseline is missing, so the tables show 0.00x instead of infinity.
double ratio(double v, double list) { return list > 0 ? v / list : 0; }

// r must hold k_count results in the order of k_transports. A ratio above 1 is worse than the
// queue list for the latency columns and better for the throughput ones.
void print_table(uint32_t size, const result *r) {
    printf("\n%u B messages (one-way latency = round trip / 2; ratios: transport / queue list)\n", size);
    printf("%-18s %10s %10s %12s %12s %9s %9s %9s %9s\n", "transport", "median us", "p99 us", "1:1 msg/s",
           "4:1 msg/s", "median", "p99", "1:1", "4:1");
    const result &l = r[0];
    for (size_t t = 0; t < k_count; ++t) {
        if (!r[t].ran) continue;
        printf("%-18s %10.2f %10.2f %12.0f %12.0f %8.2fx %8.2fx %8.2fx %8.2fx\n", k_transports[t]->name,
               r[t].median_ns / 1000, r[t].p99_ns / 1000, r[t].per_s1, r[t].per_s4,
               ratio(r[t].median_ns, l.median_ns), ratio(r[t].p99_ns, l.p99_ns), ratio(r[t].per_s1, l.per_s1),
               ratio(r[t].per_s4, l.per_s4));
    }
    // Shows each size's figures as soon as they are ready, also when the output goes to a pipe or
    // file.
    fflush(stdout);
}

// The goals, reported: latency at most Unix seqpacket's and within 1.2x
// of the ring; one-sender throughput at least 1.5x Unix seqpacket's.
void print_goals(uint32_t size, const result *r) {
    const result &l = r[0];
    const result &ring = r[k_count - 1];
    const result &sock = r[2];
    // ran belongs to the transport compared against and is tested first, since the zeros of a
    // skipped one would otherwise decide the verdict.
    auto verdict = [](bool ran, bool met) { return !ran ? "not measured" : met ? "met" : "missed"; };
    printf("goals at %u B: latency <= Unix seqpacket: %s (%.2fx); latency <= 1.2x the ring: %s (%.2fx); "
           "1:1 throughput >= 1.5x Unix seqpacket: %s (%.2fx)\n",
           size, verdict(sock.ran, l.median_ns <= sock.median_ns), ratio(l.median_ns, sock.median_ns),
           verdict(ring.ran, l.median_ns <= 1.2 * ring.median_ns), ratio(l.median_ns, ring.median_ns),
           verdict(sock.ran, l.per_s1 >= 1.5 * sock.per_s1), ratio(l.per_s1, sock.per_s1));
}

// What building and checking a message's payload costs in one process:
// the part of every transport's figure that is not the transport.
double payload_ns(uint32_t size) {
    alignas(8) static unsigned char m[k_max_size];
    constexpr int k_rounds = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < k_rounds; ++i) {
        build(m, size, k_ping, 0, uint64_t(i));
        // The empty asm makes the compiler assume that the buffer is read and changed here, so it
        // can neither drop the stores of build nor work out check in advance.
        asm volatile("" : : "r"(m) : "memory");
        check(m, size, k_ping);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / k_rounds;
}

// The dispatch round trip next to the queue list's, and its goal: at most
// 30 % added.
void print_trans(uint32_t size, const result &d, const result &l) {
    // The verdict rests on the median alone: 2.5 us against 2.0 us is 1.25x and meets the goal,
    // whatever the p99 ratio shows.
    printf("request/reply through trans_dispatch at %u B: median %.2f us, p99 %.2f us; queue list median %.2f us, "
           "p99 %.2f us; ratio %.2fx, p99 %.2fx (goal: at most 1.30x: %s)\n",
           size, d.median_ns / 1000, d.p99_ns / 1000, l.median_ns / 1000, l.p99_ns / 1000,
           ratio(d.median_ns, l.median_ns), ratio(d.p99_ns, l.p99_ns),
           d.median_ns <= 1.3 * l.median_ns ? "met" : "missed");
    fflush(stdout);
}

void usage() {
    printf("postbus_bench [--quick] [--pin] [--rounds N] [--count N] [--only NAME]\n"
           "  --quick     1000 round trips and 2000 streamed messages (a smoke run)\n"
           "  --pin       hub on CPU 0, spoke k on CPU k+1 (default: nothing pinned)\n"
           "  --rounds N  measured round trips per size (default 100000, after 5000 of warm-up)\n"
           "  --count N   messages streamed per size (default 200000; four senders send N/4 each)\n"
           "  --only S    only the transports whose name contains S (the queue list always runs)\n");
}

} // namespace
} // namespace bus_bench

int main(int argc, char **argv) {
    using namespace bus_bench;
    // Must come before option parsing, which would reject the spoke's arguments and print the
    // usage.
    if (argc > 1 && strcmp(argv[1], k_peer_flag) == 0) return peer_main(argc, argv);
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // Options apply from left to right, so a --rounds or --count after --quick overrides it,
        // while one before it is overwritten.
        if (a == "--quick") {
            o.warmup = 100;
            o.rounds = 1000;
            o.stream = 2000;
        } else if (a == "--pin") {
            o.pin = true;
        } else if (a == "--rounds" && more) {
            // Zero or text that is not a number becomes 1, which keeps the list of times from
            // being empty. Without a value after it the option falls through to the usage message.
            o.rounds = uint32_t(std::max(1ul, strtoul(argv[++i], nullptr, 10)));
        } else if (a == "--count" && more) {
            o.stream = std::max(1ull, strtoull(argv[++i], nullptr, 10));
        } else if (a == "--only" && more) {
            o.only = argv[++i];
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    bench b(o);
    std::vector<bool> use(k_count);
    for (size_t t = 0; t < k_count; ++t) {
        const char *why = k_transports[t]->unavailable();
        if (why) printf("skipped: %s: %s\n", k_transports[t]->name, why);
        // The queue list ignores --only because every ratio is taken against it, but like the
        // others it is left out when unavailable.
        use[t] = !why && (t == 0 || o.only.empty() || strstr(k_transports[t]->name, o.only.c_str()));
    }
    printf("%u round trips after %u of warm-up, %llu messages streamed, window %u, %s\n", o.rounds, o.warmup,
           (unsigned long long)o.stream, k_window, o.pin ? "pinned" : "not pinned");
    int status = 0;
    try {
        std::vector<std::vector<result>> all;
        for (uint32_t size : k_sizes) {
            std::vector<result> r(k_count);
            for (size_t t = 0; t < k_count; ++t) {
                if (!use[t]) continue;
                try {
                    r[t] = b.measure(t, size);
                } catch (const std::exception &e) {
                    // Rethrown with the transport and size, which the inner message need not
                    // contain. The first failure ends the whole measurement.
                    throw std::runtime_error(std::string(k_transports[t]->name) + " at " + std::to_string(size) +
                                             " B: " + e.what());
                }
            }
            print_table(size, r.data());
            printf("payload built and checked in one process: %.0f ns a message\n", payload_ns(size));
            try {
                print_trans(size, b.measure_trans(size), r[0]);
            } catch (const std::exception &e) {
                throw std::runtime_error("dispatch at " + std::to_string(size) + " B: " + e.what());
            }
            // Moved only now, as print_trans above still reads r[0].
            all.push_back(std::move(r));
        }
        printf("\n");
        // all gains one entry per size in the order of k_sizes, so the same index fits both.
        for (size_t i = 0; i < all.size(); ++i) print_goals(k_sizes[i], all[i].data());
        printf("\nhub: %llu messages sent, %llu received, every one with its counter and payload checked\n",
               (unsigned long long)b.counts().sent, (unsigned long long)b.counts().received);
    } catch (const std::exception &e) {
        fprintf(stderr, "FAIL: %s\n", e.what());
        status = 1;
    }
    // Done after a failure as well, so that names left in shared memory are removed; finding any
    // fails an otherwise good run.
    if (names_left(b.base()) != 0) status = 1;
    return status;
}
