// orvex-trace: the trace collector of the recording system. It serves
// queue 3 and prints one line for every trap ("Err", "Info" or "Msg"
// record of a traced transaction) and every transaction log it receives.
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus_args.h"
#include "manual.h"
#include "prog_log.h"
#include "collector_app.h"

namespace {

// Written by the signal handler and polled by main's loop. A volatile sig_atomic_t is what a
// handler may portably assign, so the handler does nothing more than that.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

busapp_comp g_bus{};
// g_traps counts printed records, not received messages: a trap holding three records adds 3.
// g_bad adds up items that could not be decoded and messages that reached the default handler.
uint64_t g_traps = 0, g_logs = 0, g_bad = 0;

// Copies a slot's text up to its first NUL or its stated length, whichever comes first, so text
// without a terminator is never read past its end. Eight bytes holding "cam" and five NULs give
// "cam"; a null pointer gives an empty string.
std::string lstr(const pack_slot &s) {
    uint32_t n = 0;
    const char *p = reinterpret_cast<const char *>(busapp_bytes(&s, &n));
    return p ? std::string(p, strnlen(p, n)) : std::string();
}

// A trapped message: its type name and size, from its own header.
std::string message_words(const uint8_t *m, uint32_t n) {
    // Anything shorter would make the header copy below read past the end of the content.
    if (!m || n < MSG_HEADER_MIN) return "a message of " + std::to_string(n) + " bytes";
    msg_header h;
    // Copied out because the bytes need not be aligned for msg_header. Only the first
    // MSG_HEADER_MIN bytes of h are filled, so no field beyond them may be read.
    std::memcpy(&h, m, MSG_HEADER_MIN);
    const uint32_t hs = h.form & MSG_FORM_SIZE_MASK;
    std::string type;
    // The header states its own size, which is checked against the bytes present before it is
    // used. The type name runs from byte 44 to the header's end, so a size of 60 allows at most 16
    // characters. A size out of range leaves the name empty, and the addresses are still printed.
    if (hs >= MSG_HEADER_MIN && hs <= n)
        type.assign(reinterpret_cast<const char *>(m) + 44, strnlen(reinterpret_cast<const char *>(m) + 44, hs - 44));
    return "\"" + type + "\" " + std::to_string(h.from) + ":" + std::to_string(h.from_handle) + " -> " +
           std::to_string(h.to) + ":" + std::to_string(h.to_handle) + ", " + std::to_string(n) + " bytes";
}

// Prints one line for each record of the trap's pack. A null pack pointer prints and counts
// nothing.
void print_trap(const trace_trap_rec *t) {
    const uint32_t n = pack_slot_counts(&t->trace_pack);
    auto *p = static_cast<const trace_pack_rec *>(pack_slot_ptr(&t->trace_pack));
    for (uint32_t i = 0; p && i < n; ++i) {
        // Four bytes of tag and a closing zero: "Info" fills all four and would otherwise have no
        // terminator for strcmp and printf.
        char type[5] = {0};
        std::memcpy(type, &p[i].type, 4);
        uint32_t clen = 0;
        const uint8_t *content = busapp_bytes(&p[i].content, &clen);
        // Only a "Msg" record carries a message, which is summarised from its header. The content
        // of other records is taken as text, bounded by its length, with an empty string in place
        // of null.
        std::string what = std::strcmp(type, "Msg") == 0
                               ? message_words(content, clen)
                               : std::string(reinterpret_cast<const char *>(content ? content : reinterpret_cast<const uint8_t *>("")),
                                             content ? strnlen(reinterpret_cast<const char *>(content), clen) : 0);
        // The strings returned by lstr are temporaries that live until the end of this statement,
        // so their c_str() pointers hold during the call.
        std::printf("trap %s %s %" PRId32 ":%" PRId32 " (peer %" PRId32 ":%" PRId32 ") %s:%" PRIu32 ": %s\n", type,
                    lstr(p[i].comp_name).c_str(), p[i].l_cid, p[i].l_handle, p[i].r_cid, p[i].r_handle,
                    lstr(p[i].file).c_str(), p[i].line, what.c_str());
        g_traps++;
    }
}

void print_log(const trace_trans_log_rec *l) {
    // The microsecond words are the low 32 bits of one monotonic clock.
    const double ms = static_cast<double>(static_cast<uint32_t>(l->end_time_us - l->start_time_us)) / 1000.0;
    std::printf("log %s %" PRId32 " %s handle %" PRId32 " for %" PRId32 ":%" PRId32 ": %s after %.3f ms, %" PRIu32
                " received, %" PRIu32 " sent, %" PRIu32 " traps, %" PRIu32 " errors\n",
                lstr(l->comp_name).c_str(), l->comp_id, lstr(l->trans_name).c_str(), l->trans_handle,
                l->reply_comp_id, l->reply_trans_handle, lstr(l->end_reason).c_str(), ms, l->recv_msg_counts,
                l->send_msg_counts, l->total_trap_counts, l->err_log_counts);
    g_logs++;
}

} // namespace

