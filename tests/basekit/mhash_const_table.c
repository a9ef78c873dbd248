/*
 * Compiles the included table data as C, with static declarations.
 */
#include <stddef.h>

#include "mhash_const_table.h"

#define CONST_FWD static
#define CONST_DEF static
#include "mhash_const_table.inc"

const struct mhash_table *const_table_c(void) { return &__t_trans_class_type_defs_tbl; }
