// The version text, fixed at build time; the header's macro must agree.
#include "filedev.h"

#include <string_view>

static_assert(std::string_view(FILEDEV_VERSION) == ORVEX_VERSION_TEXT, "filedev.h names another version than the project");

extern "C" const char *filedev_version(void) { return FILEDEV_VERSION; }
