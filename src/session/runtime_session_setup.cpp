// The lines the runtime types into a session's shell on its own. They go
// straight to the terminal: no line editor, no round.

#include <shared_mutex>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "common/lexical_path.h"
#include "common/log.h"
#include "common/shell_quote.h"
#include "session/agent_homes.h"
#include "common/quoted_text.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

const char kResumeNotConfigured[] = "Agent 恢复失败：无法配置会话通知。";

bool EndsInLineBreak(const std::string& s) { return !s.empty() && (s.back() == '\r' || s.back() == '\n'); }

}  // namespace

Error RuntimeSession::writeLine(const std::string& line) {
  if (!terminal_) return ErrClosedPipe();
  return terminal_->Write(EndsInLineBreak(line) ? line : line + "\r").error();
}

void RuntimeSession::runRecoveryEnvironmentSetup() {
  auto m = manager();
  if (!m) return;
  Session rec = Snapshot();
  const std::string base = TrimUnicodeSpace(m->RecoveryBaseDir());
  std::string line = base.empty() ? "" : "unset CODEX_HOME";
  // The session's own variables (KIVO_API_URL, KIVO_SESSION_ID and the token)
  // travel in the shell's launch environment, so the token never shows on the
  // screen, in the stored output or in the shell's history. The line keeps
  // only what must win over the user's start-up files, and names the
  // recovery folder through the token's variable.
  if (std::string claudeHome = m->SessionClaudeHome(rec); !claudeHome.empty()) {
    if (auto err = EnsureClaudeSessionHome(claudeHome)) {
      log::Printf("recovery claude home setup failed session={}: {}", id_, err.message());
    }
    if (!line.empty()) line += "; ";
    line += "export CLAUDE_CONFIG_DIR=" + ShellQuote(PathClean(base)) + "/\"$KIVO_SESSION_TOKEN\"/claude_home";
  }
  if (line.empty()) return;
  if (auto err = writeLine(line)) {
    log::Printf("recovery environment setup failed session={}: {}", id_, err.message());
  }
}

void RuntimeSession::runPreStartCommand() {
  auto m = manager();
  if (!m) return;
  const std::string cmd = TrimUnicodeSpace(m->PreStartCommand());
  if (cmd.empty()) return;
  RecordShellCommandForRecovery(cmd);
  if (auto err = writeLine(cmd)) {
    log::Printf("pre-start command failed session={}: {}", id_, err.message());
  }
}

void RuntimeSession::prepareAgentWorkspaceTrust(const std::string& command) {
  auto m = manager();
  if (!m) return;
  auto agents = m->Agents();
  if (!agents) return;
  Session rec = Snapshot();
  const std::string home = m->SessionClaudeHome(rec);
  agents->PrepareWorkspaceTrust(rec, command, home);
}

Result<std::string> RuntimeSession::agentLaunchCommand(const std::string& command) {
  auto m = manager();
  auto agents = m ? m->Agents() : nullptr;
  if (!agents) return command;
  AgentLaunchRequest req;
  req.session = Snapshot();
  req.command = command;
  req.system_prompt = m->SystemPrompt();
  req.recovery_dir = m->SessionRecoveryDir(req.session);
  req.hook_url = m->AgentTurnHookURL();
  auto launch = agents->LaunchCommand(req);
  if (!launch) return launch.error();
  {
    MutexLock lk(mu_);
    launch_.LaunchLeftPrompt(launch->pending_system_prompt);
  }
  return launch->line;
}

void RuntimeSession::runRecoveryCommand() {
  Session rec = Snapshot();
  std::string cwd = TrimUnicodeSpace(rec.LastCWD);
  if (!cwd.empty()) {
    if (auto err = writeLine("cd " + ShellQuote(cwd))) {
      log::Printf("recovery cwd restore failed session={} cwd={}: {}", id_, QuoteText(cwd), err.message());
    }
  }
  std::string resume = TrimUnicodeSpace(rec.LastAgentResumeCommand);
  if (rec.LastMode != SessionMode::kAgent || resume.empty()) return;
  prepareAgentWorkspaceTrust(resume);
  auto line = agentLaunchCommand(resume);
  if (!line) {
    // Nothing more is typed: the shell stays in its last directory, and the
    // start-up card tells the chat that the agent did not come back.
    log::Printf("agent resume command not built session={} agent={}: {}", id_, TrimUnicodeSpace(rec.LastAgentKind),
                line.error().message());
    failStartupBeforeCard(kResumeNotConfigured);
    return;
  }
  std::string typed = *line;
  if (ParseAgentKind(TrimUnicodeSpace(rec.LastAgentKind)) == AgentKind::Codex && CodexHomeIsLegacy(rec.LastAgentHome)) {
    typed = "CODEX_HOME=" + ShellQuote(rec.LastAgentHome) + " " + typed;
  }
  if (auto err = writeLine(typed)) {
    log::Printf("agent resume command failed session={} agent={}: {}", id_, TrimUnicodeSpace(rec.LastAgentKind),
                err.message());
  }
}

}  // namespace kivo::session
