// The version text, fixed at build time; the header's macro must agree.
#include "sysglue.h"

#include <string_view>

static_assert(std::string_view(SYSGLUE_VERSION) == ORVEX_VERSION_TEXT, "sysglue.h names another version than the project");

extern "C" const char *sysglue_version(void) { return SYSGLUE_VERSION; }
