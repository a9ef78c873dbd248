// The exported registry compiled as C++. A const object cannot be declared
// ahead of its definition there, so the text's static objects become
// extern ones in a namespace of this file.
#include "reg_app.h"

namespace rec_cxx {
#define static extern
#include "rec_registry.inc"
#undef static
} // namespace rec_cxx

extern "C" const struct kindreg_table *rec_table_cxx(void) { return &rec_cxx::__rec_trans_class_table; }
