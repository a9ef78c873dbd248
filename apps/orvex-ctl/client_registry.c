/* The client's registry, exported at build time and compiled as C. */
#include "client_app.h"

#include "client_registry.inc"

const struct kindreg_table *client_registry(void) { return &__client_trans_class_table; }
