/*
 * Resolves each agent's configuration path and hands it, with the path of the executable, to the
 * editor for that format: a TOML notify line for Codex and TRAE CLI, a JSON settings file for
 * Claude Code and Viruz. The installers share no state and can be called alone or through
 * EnsureAgentCompletionHooks. Whether an editor changed anything is dropped on the way; callers
 * see only failures.
 */
#include "agent/hook_install.h"

#include "agent/agent_skills.h"
#include "agent/codex_toml_editor.h"
#include "agent/stop_hook_editor.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/file_paths.h"

namespace kivo::agent {

namespace {

const char kNoExecutable[] = "cannot resolve Kivo executable";

// The hooks run from the agents' own working directories: the path must be absolute.
std::string AbsoluteExecutable(const std::string& executable) {
  std::string trimmed = TrimUnicodeSpace(executable);
  std::string abs = session::AbsPath(trimmed);
  // Without an absolute form the trimmed path is used as it stands, and the caller is not told.
  return abs.empty() ? trimmed : abs;
}

Error OnlyError(const Result<bool>& r) { return r ? Error() : r.error(); }

}  // namespace

Error EnsureCodexNotify(const std::string& executable) {
  const std::string home = session::DefaultCodexHome();
  if (home.empty()) return Error::New("cannot resolve default Codex home");
  if (TrimUnicodeSpace(executable).empty()) return Error::New(kNoExecutable);
  // The legacy hook is removed only after this edit has succeeded, so a failed edit leaves the old
  // hook where it was.
  if (Error err = OnlyError(EnsureCodexNotifyConfig(session::JoinPath(home, "config.toml"),
                                                    AbsoluteExecutable(executable)))) {
    return err;
  }
  return OnlyError(RemoveLegacyCodexStopHook(session::JoinPath(home, "hooks.json")));
}

Error EnsureClaudeStopHook(const std::string& executable) {
  const std::string dir = session::DefaultClaudeConfigDir();
  if (dir.empty()) return Error::New("cannot resolve default Claude config directory");
  if (TrimUnicodeSpace(executable).empty()) return Error::New(kNoExecutable);
  return OnlyError(EnsureClaudeStopHookConfig(session::JoinPath(dir, "settings.json"), AbsoluteExecutable(executable)));
}

Error EnsureViruzStopHook(const std::string& executable) {
  const std::string home = session::KnownUserHome();
  if (home.empty()) return Error::New("cannot resolve default Viruz config directory");
  if (TrimUnicodeSpace(executable).empty()) return Error::New(kNoExecutable);
  return OnlyError(
      EnsureClaudeStopHookConfig(session::JoinPath(home, ".viruz", "settings.json"), AbsoluteExecutable(executable)));
}

Error EnsureTraeNotify(const std::string& executable) {
  const std::string home = session::DefaultTraeHome();
  const std::string trimmed = TrimUnicodeSpace(executable);
  if (home.empty() || trimmed.empty()) return Error::New("cannot resolve TRAE home or Kivo executable");
  const std::string abs = session::AbsPath(trimmed);
  // Unlike the other installers, this one fails when no absolute path can be made.
  if (abs.empty()) return Error::New("cannot make " + trimmed + " absolute");
  return OnlyError(EnsureCodexNotifyConfig(session::JoinPath(home, "traecli.toml"), abs));
}

Error EnsureAgentCompletionHooks(const std::string& executable) {
  // The elements of a braced list are evaluated from left to right, so all five have run before
  // Join sees a result.
  return Error::Join({
      Error::Wrap("Codex notify", EnsureCodexNotify(executable)),
      Error::Wrap("Claude Stop hook", EnsureClaudeStopHook(executable)),
      Error::Wrap("Viruz Stop hook", EnsureViruzStopHook(executable)),
      Error::Wrap("TRAE notify", EnsureTraeNotify(executable)),
      Error::Wrap("Agent Feishu context skills", EnsureAgentContextSkills()),
  });
}

}  // namespace kivo::agent
