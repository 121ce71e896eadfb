#pragma once
// Runs an outside program and awaits it under a time limit. The program leads a
// process group of its own, and the whole group is killed when the limit passes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo {

struct ProcessOptions {
  std::vector<std::string> argv;                      // argv[0] is searched in PATH
  std::optional<std::vector<std::string>> env;        // "NAME=value"; nullopt: inherit
  std::string dir;                                    // empty: current directory
  std::string stdin_data;
  std::chrono::milliseconds timeout{10000};
  bool combine_output = false;  // standard error into `out` too, in the order written
};

struct ProcessResult {
  int exit_code = -1;      // -1 when ended by a signal
  int signal = 0;          // the signal that ended it, 0 otherwise
  bool timed_out = false;  // killed because the limit passed
  std::string out;
  std::string err;
};

// An error only when the program could not be started; a non-zero exit or a
// time-out is reported in the result.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// Looks a program up like a shell does: a name with a slash is checked as it is.
Result<std::string> LookPath(const std::string& name);

}  // namespace kivo
