#pragma once
// The command line of a service or tool run: options with one or two leading
// dashes, a value after a blank or "=", booleans bare or with "=true"/"=false".
// Parsing stops at the first argument that is not an option, or after "--";
// anything left over is an error.

#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::app {

struct StartupOptions {
  std::string Port;       // `port` / `p`; empty when not given
  std::string ConfigDir;  // `config-dir`, trimmed and made absolute; empty when not given
  bool Version = false;   // `version` / `v`
  bool ResetSettingsPassword = false;
  bool InstallAgentHooks = false;
  bool NoOpen = false;
};

// args: the arguments after the program name. cwd makes a relative
// configuration directory absolute.
Result<StartupOptions> ParseStartupOptions(const std::vector<std::string>& args, const std::string& cwd);

// The parser's error when -h or -help is given: a request for UsageText, not
// a failure.
const Error& ErrHelp();

// Every option with its value and usage text, and the service commands.
std::string UsageText();

}  // namespace kivo::app
