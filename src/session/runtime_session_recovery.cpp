// What a later revival needs to know: the directory the shell works in and the
// agent that runs in it. The agent integration reads typed lines; the runtime
// records what it starts itself.

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/recovery_fields.h"
#include "session/runtime_session.h"
#include "session/shell_words.h"

namespace kivo::session {

void RuntimeSession::RecordShellCommandForRecovery(const std::string& line) {
  auto m = manager();
  if (!m) return;
  auto agents = m->Agents();
  if (!agents) return;
  // The Manager's settings are read before the session lock is taken.
  RecoveryContext ctx = m->RecoveryContextFor(Snapshot());
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    agents->TrackShellLine(session_, line, ctx);
    if (!TrimUnicodeSpace(line).empty()) session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  (void)persist(copy);  // errors ignored: the record in memory stays and the next write carries it
}

bool RuntimeSession::recordAgentLaunchLocked(const std::string& command, const RecoveryContext& ctx) {
  for (const std::string& statement : SplitShellSegments(command)) {
    if (!ApplyAgentLaunchForRecovery(session_, statement, ctx)) continue;
    session_.UpdatedAt = Now();
    return true;
  }
  return false;
}

void RuntimeSession::ConfigureAgentForRecovery(const AgentConfig& agent) {
  AgentConfig a = NormalizeAgentConfig(agent);
  if (a.Command.empty()) return;
  RecordShellCommandForRecovery(a.Command);
  auto m = manager();
  const RecoveryContext ctx = m ? m->RecoveryContextFor(Snapshot()) : RecoveryContext{};
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    // The configured command starts the agent whatever the line tracking
    // made of it: the session is in agent mode from its first line, with the
    // kind, start and resume command of the agent it launched.
    const bool tracked = session_.LastMode == SessionMode::kAgent && !session_.LastAgentKind.empty() &&
                         ParseAgentKind(session_.LastAgentKind) != AgentKind::Custom;
    if (!tracked) (void)recordAgentLaunchLocked(a.Command, ctx);  // false: a custom command, below
    session_.LastAgentID = a.ID;
    if (ParseAgentKind(a.Kind) == AgentKind::Custom) {
      // A custom command that the tracking recognised as a known agent keeps
      // what the tracking recorded.
      bool recognised = session_.LastMode == SessionMode::kAgent && !session_.LastAgentKind.empty() &&
                        ParseAgentKind(session_.LastAgentKind) != AgentKind::Custom;
      if (!recognised) {
        session_.LastMode = SessionMode::kAgent;
        session_.LastAgentKind = AgentKindText(AgentKind::Custom);
        session_.LastAgentStartCommand = a.Command;
        session_.LastAgentResumeCommand = a.Command;
        session_.UpdatedAt = Now();
      }
    }
    copy = copyForStoreLocked();
  }
  (void)persist(copy);  // errors ignored: the record in memory stays and the next write carries it
}

void RuntimeSession::MarkAgentExitActivity() {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    launch_.AgentExited();
    session_.LastMode = SessionMode::kShell;
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  (void)persist(copy);  // errors ignored: the record in memory stays and the next write carries it
}

}  // namespace kivo::session
