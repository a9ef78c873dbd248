// Writes the test application's registry as C text (prefix "rec") into
// the file named by argv[1]; the build compiles that text into the tests.
#include <cstdio>
#include <vector>

#include "kindreg.h"
#include "reg_app.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<char> buf(1 << 20);
    int32_t n = kindreg_export_as_cdata(&rec_defs, 3, "rec", rec_desc(), static_cast<uint32_t>(buf.size()), buf.data());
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
