// The version text, fixed at build time; the header's macro must agree.
#include "postbus.h"

#include <string_view>

static_assert(std::string_view(POSTBUS_VERSION) == ORVEX_VERSION_TEXT, "postbus.h names another version than the project");

extern "C" const char *postbus_version(void) { return POSTBUS_VERSION; }
