// Moving an idle agent session to another whitelisted working directory by
// typing the agent's own directory command into it.

#include <algorithm>
#include <filesystem>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/agent_launch.h"
#include "session/manager.h"
#include "session/session_texts.h"

namespace kivo::session {

namespace {

const char kNotWhitelisted[] = "目录不在配置白名单中";
const char kMissing[] = "目录不存在或不可访问";
const char kTrustFailed[] = "目录信任配置失败: ";
const char kUnsupported[] = "当前自定义 Agent 不支持运行时切换目录";
const char kClaudeInstruction[] = "后续任务切换到工作目录：";

SessionOutcome Refused(Error err) { return SessionOutcome{{}, true, std::move(err)}; }

}  // namespace

SessionOutcome Manager::SwitchWorkspace(const Context&, const std::string& sessionID, const std::string& directory) {
  const std::string dir = TrimUnicodeSpace(directory);
  auto rt = GetRuntime(sessionID);
  if (!rt) return SessionOutcome{};
  const Session rec = rt->Snapshot();
  if (rec.Status == SessionStatus::kRunning) return Refused(Error::New(kWorkspaceBusyAnswer));

  // Exact texts: a subdirectory or the same folder written another way is
  // not what the owner allowed.
  const auto options = WorkspaceOptionsForSession(rec);
  if (std::none_of(options.begin(), options.end(), [&](const WorkspaceOption& o) { return o.Value == dir; })) {
    return Refused(Error::New(kNotWhitelisted));
  }
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return Refused(Error::New(kMissing));

  std::string text = "/cd " + dir;
  if (ParseAgentKind(AgentKindForCommand(rec.LastAgentStartCommand, rec.LastAgentKind)) == AgentKind::Claude) {
    // Claude Code has no directory command: it is told to continue there, and
    // the folder must not stop it with a trust question.
    text = kClaudeInstruction + dir;
    ClaudeWorkspaceTrust* trust = agents_ ? agents_->WorkspaceTrust() : nullptr;
    if (std::string home = SessionClaudeHome(rec); !home.empty() && trust != nullptr) {
      if (Error err = trust->TrustClaudeWorkspace(home, dir)) {
        return Refused(Error::WithCause(kTrustFailed + err.message(), err));
      }
    }
  }
  if (!SessionSupportsWorkspaceSwitch(rec)) return Refused(Error::New(kUnsupported));

  if (Error err = rt->beginControlInput()) return Refused(err);
  // Control input lasts until the next round starts: the agent's answer to the
  // switch is not the reply of any round.
  if (Error submitted = rt->SubmitAndWait({.Text = text, .StartsRound = false})) {
    rt->cancelControlInput();
    return Refused(submitted);
  }

  auto [copy, err] = rt->recordSwitchedDirectory(dir);
  if (err) return Refused(err);
  return SessionOutcome{copy, true, Error()};
}

}  // namespace kivo::session
