// The def macros compile as C++ too (exported C text is built both ways):
// the bus's trace list again, as an object of its own that nothing links.
#include "msg_trace_defs.c"
