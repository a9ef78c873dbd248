// The guard of postbus's exported entries (see orvex_entry.h): an entry
// ends in MSG__CATCH(its failure), so no exception reaches its caller.
#pragma once

#include "orvex_entry.h"

void msg__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept;
#define MSG__CATCH(fail) ORVEX_ENTRY_CATCH(msg__entry_failed, fail)
