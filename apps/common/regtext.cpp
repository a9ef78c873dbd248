// Writes the registry of one component of the recording system as C text
// ("recorder", "capture", "client", "collector" or "web"; the name is the text's prefix) into
// the file named; the build compiles it into that component.
#include <cstdio>
#include <cstring>
#include <vector>

#include "busapp.h"

int main(int argc, char **argv) {
    const kindreg_desc *desc = argc == 3 ? busapp_desc(argv[1]) : nullptr;
    if (!desc) {
        std::fprintf(stderr, "usage: %s recorder|capture|client|collector|web OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<char> buf(1 << 20);
    int32_t n = kindreg_export_as_cdata(busapp_defs_for(argv[1]), static_cast<uint32_t>(std::strlen(argv[1])), argv[1], desc,
                                        static_cast<uint32_t>(buf.size()), buf.data());
    if (n < 0) {
        std::fprintf(stderr, "%s: the registry of %s cannot be exported (%d)\n", argv[0], argv[1], n);
        return 1;
    }
    FILE *f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n) || std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
