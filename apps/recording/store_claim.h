// One writer per store: the words that name who holds an image the kit's
// writers open with FILEDEV_EXCLUSIVE.
#pragma once

#include <string>

#include "filedev.h"

namespace orvex_rec {

// "orvex-recorder (pid 1234)", or "another process" when none is found.
inline std::string store_holder(const std::string &path) {
    char name[64] = "";
    const int32_t pid = filedev_holder(path.c_str(), name, sizeof name);
    if (pid <= 0) return "another process";
    return std::string(*name ? name : "a process") + " (pid " + std::to_string(pid) + ")";
}

// The line for a store another writer holds.
inline std::string store_in_use(const std::string &path) {
    return path + " is in use by " + store_holder(path) + ": one writer per store";
}

} // namespace orvex_rec
