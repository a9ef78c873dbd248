// The def macros compile as C++ too (exported C text is built both ways):
// the trace list again, as an object of its own that nothing links.
#include "trace_defs.c"
