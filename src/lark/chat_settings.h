#pragma once
// The bot's chat settings as the application last applied them: who its
// developer is, how its session chats are named, which messages it ignores,
// the auto-summary prompt and the start and name presets. Each setter
// replaces its value; every getter returns a copy, so a reader never holds
// the lock while it works with one.

#include <map>
#include <mutex>
#include <string>

#include "lark/platform_types.h"

namespace kivo::lark {

inline constexpr const char* kDefaultSessionChatPrefix = "Kivo · ";
inline constexpr const char* kDefaultIgnoreMessagePrefix = "/i";
inline constexpr const char* kDefaultAutoSummaryPrompt =
    "请用对用户阅读友好的方式，总结上一轮输出内容。要求精简但不要遗漏主要结论、已完成事项、"
    "关键文件或下一步动作。不要复述无关日志。";

class LarkChatSettings {
 public:
  void SetStartPresets(const std::map<std::string, LarkStartPreset>& presets);
  void SetNamePresets(const std::map<std::string, LarkStartPreset>& presets);
  void SetDeveloperOpenID(const std::string& open_id);
  void SetDefaultStartSessionName(const std::string& name);
  // The prefix keeps its separating blank; only a blank one restores the default.
  void SetSessionChatPrefix(const std::string& prefix);
  void SetIgnoreMessagePrefix(const std::string& prefix);
  void SetAutoSummaryPrompt(const std::string& prompt);

  std::string SessionChatPrefix() const;
  std::string IgnoreMessagePrefix() const;
  std::string AutoSummaryPrompt() const;
  std::string DeveloperOpenID() const;
  std::string DefaultStartSessionName() const;
  std::map<std::string, LarkStartPreset> StartPresets() const;
  std::map<std::string, LarkStartPreset> NamePresets() const;

  // The chat name of a session: the prefix and at most 40 characters of its name.
  std::string LarkSessionChatName(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::string developerOpenID_;
  std::string defaultStartSessionName_;
  std::string sessionChatPrefix_ = kDefaultSessionChatPrefix;
  std::string ignoreMessagePrefix_ = kDefaultIgnoreMessagePrefix;
  std::string autoSummaryPrompt_ = kDefaultAutoSummaryPrompt;
  std::map<std::string, LarkStartPreset> startPresets_, namePresets_;
};

}  // namespace kivo::lark
