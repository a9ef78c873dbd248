// The version text, fixed at build time; the header's macro must agree.
#include "kindreg.h"

#include <string_view>

static_assert(std::string_view(KINDREG_VERSION) == ORVEX_VERSION_TEXT, "kindreg.h names another version than the project");

extern "C" const char *kindreg_version(void) { return KINDREG_VERSION; }
