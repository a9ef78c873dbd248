// The version text, fixed at build time; the header's macro must agree.
#include "esparse.h"

#include <string_view>

static_assert(std::string_view(ESPARSE_VERSION) == ORVEX_VERSION_TEXT, "esparse.h names another version than the project");

extern "C" const char *mfmt_version(void) { return ESPARSE_VERSION; }
