#pragma once
// Writes a whole file so that readers see either the old or the new content:
// the parent folder is created when missing, a temporary ".kivo-*" file is written
// beside the target with its permission bits, flushed to disk, and renamed over it.
// A symbolic link as target is followed: the link's target is replaced, the link stays.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace kivo {

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Whole-file read; a missing file is an error whose IsNotFound() is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotFound(const Error& err);
const Error& ErrNotFound();

}  // namespace kivo
