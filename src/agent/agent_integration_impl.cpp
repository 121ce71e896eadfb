#include "agent/agent_integration_impl.h"

#include "agent/codex_transcript.h"
#include "agent/notify_route.h"
#include "session/agent_homes.h"

namespace kivo::agent {

AgentIntegrationImpl::AgentIntegrationImpl(LaunchTools tools) : tools_(std::move(tools)) {}

Result<session::AgentLaunchLine> AgentIntegrationImpl::LaunchCommand(const session::AgentLaunchRequest& req) {
  return AgentLaunchCommand(req, tools_);
}

void AgentIntegrationImpl::TrackShellLine(session::Session&, const std::string&, const session::RecoveryContext&) {
  // Typed lines are not followed yet: the record keeps what the runtime
  // itself recorded (the configured agent of a new session).
}

void AgentIntegrationImpl::PrepareWorkspaceTrust(const session::Session&, const std::string&) {
  // No trust record is written yet; the agent asks its own trust question.
}

Result<session::Session> AgentIntegrationImpl::PrepareCodexRecovery(const session::Session& record) {
  // No migration yet: the record is revived as stored.
  return record;
}

void AgentIntegrationImpl::SessionDeleted(const std::string& recoveryBaseDir, const std::string& token) {
  RemoveSessionNotifyFiles(recoveryBaseDir, session::DefaultCodexHome(), token);
}

Error AgentIntegrationImpl::ValidateCodexCompletion(const std::string& threadID, const std::string& turnID,
                                                    TimePoint submittedAt, const session::Session& record) {
  return agent::ValidateCodexCompletion(threadID, turnID, submittedAt, record);
}

std::shared_ptr<AgentIntegrationImpl> NewAgentIntegration() { return std::make_shared<AgentIntegrationImpl>(); }

}  // namespace kivo::agent
