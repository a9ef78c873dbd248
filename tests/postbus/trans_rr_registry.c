/* The request and reply registry as exported at build time, compiled as C99. */
#include "trans_rr_app.h"

#include "rr_registry.inc"

const struct kindreg_table *rr_exported_table(void) { return &__rr_trans_class_table; }
