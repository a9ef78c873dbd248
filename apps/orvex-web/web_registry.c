/* orvex-web's registry, exported at build time and compiled as C. */
#include "web_app.h"

#include "web_registry.inc"

const struct kindreg_table *web_registry(void) { return &__web_trans_class_table; }
