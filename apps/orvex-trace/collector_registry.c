/* The collector's registry, exported at build time and compiled as C. */
#include "collector_app.h"

#include "collector_registry.inc"

const struct kindreg_table *collector_registry(void) { return &__collector_trans_class_table; }
