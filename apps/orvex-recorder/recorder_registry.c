/* The recorder's registry, exported at build time and compiled as C. */
#include "recorder_app.h"

#include "recorder_registry.inc"

const struct kindreg_table *recorder_registry(void) { return &__recorder_trans_class_table; }
