/*
 * Drains a pipe child's output in chunks of up to 256 bytes, zero bytes included.
 */
#include "sg_test.h"

namespace sg {

std::string read_all(sysglue_pipe *p) {
    std::string out;
    char buf[256];
    for (;;) {
        const int32_t n = T.process_pipe_read(p, sizeof buf, buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace sg
