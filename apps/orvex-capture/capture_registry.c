/* The capture's registry, exported at build time and compiled as C. */
#include "capture_app.h"

#include "capture_registry.inc"

const struct kindreg_table *capture_registry(void) { return &__capture_trans_class_table; }
