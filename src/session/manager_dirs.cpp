/*
 * Works out the directories a session uses: workspace, working directory, recovery folder and
 * agent home. A configured default workspace wins over one built from KIVO_WORKSPACE_DIR or the
 * user's home. Settings guarded by mu_ are copied under a shared lock and used after its release.
 * A per-session agent home lies inside the recovery folder, so without that folder there is none.
 */
#include <cstdlib>
#include <shared_mutex>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "common/shell_quote.h"
#include "session/agent_homes.h"
#include "session/file_paths.h"
#include "session/manager.h"
#include "session/launcher.h"
#include "session/shell_words.h"

namespace kivo::session {

namespace {

const char kWorkspaceRootName[] = "Kivo_Workspace";
const char kDefaultDirName[] = "default_dir";

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? TrimUnicodeSpace(v) : "";
}

std::string KivoWorkspaceRootDir() {
  std::string dir = EnvTrimmed("KIVO_WORKSPACE_DIR");
  if (!dir.empty()) {
    // A relative value is made absolute; when that yields nothing, it is used as written.
    std::string abs = AbsPath(dir);
    return abs.empty() ? dir : abs;
  }
  std::string home = KnownUserHome();
  if (home.empty()) return kWorkspaceRootName;
  return JoinPath(home, kWorkspaceRootName);
}

std::string BuiltInDefaultWorkspaceDir() { return JoinPath(KivoWorkspaceRootDir(), kDefaultDirName); }

std::string BuiltInDefaultWorkspaceShellPath() {
  if (EnvTrimmed("KIVO_WORKSPACE_DIR").empty()) {
    // ${HOME} stays outside the quoting so that the shell reading the text expands it; only the
    // part after the slash is quoted.
    return std::string("${HOME}/") + ShellQuote(std::string(kWorkspaceRootName) + "/" + kDefaultDirName);
  }
  return ShellQuote(BuiltInDefaultWorkspaceDir());
}

}  // namespace

std::string Manager::DefaultSessionWorkspaceDir() const {
  std::string dir;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    dir = TrimUnicodeSpace(defaultWorkspaceDir_);
  }
  return dir.empty() ? BuiltInDefaultWorkspaceDir() : dir;
}

std::string Manager::DefaultSessionWorkspaceShellPath() const {
  std::string dir;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    dir = TrimUnicodeSpace(defaultWorkspaceDir_);
  }
  return dir.empty() ? BuiltInDefaultWorkspaceShellPath() : ShellQuote(dir);
}

std::string Manager::DefaultWorkingDir() const {
  if (std::string dir = TrimUnicodeSpace(launcher_->WorkingDir()); !dir.empty()) return dir;
  if (std::string dir = EnvTrimmed("TERMINAL_WORKING_DIR"); !dir.empty()) return dir;
  if (std::string home = KnownUserHome(); !home.empty()) return home;
  return ".";
}

std::vector<WorkspaceOption> Manager::WorkspaceOptionsForSession(const Session&) const {
  // Fetched before the lock below, because this call locks mu_ itself.
  std::string def = DefaultSessionWorkspaceDir();
  std::vector<WorkspaceOption> out{WorkspaceOption{"默认目录", def, true}};
  std::vector<WorkspaceOption> configured;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    configured = workspaceOptions_;
  }
  for (auto& o : configured) {
    // The default already heads the list. The match is exact, so another spelling of the same
    // directory stays as its own entry.
    if (o.Value == def) continue;
    o.Default = false;
    out.push_back(std::move(o));
  }
  return out;
}

std::string Manager::SessionRecoveryDir(const Session& s) const {
  std::string key = TrimUnicodeSpace(s.RecoveryKey);
  // A blank base or key means no recovery folder, reported as an empty string.
  if (TrimUnicodeSpace(recoveryBaseDir_).empty() || key.empty()) return "";
  return JoinPath(recoveryBaseDir_, key);
}

std::string Manager::SessionClaudeHome(const Session& s) const {
  std::string dir = SessionRecoveryDir(s);
  return dir.empty() ? "" : JoinPath(dir, "claude_home");
}

// Only the Claude home depends on the session; Codex and Traecli get their default homes, and any
// other kind gives an empty string.
std::string Manager::SessionAgentHome(const std::string& kind, const Session& s) const {
  switch (ParseAgentKind(TrimUnicodeSpace(kind))) {
    case AgentKind::Claude: return SessionClaudeHome(s);
    case AgentKind::Codex: return DefaultCodexHome();
    case AgentKind::Traecli: return DefaultTraeHome();
    default: return "";
  }
}

}  // namespace kivo::session
