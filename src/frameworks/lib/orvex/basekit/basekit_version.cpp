// The version text, fixed at build time; the header's macro must agree.
#include "basekit.h"

#include <string_view>

static_assert(std::string_view(BASEKIT_VERSION) == ORVEX_VERSION_TEXT, "basekit.h names another version than the project");

extern "C" const char *basekit_version(void) { return BASEKIT_VERSION; }
