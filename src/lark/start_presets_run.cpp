// Preset commands typed into a new shell session.

#include "lark/reply_bridge.h"

namespace kivo::lark {

Result<bool> LarkReplyBridge::RunSessionNamePreset(const std::string&, const session::Session&) { return false; }
Error LarkReplyBridge::RunDefaultWorkspacePreset(const session::Session&) {
  return Error::New("start presets are not available");
}
Error LarkReplyBridge::RunSessionStartPresets(const std::string&, const session::Session&) {
  return Error::New("start presets are not available");
}

}  // namespace kivo::lark
