/*
 * Wraps a device control record so that one chosen write is torn and kills the process, while the
 * other calls pass straight to the wrapped device. The record from ctrl() points back at the
 * cut_dev, which must therefore stay alive and in place while in use.
 */
#include "cut_dev.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace orvex_demo {

namespace {

cut_dev *of(smss_dev_ctrl *c) { return static_cast<cut_dev *>(c->dev_ctx); }

int32_t cut_write(smss_dev_ctrl *c, uint64_t pos, uint64_t len, const void *buf) {
    cut_dev *d = of(c);
    // The count goes up before the test and so starts at 1; a cut_at of 0 matches no write.
    if (++d->writes == d->cut_at) {
        uint64_t keep = std::min(d->keep_bytes, len);
        if (keep) d->inner.dev_write(&d->inner, pos, keep, buf);
        raise(SIGKILL);
        _exit(137); // not reached
    }
    return d->inner.dev_write(&d->inner, pos, len, buf);
}

uint32_t cut_read(smss_dev_ctrl *c, uint64_t pos, uint64_t len, void *buf) {
    cut_dev *d = of(c);
    return d->inner.dev_read(&d->inner, pos, len, buf);
}

void *cut_malloc(smss_dev_ctrl *c, uint32_t size) {
    cut_dev *d = of(c);
    return d->inner.dev_malloc(&d->inner, size);
}

void cut_free(smss_dev_ctrl *c, void *p) {
    cut_dev *d = of(c);
    d->inner.dev_free(&d->inner, p);
}

} // namespace

smss_dev_ctrl cut_dev::ctrl() {
    // Copies inner as it stands, so inner must be set up first.
    smss_dev_ctrl c = inner;
    c.dev_ctx = this;
    c.dev_write = cut_write;
    c.dev_read = cut_read;
    c.dev_malloc = cut_malloc;
    c.dev_free = cut_free;
    return c;
}

} // namespace orvex_demo
