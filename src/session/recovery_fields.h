#pragma once
// The recovery fields a recognised agent launch writes into a session record.
// One rule for every caller: the runtime's own record of a configured agent
// and the agent integration's tracking of typed lines.

#include <string>
#include <string_view>

#include "session/agent_integration.h"
#include "session/session.h"

namespace kivo::session {

// The agent home a kind runs with: the session's Claude home, the default
// Codex or TRAE CLI home, none for the others.
std::string AgentHomeForKind(std::string_view kind, const RecoveryContext& ctx);

// When the words of statement (leading assignments included) start a known
// agent: agent mode, kind, start command (the statement trimmed), resume
// command (assignments quoted in front), home, and the id of the first
// configured option whose command is the statement. False, and nothing
// changed, otherwise.
bool ApplyAgentLaunchForRecovery(Session& record, std::string_view statement, const RecoveryContext& ctx);

}  // namespace kivo::session
