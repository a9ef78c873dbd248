// C++ forbids a const object declared without its initialiser, so the
// forward declarations become extern ones inside a namespace of this file.
#include <cstddef>

#include "mhash_const_table.h"

namespace cxx_copy {
#define CONST_FWD extern
#define CONST_DEF extern
#include "mhash_const_table.inc"
} // namespace cxx_copy

extern "C" const struct mhash_table *const_table_cxx(void) {
    return &cxx_copy::__t_trans_class_type_defs_tbl;
}
