// The local host's IPv4 address.
#include "sysglue_internal.h"

#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Writes four bytes in network order, and only on success; out needs room for them.
int32_t sysglue__net_get_local_addr(uint8_t *out) {
    if (!out) return -1;
    char host[HOST_NAME_MAX + 1] = {};
    // Leaving out the last byte keeps its zero, as gethostname may not terminate a truncated name.
    if (gethostname(host, sizeof host - 1) != 0) return -1;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Naming one socket type avoids a repeated entry per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    int32_t r = -1;
    for (const addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        // Exactly the four bytes of the address, whatever else came back.
        const auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
        static_assert(sizeof in->sin_addr == 4);
        memcpy(out, &in->sin_addr, 4);
        r = 0;
        // The first usable address wins.
        break;
    }
    freeaddrinfo(res);
    return r;
}
