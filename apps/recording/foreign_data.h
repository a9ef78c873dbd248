// What an image or device holds: a store, or something else that writers
// which format refuse to overwrite (orvex-store format without --force,
// the recorder).
#pragma once

#include <string>

#include "segvault.h"

namespace orvex_rec {

// true with its figures when path holds a valid store, looked at without
// writing (the store's repairs on opening stay in memory); the store's
// lines about finding none are dropped.
bool holds_store(const std::string &path, smss_stor_info &si);

// "a file system (ext4, label \"cam\")", "a partition table (gpt)", "an
// MP4 file", "data in its first MiB (a non-zero byte at offset N)", or ""
// for an image whose first MiB is all zero bytes.
std::string foreign_data(const std::string &path);

// The offset of the first non-zero byte among the first bytes of path, or
// -1 when they are all zero (a blank image) or cannot be read.
long first_data_byte(const std::string &path, size_t bytes);

} // namespace orvex_rec
