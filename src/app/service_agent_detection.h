#pragma once
// Which configured agents can run on this machine: the built-in agents whose
// programs are on the search path, then the owner's custom agents.

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"

namespace kivo::app {

// Whether a program of this name is found the way a shell would find it.
using ProgramFinder = std::function<bool(const std::string& program)>;
bool OnSearchPath(const std::string& program);

// The built-in agents found, in the order codex, claude, viruz, viruz-codex
// (viruz and codex both found), viruz-claude (viruz and claude both found),
// traecli, each with its built-in name and command; then every custom agent of
// the list with an id, a name and a command (custom commands are not looked
// up). Ids and kinds trimmed and lower-cased, labels and commands trimmed;
// options without id, label or command, with a repeated id or an unknown kind
// are dropped.
std::vector<AgentOption> DetectAvailableAgentOptions(const std::vector<AgentConfig>& agents,
                                                     const ProgramFinder& found = OnSearchPath);

}  // namespace kivo::app
