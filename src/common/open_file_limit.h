#pragma once
// The service's open-file limit. Every session holds several descriptors (its
// terminal, its process descriptor, its output), so under the common soft
// limit of 1,024 a few hundred sessions exhaust it; the service raises its
// soft limit to the hard one when it starts. The programs it starts on a
// session's terminal get the soft limit back that the service was started
// with: a program that waits with select() cannot use descriptors above 1,023.

#include <sys/resource.h>

#include <cstdint>

#include "common/error.h"

namespace kivo {

struct OpenFileLimitRaise {
  uint64_t before = 0;  // the soft limit the process was started with
  uint64_t now = 0;     // the soft limit after the raise
  uint64_t hard = 0;
};

// Raises this process's soft RLIMIT_NOFILE to its hard one (a hard limit
// without a bound counts as the kernel's largest, fs.nr_open). Once per
// process: a later call reports the first one's result again. An error when
// the limit cannot be read or set; the process keeps its limit then.
Result<OpenFileLimitRaise> RaiseOpenFileLimit();

// The limit a started program is to get: the soft limit from before the raise
// with the hard one as it is. False when nothing was raised (the program
// inherits the limit unchanged). Read before the fork; the child sets it with
// setrlimit, a system call only.
bool StartedProgramFileLimit(rlimit& limit);

}  // namespace kivo
