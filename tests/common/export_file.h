// The body of a build-time registry writer: exports a registry with
// kindreg_export_as_cdata and writes the text into the file named by
// argv[1]; the build compiles that text into a test.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include "kindreg.h"

namespace orvex_test {

inline int write_export(int argc, char **argv, const pack_def_list *defs, const char *prefix,
                        const kindreg_desc *desc) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<char> buf(1 << 20);
    int32_t n = kindreg_export_as_cdata(defs, static_cast<uint32_t>(std::strlen(prefix)), prefix, desc,
                                        static_cast<uint32_t>(buf.size()), buf.data());
    if (n < 0) {
        std::fprintf(stderr, "export failed: %d\n", n);
        return 1;
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n) || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}

} // namespace orvex_test
