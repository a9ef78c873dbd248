// A constant hash table written as C data in the form kindreg exports,
// compiled once as C99 and once as C++.
#pragma once

#include "basekit.h"

#ifdef __cplusplus
extern "C" {
#endif

struct const_type_def {
    struct const_type_def *hash_next;
    struct const_type_def *next;
    struct const_type_def *prev;
    len_str name;
    void *def;
};

const struct mhash_table *const_table_c(void);
const struct mhash_table *const_table_cxx(void);

#ifdef __cplusplus
}
#endif
