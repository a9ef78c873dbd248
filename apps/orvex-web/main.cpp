// orvex-web: the recorder's HTTP face, a component of its own on the bus,
// so a fault in what faces the network never stops recording. It asks the
// recorder over the bus (status, flushes) and reads the store read-only
// beside it.
#include <arpa/inet.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "manual.h"
#include "prog_log.h"
#include "bus_args.h"
#include "web_context.h"

using namespace orvex_web;

namespace {

// The default listen address here repeats the one main sets; change both together.
const char *k_usage =
    "Usage: orvex-web [--bus KEY] [--listen ADDR:PORT] [--token-file FILE] [--store IMAGE]\n"
    "                 [--max-connections N] [--request-timeout MS] [--io-timeout MS]\n"
    "Serves the recorder on the bus KEY ($ORVEX_BUS, else \"orvex\") over HTTP: its status, the\n"
    "recorded runs per channel, clips of any range as MP4, protect and unprotect, and /metrics.\n"
    "--listen ADDR:PORT  where to listen (default 127.0.0.1:8080; [ADDR]:PORT for IPv6; port 0\n"
    "                    takes a free one). Any address but a loopback one needs --token-file.\n"
    "--token-file FILE   the access token, the file's first line (16 characters or more; the file\n"
    "                    readable by its owner only). Every request but the login form's then\n"
    "                    shows it: \"Authorization: Bearer TOKEN\", or the cookie /login sets.\n"
    "--store IMAGE       the store to read (default: the image the recorder names in its status).\n"
    "--max-connections N  open connections at most (default 128); one past them is answered 503\n"
    "--request-timeout MS a request (line, headers, body) must arrive within MS (default 10000)\n"
    "--io-timeout MS      a read or write that makes no progress for MS ends its connection (5000)\n"
    "It reads the store without claiming it and never writes to it. Once it listens it prints\n"
    "\"orvex-web: listening on http://ADDR:PORT\" on standard error (and READY=1 to systemd); it runs\n"
    "until SIGTERM or SIGINT.\n"
    "Exit status: 0 stopped; 2 bad command line, or a listener that needs a token without one;\n"
    "3 the address cannot be listened on, or another orvex-web serves the bus.\n"
    "--version prints the version.\n";

// Returns the exit status for a bad command line, so main can report and leave in one statement.
int usage(const std::string &why) {
    std::fprintf(stderr, "orvex-web: %s (see --help)\n", why.c_str());
    return 2;
}

bool parse_listen(const std::string &s, std::string &host, int &port) {
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        host = s.substr(0, colon);
    }
    uint64_t p = 0;
    if (!busapp_args::parse_u64(s.substr(colon + 1), p) || p > 65535) return false;
    port = static_cast<int>(p);
    in6_addr a6{};
    in_addr a4{};
    // inet_pton takes numeric addresses only and looks up no names, so "localhost:8080" is
    // refused.
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool loopback(const std::string &host) {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return host == "::1";
}

} // namespace

