#pragma once
// Installs the completion hooks into the agents' own configuration, so that
// every finished turn runs this executable in a hook mode: a Stop hook for
// Claude Code and Viruz, a notify program for Codex and TRAE CLI, and the two
// skill files. Run at every service start and by `kivo --install-agent-hooks`.

#include <string>

#include "common/error.h"

namespace kivo::agent {

// All five installers, each whatever the others did; their failures, each
// named by its agent, joined in that order.
Error EnsureAgentCompletionHooks(const std::string& executable);

// <Codex home>/config.toml, then the legacy hook in <Codex home>/hooks.json.
Error EnsureCodexNotify(const std::string& executable);
// settings.json in the Claude Code configuration directory.
Error EnsureClaudeStopHook(const std::string& executable);
// ~/.viruz/settings.json.
Error EnsureViruzStopHook(const std::string& executable);
// <TRAE CLI home>/traecli.toml.
Error EnsureTraeNotify(const std::string& executable);

}  // namespace kivo::agent
