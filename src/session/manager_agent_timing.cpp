/*
 * Wraps a copy of the start timing in a Manager option that can outlive this call.
 */
#include "session/manager.h"

namespace kivo::session {

ManagerOption WithAgentStartTiming(AgentStartTiming timing) {
  return [timing](Manager& m) { m.agentStartTiming_ = timing; };
}

}  // namespace kivo::session
