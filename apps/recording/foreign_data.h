// What an image or device holds: a store, or something else that writers
// which format refuse to overwrite (orvex-store format without --force,
// the recorder).
#pragma once

#include <string>

#include "segvault.h"

namespace orvex_rec {

// true with its figures when path holds a valid store, looked at without
// writing (the store's repairs on opening stay in memory). The store logs
// why it finds none: callers that only ask silence it.
bool holds_store(const std::string &path, smss_stor_info &si);

// "a file system (ext4, label \"cam\")", "a partition table (gpt)", "an
// MP4 file", "data in its first MiB (a non-zero byte at offset N)", or ""
// for an image whose first MiB is all zero bytes.
std::string foreign_data(const std::string &path);

} // namespace orvex_rec
