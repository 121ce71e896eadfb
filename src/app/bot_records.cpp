/*
 * Checks and builds the values a bot record carries, as free functions that share no state. The
 * checks only report on their input, while BotEffectiveConfig works on a copy, so the global
 * configuration passed in stays as it was.
 */
#include "app/bot_records.h"

#include "app/config_agents.h"
#include "common/crypto.h"
#include "common/utf8.h"

namespace kivo::app {

bool ValidBotID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::string> NewBotID() {
  auto bytes = crypto::RandomBytes(12);
  if (!bytes) return bytes.error();
  static const char* kHex = "0123456789abcdef";
  std::string id = "bot-";
  for (unsigned char c : *bytes) {
    // High half first: 0x3f adds "3f". With the prefix the id has 28 characters, within
    // ValidBotID's limit and alphabet.
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

size_t BotTextLength(std::string_view text) { return DecodeUTF8(text).size(); }

Error ValidateBotSystemPrompt(std::string_view prompt) {
  const std::u32string chars = DecodeUTF8(prompt);
  bool bad = chars.size() > 20000;
  for (char32_t c : chars) {
    if (bad) break;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') bad = true;
    if (c >= 0x7f && c <= 0x9f) bad = true;
  }
  if (bad) return Error::New("SystemPrompt 不能超过 20000 字或包含终端控制字符");
  return Error();
}

// DeleteBot removes the uploads folder joined with this id, so ".." would take the tree above it.
bool SafeSessionDataID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}

Config BotEffectiveConfig(const Config& cfg, const BotConfig& bot) {
  Config out = cfg;
  out.BotSystemPrompt = bot.SystemPrompt;
  out.LarkAppID = bot.AppID;
  out.LarkAppSecret = bot.AppSecret;
  out.LarkNotifyReceiveID = bot.ReceiveID;
  out.DefaultAgentID = bot.DefaultAgentID;
  // Only the directory falls back to the global value; the fields above replace it even when
  // empty.
  if (!bot.DefaultWorkspaceDir.empty()) out.DefaultWorkspaceDir = bot.DefaultWorkspaceDir;
  SyncLegacyDefaultAgent(out);
  return out;
}

}  // namespace kivo::app
