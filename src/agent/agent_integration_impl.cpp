/*
 * Forwards each agent operation to a free function, adding only what the caller does not pass.
 * Launch lines get the tools stored at construction, while recovery and notify cleanup get the
 * default Codex home, asked for on each call. No method here changes the object after
 * construction.
 */
#include "agent/agent_integration_impl.h"

#include "agent/codex_recovery.h"
#include "agent/codex_transcript.h"
#include "agent/notify_route.h"
#include "agent/recovery_tracking.h"
#include "agent/workspace_trust.h"
#include "session/agent_homes.h"

namespace kivo::agent {

AgentIntegrationImpl::AgentIntegrationImpl(LaunchTools tools) : tools_(std::move(tools)) {}

Result<session::AgentLaunchLine> AgentIntegrationImpl::LaunchCommand(const session::AgentLaunchRequest& req) {
  return AgentLaunchCommand(req, tools_);
}

void AgentIntegrationImpl::TrackShellLine(session::Session& record, const std::string& line,
                                          const session::RecoveryContext& ctx) {
  TrackRecoveryLine(record, line, ctx);
}

void AgentIntegrationImpl::PrepareWorkspaceTrust(const session::Session& record, const std::string& command,
                                                 const std::string& claudeHome) {
  // Returns nothing, so a caller that must know whether trust was recorded needs
  // TrustClaudeWorkspace, which returns an Error.
  PrepareClaudeWorkspaceTrust(record, command, claudeHome);
}

Result<session::Session> AgentIntegrationImpl::PrepareCodexRecovery(const session::Session& record) {
  // The agent:: prefix is needed because the member of the same name hides the free function.
  return agent::PrepareCodexRecovery(record, session::DefaultCodexHome());
}

Error AgentIntegrationImpl::TrustClaudeWorkspace(const std::string& claudeHome, const std::string& dir) {
  return EnsureClaudeWorkspaceTrust(claudeHome, WorkspaceTrustPaths(dir));
}

void AgentIntegrationImpl::SessionDeleted(const std::string& recoveryBaseDir, const std::string& token) {
  RemoveSessionNotifyFiles(recoveryBaseDir, session::DefaultCodexHome(), token);
}

Error AgentIntegrationImpl::ValidateCodexCompletion(const std::string& threadID, const std::string& turnID,
                                                    TimePoint submittedAt, const session::Session& record) {
  // Without agent:: this would call itself with the same four arguments and never end.
  return agent::ValidateCodexCompletion(threadID, turnID, submittedAt, record);
}

// Passes no tools, so the constructor's default argument applies.
std::shared_ptr<AgentIntegrationImpl> NewAgentIntegration() { return std::make_shared<AgentIntegrationImpl>(); }

}  // namespace kivo::agent
