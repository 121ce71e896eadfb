#pragma once
// Writes a whole file so that readers see either the old or the new content:
// the parent folder is created when missing, a temporary ".kivo-*" file is written
// beside the target with its permission bits, flushed to disk, and renamed over it.
// A symbolic link as target is followed: the link's target is replaced, the link stays.

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace kivo {

// The application's own files (configuration): temporary names ".kivo-*",
// missing folders created with mode 0755.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The files of the agents and of the chat integration (agent settings, route
// files, card state): temporary names ".kivo-notify-*", missing folders
// created with mode 0700, the new file with exactly mode whatever the umask.
Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// What a process killed between creating a temporary file of the two writers
// above and renaming it left in dir: the regular files named ".kivo-" or
// ".kivo-notify-" and the six letters or digits that make the name unique,
// last modified before `before` (the start of the process that removes them,
// so that a write another process has in hand keeps its file). They hold a
// whole or partial copy of some file of dir and nothing reads them again.
// A missing dir holds nothing; errors of single files are joined in Err and
// the others are still removed.
struct RemovedTemporaryFiles {
  std::vector<std::string> Paths;
  Error Err;
};
RemovedTemporaryFiles RemoveStaleTemporaryFiles(const std::string& dir,
                                                std::chrono::system_clock::time_point before);

// Creates dir and its missing parents, each new one with mode (less the umask).
Error MakeDirectories(const std::string& dir, mode_t mode);

// Whole-file read; a missing file is an error whose IsNotFound() is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotFound(const Error& err);
const Error& ErrNotFound();

}  // namespace kivo
