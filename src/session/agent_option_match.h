#pragma once
// Which of the agents a card offers is the session's own.

#include <string_view>
#include <string>
#include <vector>

#include "session/agent_config.h"
#include "session/session.h"

namespace kivo::session {

// Some option's id, trimmed, equals the trimmed id, ignoring letter case.
bool AgentOptionExists(const std::vector<AgentOption>& options, std::string_view id);
// The session's agent id when an option has it; else the first option whose
// command is the session's start command; else empty.
std::string MatchingAgentOptionID(const std::vector<AgentOption>& options, const Session& s);

}  // namespace kivo::session
