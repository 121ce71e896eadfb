#pragma once
// Starting a program on a new pseudo-terminal, as the leader of a new session
// whose controlling terminal that pseudo-terminal is.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "session/unique_fd.h"

namespace kivo::session {

struct PtySpawnRequest {
  std::string path;               // program file, used as it is (no search)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string dir;                // empty: this process's current directory
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct PtyChild {
  UniqueFd master;  // close-on-exec and non-blocking
  pid_t pid = -1;
};

// The child starts with every signal at its default action and none blocked.
// Fails, with the child already reaped, when the directory or the program
// cannot be used ("chdir /x: no such file or directory", "fork/exec /x: ...").
Result<PtyChild> SpawnOnPty(const PtySpawnRequest& req);

}  // namespace kivo::session
