// The queue claim: an abstract Unix socket, bound by the component that
// serves the id. A second bind fails while the first process lives; a
// connect to it tells the holder's pid (SO_PEERCRED) without its accepting.
#include "busapp_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace busapp_claim {

namespace {

// "orvex-bus/<key>/<id>"; a key too long for the address goes by its hash.
sockaddr_un address(const char *key, uint32_t id, socklen_t &len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "orvex-bus/" + std::string(key) + "/" + std::to_string(id);
    if (name.size() + 1 > sizeof a.sun_path) {
        uint64_t h = 1469598103934665603ull; // FNV-1a
        for (const char *p = key; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        name = "orvex-bus/#" + std::string(hex) + "/" + std::to_string(id);
    }
    std::memcpy(a.sun_path + 1, name.data(), name.size()); // sun_path[0] = 0: abstract
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

std::string holder(const sockaddr_un &a, socklen_t len) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "another process";
    std::string who = "another process";
    ucred cr{};
    socklen_t n = sizeof cr;
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), len) == 0 &&
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &n) == 0 && cr.pid > 0) {
        std::string comm;
        std::ifstream f("/proc/" + std::to_string(cr.pid) + "/comm");
        std::getline(f, comm);
        who = "pid " + std::to_string(cr.pid) + (comm.empty() ? "" : " (" + comm + ")");
    }
    close(s);
    return who;
}

} // namespace

int take(const char *key, uint32_t id, bool &held, std::string &why) {
    held = false;
    socklen_t len = 0;
    const sockaddr_un a = address(key, id, len);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&a), len) == 0 && listen(s, 4) == 0) return s;
    const int e = errno;
    close(s);
    if (e == EADDRINUSE) {
        held = true;
        why = holder(a, len);
    } else {
        why = std::strerror(e);
    }
    return -1;
}

} // namespace busapp_claim
