// The version text, fixed at build time; the header's macro must agree.
#include "segvault.h"

#include <string_view>

static_assert(std::string_view(SEGVAULT_VERSION) == ORVEX_VERSION_TEXT, "segvault.h names another version than the project");

extern "C" const char *smss_version(void) { return SEGVAULT_VERSION; }
