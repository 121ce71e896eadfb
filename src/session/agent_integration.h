#pragma once
// What the runtime asks of the agent integration: the launch line of an agent
// (system prompt, turn-ended notification settings), the tracking of typed
// lines for recovery, workspace trust, and the preparation of a Codex record
// before its revival. The agent subsystem implements it; a Manager without one
// types an agent's configured command as it is and keeps no further track.

#include <string>
#include <vector>

#include "common/timefmt.h"

#include "common/error.h"
#include "session/agent_config.h"
#include "session/session.h"

namespace kivo::session {

struct AgentLaunchRequest {
  Session session;            // a copy of the record as it is now
  std::string command;        // the configured command or the resume command, trimmed
  std::string system_prompt;  // the Manager's prompt, trimmed; empty for none
  std::string recovery_dir;   // the session's recovery directory; empty for none
  std::string hook_url;       // the Manager's agent-turn hook address; empty for none
};

struct AgentLaunchLine {
  std::string line;  // typed into the shell, followed by a carriage return
  // For agents that cannot take a system prompt on their command line: the
  // prompt to put in front of the first submitted input.
  std::string pending_system_prompt;
};

// What recovery tracking needs of the Manager, read before the session lock is
// taken (the Manager lock is never taken while a session lock is held).
struct RecoveryContext {
  std::string default_working_dir;
  std::vector<AgentOption> agent_options;
  std::string claude_home;  // the session's own Claude home; empty without a recovery directory
  std::string codex_home;   // the default Codex home
  std::string trae_home;    // the default TRAE CLI home
};

class CodexCompletionValidator;
class ClaudeWorkspaceTrust;

class AgentIntegration {
 public:
  virtual ~AgentIntegration() = default;

  virtual Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest& req) = 0;

  // Applies a submitted input (one or more lines: typed with Enter, submitted
  // as a whole text, or typed on the session's behalf such as a pre-start
  // command, a "cd" or an agent command) to the record's recovery fields.
  // Runs with the session lock held: it changes only the record and never
  // blocks.
  virtual void TrackShellLine(Session& record, const std::string& line,
                              const RecoveryContext& ctx) = 0;

  // Marks the record's working directory trusted, in the session's Claude
  // home claudeHome (empty: none), when the command starts Claude Code. May
  // run a program for up to a few seconds: called without any lock. Failures
  // are the integration's to log.
  virtual void PrepareWorkspaceTrust(const Session& record, const std::string& command,
                                     const std::string& claudeHome) = 0;

  // Adjusts a stored Codex session before revival (inline mode, a conversation
  // kept in an older private home). On error the caller keeps its record.
  virtual Result<Session> PrepareCodexRecovery(const Session& record) = 0;

  // A session was deleted: files of the integration's own that hold or are
  // named by its token (checked to have the token's form) go with it.
  virtual void SessionDeleted(const std::string& /*recoveryBaseDir*/, const std::string& /*token*/) {}

  // The integration's Codex transcript check, living as long as the
  // integration; null for one that cannot read the transcripts.
  virtual CodexCompletionValidator* CompletionValidator() { return nullptr; }
  // The integration's keeping of Claude Code's folder trust, living as long
  // as the integration; null for one that keeps none.
  virtual ClaudeWorkspaceTrust* WorkspaceTrust() { return nullptr; }
};

// Offered by an agent integration that can read the Codex transcripts
// (AgentIntegration::CompletionValidator). Without it a Codex report that
// names a turn cannot be confirmed and is not accepted.
class CodexCompletionValidator {
 public:
  virtual ~CodexCompletionValidator() = default;
  // Whether the transcript of threadID records turnID as its last turn,
  // started not before submittedAt; runs without any lock (file access).
  virtual Error ValidateCodexCompletion(const std::string& threadID, const std::string& turnID,
                                        TimePoint submittedAt, const Session& record) = 0;
};

// Offered by an agent integration that keeps Claude Code's folder trust
// (AgentIntegration::WorkspaceTrust): the runtime asks for it when a Claude
// session moves to another directory, so that the folder does not stop the
// agent with a trust question.
class ClaudeWorkspaceTrust {
 public:
  virtual ~ClaudeWorkspaceTrust() = default;
  // Marks dir (and the paths it resolves to) as a trusted project in the
  // Claude home claudeHome.
  virtual Error TrustClaudeWorkspace(const std::string& claudeHome, const std::string& dir) = 0;
};

}  // namespace kivo::session
