#pragma once
// Finding an agent CLI: the service's own search path first, then the folders
// that the agents' installers use, which a service started outside a login
// shell often lacks on its PATH.

#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::agent {

// The installers' folders in the order they are tried: ~/.viruz/global-install/bin,
// ~/.local/bin, ~/.node/bin, ~/.npm-global/bin, ~/bin (only when the home is
// known), /opt/homebrew/bin, /usr/local/bin.
std::vector<std::string> AgentInstallDirs();

// PATH first; then each folder of AgentInstallDirs and last $NPM_CONFIG_PREFIX/bin:
// the first entry that exists, is not a folder and has an execute bit. The
// search path's not-found error when none does.
Result<std::string> LookAgentExecutable(const std::string& name);

}  // namespace kivo::agent
