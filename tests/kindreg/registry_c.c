/* The exported registry compiled as C99. */
#include "reg_app.h"

#include "rec_registry.inc"

const struct kindreg_table *rec_table_c(void) { return &__rec_trans_class_table; }
