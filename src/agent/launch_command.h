#pragma once
// The command line typed to start an agent: the bot's system prompt on the
// agent's own command line where it has an option for it, and for Codex and
// TRAE CLI a per-session notify command that reports each finished turn to
// this very session.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/agent_integration.h"

namespace kivo::agent {

struct LaunchTools {
  // The absolute path of the running service executable.
  std::function<Result<std::string>()> executable;
  // Standard output of `claude --help`, bounded in time; empty when it failed.
  std::function<std::string()> claude_help;
};

// The tools of the running service: /proc/self/exe and `claude --help` on the
// search path under a limit of 2 s.
LaunchTools DefaultLaunchTools();

// The words (after leading assignments) are a program named viruz (or its
// older name aiden), "x", "codex".
bool IsViruzCodexCommand(std::string_view command);

// The launch line and the prompt left for the first typed input.
Result<session::AgentLaunchLine> AgentLaunchCommand(const session::AgentLaunchRequest& req,
                                                    const LaunchTools& tools);

// The command bound to the session's notify route (Codex and TRAE CLI only).
Result<std::string> AgentNotifyLaunchCommand(const session::AgentLaunchRequest& req, const std::string& command,
                                             const LaunchTools& tools);

}  // namespace kivo::agent
