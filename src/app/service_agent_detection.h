#pragma once
// Which configured agents can run on this machine, in the configuration's
// records: the agent catalogue's detection (agent/agent_catalogue.h).

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"

namespace kivo::app {

// Whether a program of this name is installed: on the search path or in one
// of the folders the agents' installers use.
using ProgramFinder = std::function<bool(const std::string& program)>;
bool OnSearchPath(const std::string& program);

// The built-in agents found, in catalogue order, then the custom agents with an
// id, a name and a command, cleaned (agent::DetectAvailableAgentOptions).
std::vector<AgentOption> DetectAvailableAgentOptions(const std::vector<AgentConfig>& agents,
                                                     const ProgramFinder& found = OnSearchPath);

}  // namespace kivo::app
