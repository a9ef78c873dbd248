// The version text, fixed at build time; the header's macro must agree.
#include "boxfile.h"

#include <string_view>

static_assert(std::string_view(BOXFILE_VERSION) == ORVEX_VERSION_TEXT, "boxfile.h names another version than the project");

extern "C" const char *mp4_version(void) { return BOXFILE_VERSION; }
