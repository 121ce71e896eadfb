#pragma once
// The agent integration a bot's Manager is built with: launch lines with the
// system prompt and the per-session notify route, recovery tracking of the
// lines a session is given, Claude Code's folder trust, the Codex revival step,
// the Codex transcript check of completion reports, and the clean-up of a
// deleted session's notify files.

#include <memory>

#include "agent/launch_command.h"
#include "session/agent_integration.h"

namespace kivo::agent {

class AgentIntegrationImpl final : public session::AgentIntegration,
                                   public session::CodexCompletionValidator,
                                   public session::ClaudeWorkspaceTrust {
 public:
  explicit AgentIntegrationImpl(LaunchTools tools = DefaultLaunchTools());

  Result<session::AgentLaunchLine> LaunchCommand(const session::AgentLaunchRequest& req) override;
  void TrackShellLine(session::Session& record, const std::string& line,
                      const session::RecoveryContext& ctx) override;
  void PrepareWorkspaceTrust(const session::Session& record, const std::string& command,
                             const std::string& claudeHome) override;
  Result<session::Session> PrepareCodexRecovery(const session::Session& record) override;
  void SessionDeleted(const std::string& recoveryBaseDir, const std::string& token) override;
  session::CodexCompletionValidator* CompletionValidator() override { return this; }
  session::ClaudeWorkspaceTrust* WorkspaceTrust() override { return this; }

  Error TrustClaudeWorkspace(const std::string& claudeHome, const std::string& dir) override;

  Error ValidateCodexCompletion(const std::string& threadID, const std::string& turnID, TimePoint submittedAt,
                                const session::Session& record) override;

 private:
  LaunchTools tools_;
};

std::shared_ptr<AgentIntegrationImpl> NewAgentIntegration();

}  // namespace kivo::agent
