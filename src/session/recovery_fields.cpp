/*
 * Splits a statement into shell words and, when they are recognised as an agent launch, copies
 * what was recognised into the session record, with the agent's home chosen by kind from the
 * recovery context.
 */
#include "session/recovery_fields.h"

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/agent_launch.h"
#include "session/shell_words.h"

namespace kivo::session {

std::string AgentHomeForKind(std::string_view kind, const RecoveryContext& ctx) {
  switch (ParseAgentKind(kind)) {
    case AgentKind::Claude: return ctx.claude_home;
    case AgentKind::Codex: return ctx.codex_home;
    case AgentKind::Traecli: return ctx.trae_home;
    default: return "";
  }
}

bool ApplyAgentLaunchForRecovery(Session& record, std::string_view statement, const RecoveryContext& ctx) {
  AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(statement));
  // Leaves before the first write, which is what keeps the record untouched for other statements.
  if (!info.recognized) return false;
  const std::string start = TrimUnicodeSpace(statement);
  record.LastMode = SessionMode::kAgent;
  record.LastAgentKind = info.kind;
  record.LastAgentStartCommand = start;
  record.LastAgentResumeCommand = TrimUnicodeSpace(info.resume_command);
  for (const AgentOption& option : ctx.agent_options) {
    if (TrimUnicodeSpace(option.Command) == start) {
      record.LastAgentID = option.ID;
      break;
    }
  }
  // Written even when empty, so the home of an earlier agent of another kind does not stay in the
  // record.
  record.LastAgentHome = AgentHomeForKind(info.kind, ctx);
  return true;
}

}  // namespace kivo::session