int main(int argc, char **argv) {
    std::string key = busapp_args::default_key(), listen = "127.0.0.1:8080", token_file, store, lerr;
    web_limits limits;
    // Log options are dealt with ahead of the loop below, which knows none of them and refuses
    // whatever it does not know.
    if (!orvex_log::take_options(argc, argv, lerr)) return usage(lerr);
    orvex_log::start();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = nullptr;
        if (a == "--version") return busapp_args::print_version("orvex-web");
        if (a == "--help" || a == "-h") {
            std::printf("%sLog options (the libraries' lines on standard error):\n%s", k_usage,
                        orvex_log::k_options_help);
            return 0;
        }
        if (a == "--help-all") {
            orvex_tool::print_manual(web_manual());
            return 0;
        }
        if (a == "--max-connections" || a == "--request-timeout" || a == "--io-timeout") {
            uint64_t n = 0;
            if (!(v = busapp_args::value(argc, argv, i))) return usage(a + " needs a value");
            // A connection limit may be as low as 1, a timeout no lower than 100 ms. The shared
            // ceiling of 100000 also means the uint32_t casts below lose nothing.
            if (!busapp_args::parse_u64(v, n) || n < (a == "--max-connections" ? 1 : 100) || n > 100000)
                return usage(a + (a == "--max-connections" ? " takes 1 to 100000" : " takes milliseconds from 100 to 100000"));
            if (a == "--max-connections") limits.connections = n;
            else if (a == "--request-timeout") limits.request_ms = uint32_t(n);
            else limits.io_ms = uint32_t(n);
            continue;
        }
        if (a == "--bus" || a == "--listen" || a == "--token-file" || a == "--store") {
            if (!(v = busapp_args::value(argc, argv, i))) return usage(a + " needs a value");
            if (a == "--bus") key = v;
            else if (a == "--listen") listen = v;
            else if (a == "--token-file") token_file = v;
            else store = v;
            continue;
        }
        // A lone "-" is reported as an unexpected argument, since an option needs something after
        // the dash.
        return usage((a.size() > 1 && a[0] == '-' ? "unknown option " : "unexpected argument ") + a);
    }
    std::string host;
    int port = 0;
    if (!parse_listen(listen, host, port)) return usage("--listen takes ADDR:PORT with a numeric address, not " + listen);

    static web_context cx;
    cx.store_override = store;
    cx.limits = limits;
    std::string err;
    // A token file that was named but cannot be loaded ends the program here, rather than letting
    // it go on without a token.
    if (!token_file.empty() && !cx.auth.load(token_file, err)) {
        std::fprintf(stderr, "orvex-web: %s\n", err.c_str());
        return 2;
    }
    if (!loopback(host) && !cx.auth.enabled()) {
        std::fprintf(stderr, "orvex-web: listening on %s, which is not a loopback address, needs an access token "
                             "(--token-file)\n", host.c_str());
        return 2;
    }

    // SIGTERM and SIGINT are taken by one thread that stops the server;
    // every other thread starts with them blocked.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    // A thread inherits the mask of the one that creates it, so this must run before the bus, the
    // server or the stopper can start threads. A thread left with SIGTERM unblocked could take it
    // by default action, ending the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process; ignored, the
    // write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);

    if (cx.bus.start(key, err) != 0) {
        std::fprintf(stderr, "orvex-web: %s\n", err.c_str());
        return 3;
    }
    route_table table;
    register_routes(table);
    guarded_server srv(cx.limits, cx.http);
    // srv is a local of main while cx is static, so this pointer is good only until main returns.
    // It is set before listening starts, so handlers find it in place.
    cx.server = &srv;
    setup_server(srv, cx.limits, table, cx);
    // With port 0 the system picks a free port and the call returns it. A failed bind on either
    // path leaves port at zero or below, which the next test catches.
    if (port == 0) port = srv.bind_to_any_port(host);
    else if (!srv.bind_to_port(host, port)) port = -1;
    if (port <= 0 || !srv.widen_backlog(1024)) {
        std::fprintf(stderr, "orvex-web: cannot listen on %s\n", listen.c_str());
        // The bus is already running at this point, so this early exit has to stop it as the
        // normal end does.
        cx.bus.stop();
        return 3;
    }
    std::thread stopper([&srv, &stop_set] {
        int sig = 0;
        // Sleeps until one of the two blocked signals is pending, then takes it as a plain return
        // value. srv.stop() therefore runs in ordinary thread context, free of the limits on
        // signal handlers, and makes listen_after_bind return in main.
        sigwait(&stop_set, &sig);
        srv.stop();
    });
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Printed only after the bind, so the port shown is the real one even when 0 was asked for.
    std::fprintf(stderr, "orvex-web: listening on http://%s:%d\n", shown.c_str(), port);
    sd_notifyf(0, "READY=1\nSTATUS=listening on http://%s:%d", shown.c_str(), port);
    // Blocks here for the whole life of the server.
    srv.listen_after_bind();
    sd_notify(0, "STOPPING=1");
    // The listener may have ended on its own: the stopper still waits.
    if (stopper.joinable()) {
        // Wakes the stopper from sigwait if no signal ever came. If one did, this second SIGTERM
        // stays blocked in that thread and does nothing. The join is required: the thread holds
        // references to srv and stop_set, and destroying a std::thread that is still joinable
        // terminates the process.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    // Stopped last, once the server has finished listening, because request handlers reach the bus
    // through cx.
    cx.bus.stop();
    std::fprintf(stderr, "orvex-web: stopped\n");
    return 0;
}
