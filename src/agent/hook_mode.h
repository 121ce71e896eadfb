#pragma once
// The executable as the agents' completion hook: `--claude-stop` (Claude Code
// and Viruz, the Stop hook's JSON on standard input) and `--codex-notify`
// (Codex and TRAE CLI, the event's JSON as the last argument). Each forwards
// the end of the agent's turn to the session's turn-ended route in one
// request and returns; the caller only logs a failure.

#include <chrono>
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kivo::agent {

constexpr size_t kClaudeStopInputLimit = 1u << 20;
constexpr size_t kViruzLatestLimit = 4096;
constexpr size_t kViruzCheckpointLimit = 64u << 20;
constexpr std::chrono::milliseconds kTurnEndedPostLimit{2000};

bool IsClaudeStopInvocation(const std::vector<std::string>& args);
bool IsCodexNotifyInvocation(const std::vector<std::string>& args);

// in may be null (no input stream).
Error RunClaudeStopHook(std::istream* in);
// The arguments after "--codex-notify".
Error RunCodexNotify(const std::vector<std::string>& args);

// The final reply of Viruz's latest checkpoint in its transcript directory.
Result<std::string> ViruzCheckpointAssistantMessage(const std::string& dir, const std::string& sessionID);
Error ReadViruzCheckpointJSON(const std::string& path, size_t limit, Json& target);

// To the address, session and token of the session shell's environment.
Error PostAgentTurnCompleted(const std::string& body);
Error PostAgentTurnCompletedTo(const std::string& body, const std::string& base, const std::string& sessionID,
                               const std::string& token);

// The first of the variables whose trimmed value is not empty, trimmed.
std::string FirstNonEmptyEnv(const std::vector<std::string>& names);

}  // namespace kivo::agent
