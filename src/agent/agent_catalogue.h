#pragma once
// Which agents the service can offer on this machine: the rows of the built-in
// catalogue whose programs are installed, then the owner's custom agents.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "session/agent_config.h"

namespace kivo::agent {

// Finds an agent program by name; an error means it is not installed.
using AgentExecutableFinder = std::function<Result<std::string>(const std::string& name)>;

// Looks for codex, claude, viruz and traecli (in that order) and lists, in
// catalogue order, codex, claude, viruz, viruz-codex (viruz and codex found),
// viruz-claude (viruz and claude found) and traecli; then every configured
// agent of kind "custom" with an id, a name and a command. Configured agents of
// a built-in kind add nothing: those rows come from the catalogue alone. The
// list is cleaned by NormalizeAgentOptions, so a custom agent whose id a found
// built-in row already has is dropped.
std::vector<session::AgentOption> DetectAvailableAgentOptions(const std::vector<session::AgentConfig>& agents,
                                                              const AgentExecutableFinder& finder);
// The same with LookAgentExecutable.
std::vector<session::AgentOption> DetectAvailableAgentOptions(const std::vector<session::AgentConfig>& agents);

}  // namespace kivo::agent
