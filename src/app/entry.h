#pragma once
// The executable's one entry. Depending on its arguments a process is a hook
// process of an agent (`--codex-notify`, `--claude-stop` as first argument), a
// service command (`status`, `stop`, `restart`), a one-shot tool run (the
// options `version`, `install-agent-hooks`, `reset-settings-password`) or the
// long-running service.

#include <iosfwd>
#include <string>
#include <vector>

#include "app/env_bool.h"
#include "app/service_seams.h"
#include "common/error.h"

namespace kivo::app {

struct EntryIO {
  std::istream& in;
  std::ostream& out;
  EnvLookup env = ProcessEnv;
  ServiceSeams seams = DefaultServiceSeams();
};

// args: the arguments after the program name. Hook modes always succeed, their
// failures only logged.
Error Run(const std::vector<std::string>& args, EntryIO& io);

// Run with the process's arguments and streams; an error is written as one log
// line to standard error and gives status 1.
int Main(int argc, char** argv);

}  // namespace kivo::app