extern "C" {

int collector_default_on_msg(trans_obj *o) {
    g_bad++;
    trans_destroy_obj(o, 0);
    return 0;
}

// Takes a set of serialized records, decodes them one at a time and prints each according to its
// magic. An item that fails is counted in g_bad and the rest are still handled.
int trc_set_on_ds_set(trans_obj *o) {
    auto *set = static_cast<const msg_ds_set *>(busapp_data(o));
    const uint32_t items = set->counts;
    auto *it = static_cast<const msg_ds_item *>(pack_slot_ptr(&set->counts));
    // One buffer serves every item and every call. Each record is therefore printed before the
    // next decode overwrites it, and no pointer into it may be kept.
    static std::vector<uint64_t> out(1u << 17); // 1 MiB, 8-aligned
    for (uint32_t i = 0; it && i < items; ++i) {
        const void *ser = pack_slot_ptr(&it[i].data_len);
        const uint32_t n = pack_slot_counts(&it[i].data_len);
        uint32_t magic = 0;
        // The magic sits in bytes 4 to 7, so fewer than eight bytes cannot be examined.
        if (!ser || n < 8) {
            g_bad++;
            continue;
        }
        std::memcpy(&magic, static_cast<const char *>(ser) + 4, 4);
        const uint32_t room = static_cast<uint32_t>(out.size() * 8);
        // The magic picks the type to decode with. A trap whose decoding fails does not match the
        // second test either, so it ends in the last branch and is counted once.
        if (magic == TRACE_TRAP_MAGIC && pack_serial_decode(&pack_type_trace_trap, ser, n, out.data(), room) > 0)
            print_trap(reinterpret_cast<const trace_trap_rec *>(out.data()));
        else if (magic == TRACE_TRANS_LOG_MAGIC &&
                 pack_serial_decode(&pack_type_trace_trans_log, ser, n, out.data(), room) > 0)
            print_log(reinterpret_cast<const trace_trans_log_rec *>(out.data()));
        else
            g_bad++;
    }
    // Output sent to a file or pipe is normally block buffered; flushing after each message lets a
    // reader follow the lines as they arrive.
    std::fflush(stdout);
    trans_destroy_obj(o, 0);
    return 1;
}

} // extern "C"

// Parses the options, opens the bus and steps it until a signal sets g_stop. The drain after that
// is capped at 100000 steps, so senders that keep the queue filled cannot hold up the exit.
int main(int argc, char **argv) {
    std::string key = busapp_args::default_key(), lerr;
    // The log options are dealt with first, because the loop below knows none of them and refuses
    // whatever it does not know.
    if (!orvex_log::take_options(argc, argv, lerr)) {
        std::fprintf(stderr, "orvex-trace: %s (see --help)\n", lerr.c_str());
        return 2;
    }
    orvex_log::start();
    // Arguments act in order: "--help" after an unknown argument is not reached and the exit
    // status is 2. With several --bus options the last one counts.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") return busapp_args::print_version("orvex-trace");
        if (a == "--help-all") {
            orvex_tool::print_manual(collector_manual());
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::printf("Usage: orvex-trace [--bus KEY]\n"
                        "Collects the traps and transaction logs of the components traced on the bus KEY\n"
                        "($ORVEX_BUS, else \"orvex\") on queue 3 and prints one line for each, until SIGTERM\n"
                        "or SIGINT. Exit status: 0 stopped; 2 bad command line; 3 the bus cannot be opened.\n"
                        "--version prints the version.\n"
                        "Log options (the libraries' lines on standard error):\n%s",
                        orvex_log::k_options_help);
            return 0;
        }
        if (a == "--bus") {
            const char *v = busapp_args::value(argc, argv, i);
            if (!v) {
                std::fprintf(stderr, "orvex-trace: --bus needs a value (see --help)\n");
                return 2;
            }
            key = v;
        } else {
            std::fprintf(stderr, "orvex-trace: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // The handlers are installed before the bus is opened, so a signal that arrives during opening
    // still ends the loop at its first test.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    char berr[256];
    if (busapp_open(&g_bus, key.c_str(), BUSAPP_ID_COLLECTOR, "collector", collector_registry(), 0, berr,
                    sizeof berr) != 0) {
        std::fprintf(stderr, "orvex-trace: %s\n", berr);
        return 3;
    }
    orvex_log::note("orvex-trace: collecting on bus %s, queue %u\n", key.c_str(), BUSAPP_ID_COLLECTOR);
    while (!g_stop) busapp_step(&g_bus, 100);
    // Whatever is still queued is printed before the end.
    for (int n = 0; n < 100000 && busapp_step(&g_bus, 0) != 0; ++n) {
    }
    busapp_close(&g_bus, 1);
    // Read after the drain, so the totals include what was printed there.
    orvex_log::note("orvex-trace: %" PRIu64 " traps, %" PRIu64 " transaction logs, %" PRIu64 " unreadable\n",
                 g_traps, g_logs, g_bad);
    return 0;
}
