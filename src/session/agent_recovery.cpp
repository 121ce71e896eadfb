/*
 * Rewrites the kind, home and commands of a stored session, working on a copy that is returned.
 * Each function first tests whether the session is its own kind of agent and otherwise returns it
 * unchanged.
 */
#include "session/agent_recovery.h"

#include <algorithm>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/agent_config.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/shell_words.h"

namespace kivo::session {

namespace {

// "aiden" is the older name of the same agent; stored sessions may still carry it.
bool IsViruzName(const std::string& v) {
  return ParseAgentKindOrFormerName(ToLowerASCII(TrimUnicodeSpace(v))) == AgentKind::Viruz;
}

}  // namespace

Session NormalizeViruzRecoveryCommands(Session s) {
  if (!IsViruzName(s.LastAgentID) && !IsViruzName(s.LastAgentKind)) return s;
  auto words = ShellFields(s.LastAgentStartCommand);
  // The assignment must be a whole shell word: VIRUZ_USE_1X_AGENT=10 does not count.
  bool one_x = std::find(words.begin(), words.end(), "VIRUZ_USE_1X_AGENT=1") != words.end();
  if (!one_x || ClaudeResumeSessionID(s.LastAgentResumeCommand).empty()) {
    s.LastAgentStartCommand = BuiltInViruzCommand();
    s.LastAgentResumeCommand = BuiltInViruzCommand();
  }
  return s;
}

Session NormalizeTraeRecovery(Session s) {
  if (s.LastMode != SessionMode::kAgent) return s;
  if (ParseAgentKind(AgentKindForCommand(s.LastAgentStartCommand, s.LastAgentKind)) != AgentKind::Traecli) return s;
  s.LastAgentKind = AgentKindText(AgentKind::Traecli);
  s.LastAgentHome = DefaultTraeHome();
  // The kind and home are set first because this call receives the whole session and should see
  // the corrected values.
  if (ExactAgentResumeCommand(s).empty()) s.LastAgentResumeCommand = s.LastAgentStartCommand;
  return s;
}

}  // namespace kivo::session
