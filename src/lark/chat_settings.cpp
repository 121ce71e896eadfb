#include "lark/chat_settings.h"

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::lark {

namespace {

constexpr size_t kSessionChatNameLimit = 40;

std::map<std::string, LarkStartPreset> copyChatPresets(const std::map<std::string, LarkStartPreset>& in) {
  std::map<std::string, LarkStartPreset> out;
  for (const auto& [code, preset] : in) out[code] = LarkStartPreset{preset.Commands};
  return out;
}

}  // namespace

void LarkChatSettings::SetStartPresets(const std::map<std::string, LarkStartPreset>& presets) {
  std::lock_guard lk(mu_);
  startPresets_ = copyChatPresets(presets);
}

void LarkChatSettings::SetNamePresets(const std::map<std::string, LarkStartPreset>& presets) {
  std::lock_guard lk(mu_);
  namePresets_ = copyChatPresets(presets);
}

void LarkChatSettings::SetDeveloperOpenID(const std::string& open_id) {
  std::lock_guard lk(mu_);
  developerOpenID_ = TrimUnicodeSpace(open_id);
}

void LarkChatSettings::SetDefaultStartSessionName(const std::string& name) {
  std::lock_guard lk(mu_);
  defaultStartSessionName_ = TrimUnicodeSpace(name);
}

void LarkChatSettings::SetSessionChatPrefix(const std::string& prefix) {
  std::lock_guard lk(mu_);
  sessionChatPrefix_ = TrimUnicodeSpace(prefix).empty() ? std::string(kDefaultSessionChatPrefix) : prefix;
}

void LarkChatSettings::SetIgnoreMessagePrefix(const std::string& prefix) {
  std::string p = TrimUnicodeSpace(prefix);
  std::lock_guard lk(mu_);
  ignoreMessagePrefix_ = p.empty() ? std::string(kDefaultIgnoreMessagePrefix) : p;
}

void LarkChatSettings::SetAutoSummaryPrompt(const std::string& prompt) {
  std::string p = TrimUnicodeSpace(prompt);
  std::lock_guard lk(mu_);
  autoSummaryPrompt_ = p.empty() ? std::string(kDefaultAutoSummaryPrompt) : p;
}

std::string LarkChatSettings::SessionChatPrefix() const {
  std::lock_guard lk(mu_);
  return sessionChatPrefix_;
}
std::string LarkChatSettings::IgnoreMessagePrefix() const {
  std::lock_guard lk(mu_);
  return ignoreMessagePrefix_;
}
std::string LarkChatSettings::AutoSummaryPrompt() const {
  std::lock_guard lk(mu_);
  return autoSummaryPrompt_;
}
std::string LarkChatSettings::DeveloperOpenID() const {
  std::lock_guard lk(mu_);
  return developerOpenID_;
}
std::string LarkChatSettings::DefaultStartSessionName() const {
  std::lock_guard lk(mu_);
  return defaultStartSessionName_;
}
std::map<std::string, LarkStartPreset> LarkChatSettings::StartPresets() const {
  std::lock_guard lk(mu_);
  return startPresets_;
}
std::map<std::string, LarkStartPreset> LarkChatSettings::NamePresets() const {
  std::lock_guard lk(mu_);
  return namePresets_;
}

std::string LarkChatSettings::LarkSessionChatName(const std::string& name) const {
  std::u32string runes = DecodeUTF8(TrimUnicodeSpace(name));
  if (runes.empty()) runes = U"session";
  if (runes.size() > kSessionChatNameLimit) runes.resize(kSessionChatNameLimit);
  std::string prefix = SessionChatPrefix();
  if (TrimUnicodeSpace(prefix).empty()) prefix = kDefaultSessionChatPrefix;
  return prefix + EncodeUTF8(runes);
}

}  // namespace kivo::lark
