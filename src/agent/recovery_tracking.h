#pragma once
// Following the lines a session's shell is given, so that a revival finds the
// directory the user last changed to and the agent that was running in it.

#include <string>

#include "session/agent_integration.h"
#include "session/session.h"

namespace kivo::agent {

// Applies a submitted input (one or more lines) to the record's recovery
// fields. In agent mode only an exit word ("exit", "quit", "/exit", "/quit",
// the whole input trimmed) changes anything: back to shell mode. In shell
// mode every statement of every line is applied in order: cd forms move the
// directory, a known agent launch puts the record in agent mode with its
// resume command. Sets UpdatedAt when the input is not blank.
void TrackRecoveryLine(session::Session& record, const std::string& input, const session::RecoveryContext& ctx);

}  // namespace kivo::agent
