// Preset commands typed into a new shell session: the preset of its name, the
// default workspace, and the presets of a code list. While they are typed the
// session's waiting cards are held back; once typing ended well they resume
// with a check 2 s after the shell's last output.

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "lark/reply_bridge.h"
#include "lark/start_presets.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

Error runtimeNotFound() { return Error::New("runtime not found"); }

}  // namespace

LarkNamePresetRun LarkReplyBridge::RunSessionNamePreset(const std::string& codes, const session::Session& s) {
  auto rt = manager_ ? manager_->GetRuntime(s.ID) : nullptr;
  if (!rt) return {false, runtimeNotFound()};
  const std::map<std::string, LarkStartPreset> presets = settings_.NamePresets();
  auto it = presets.find(s.Name);
  if (it == presets.end()) return {};
  rt->SuppressStartupNotifications();
  // A failed write leaves the cards held back: the shell is not where the
  // preset meant to leave it.
  Error err = RunSessionPresetCommands(rt, it->second.Commands, SessionStartPresetVars(codes, s));
  if (!err) rt->FinishStartupNotifications();
  return {true, err};
}

Error LarkReplyBridge::RunDefaultWorkspacePreset(const session::Session& s) {
  auto rt = manager_ ? manager_->GetRuntime(s.ID) : nullptr;
  if (!rt) return runtimeNotFound();
  const std::string dir = manager_->DefaultSessionWorkspaceShellPath();
  rt->SuppressStartupNotifications();
  Error err = RunSessionPresetCommands(rt, {"mkdir -p " + dir, "cd " + dir}, SessionStartPresetVars("", s));
  if (!err) rt->FinishStartupNotifications();
  return err;
}

Error LarkReplyBridge::RunSessionStartPresets(const std::string& codes, const session::Session& s) {
  auto rt = manager_ ? manager_->GetRuntime(s.ID) : nullptr;
  if (!rt) return runtimeNotFound();
  if (TrimUnicodeSpace(codes).empty()) return Error();
  const std::map<std::string, LarkStartPreset> presets = settings_.StartPresets();
  const PresetVars vars = SessionStartPresetVars(codes, s);
  const std::vector<std::string> list = SplitPresetCodes(codes);
  if (list.empty()) return Error();
  rt->SuppressStartupNotifications();
  for (const std::string& code : list) {
    if (code == kWorkspaceOnlyPresetCode) {
      log::Printf("lark start preset skipped workspace-only code session={} code={}", s.ID, QuoteText(code));
      continue;
    }
    auto it = presets.find(code);
    if (it == presets.end()) {
      log::Printf("lark start preset not configured session={} code={}", s.ID, QuoteText(code));
      continue;
    }
    if (Error err = RunSessionPresetCommands(rt, it->second.Commands, vars)) return err;
  }
  rt->FinishStartupNotifications();
  return Error();
}

}  // namespace kivo::lark
