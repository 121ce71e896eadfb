// A chat's start command: its keyword, the session name and the preset codes.

#include "lark/reply_bridge.h"

namespace kivo::lark {

LarkStartCommand LarkReplyBridge::ParseLarkStartCommand(const std::string&) const { return {}; }
std::pair<std::string, std::string> LarkReplyBridge::SplitSessionNameAndPresetCodes(const std::string& text) const {
  return {text, ""};
}
bool LarkReplyBridge::HasNamePreset(const std::string&) const { return false; }
bool LarkReplyBridge::IsStartPresetCodeExpression(const std::string&) const { return false; }

}  // namespace kivo::lark
