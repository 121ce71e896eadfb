#pragma once
// Record-level adjustments made to a stored session before it is revived, so
// that the agent comes back with a command that still works.

#include "session/session.h"

namespace kivo::session {

// Viruz sessions that were not started with VIRUZ_USE_1X_AGENT=1, or whose
// resume command names no conversation, go back to the built-in Viruz command.
Session NormalizeViruzRecoveryCommands(Session s);

// A TRAE CLI session in agent mode gets its kind and home set, and its start
// command as resume command when no exact thread is pinned.
Session NormalizeTraeRecovery(Session s);

}  // namespace kivo::session
