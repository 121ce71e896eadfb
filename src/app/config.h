#pragma once
// The configuration file's record, Config, and the records inside it. Field order is
// the file's key order. The session runtime keeps agent and workspace records of its
// own; the start-up converts these into them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cards/drop_line_rule.h"
#include "httpapi/bot_config.h"
#include "lark/chat_settings.h"
#include "session/custom_shortcut.h"
#include "session/start_preset.h"

namespace kivo::app {

inline constexpr const char* kConfigFileName = "config.local.json";

inline constexpr const char* kAgentKindCodex = "codex";
inline constexpr const char* kAgentKindClaude = "claude";
inline constexpr const char* kAgentKindViruz = "viruz";
inline constexpr const char* kAgentKindViruzCodex = "viruz-codex";
inline constexpr const char* kAgentKindViruzClaude = "viruz-claude";
inline constexpr const char* kAgentKindTraecli = "traecli";
inline constexpr const char* kAgentKindCustom = "custom";

inline constexpr const char* kCustomAgentDefaultName = "自定义 Agent";
inline constexpr const char* kDefaultSessionName = "默认会话";
// The chat defaults are the bot's own: the file's defaults are the same.
inline constexpr const char* kDefaultSessionChatPrefix = lark::kDefaultSessionChatPrefix;
inline constexpr const char* kDefaultIgnoreMessagePrefix = lark::kDefaultIgnoreMessagePrefix;
inline constexpr const char* kDefaultAutoSummaryPrompt = lark::kDefaultAutoSummaryPrompt;
inline constexpr const char* kDefaultPort = "8080";

inline constexpr int64_t kDefaultWaitingTransitionMs = 5000;
inline constexpr int64_t kDefaultAutoRefreshIntervalMs = 5000;
inline constexpr int64_t kDefaultHeadlessSnapshotTimeoutMs = 10000;
inline constexpr int64_t kDefaultNotifyMaxLines = 200;
inline constexpr int64_t kDefaultNotifyFallbackTailLines = 100;

struct AgentConfig {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Command;
  bool operator==(const AgentConfig&) const = default;
};

// An agent that can run on this machine, as the agent detection reports it.
struct AgentOption {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Command;
  bool operator==(const AgentOption&) const = default;
};

using session::LarkCustomShortcut;
using session::SessionStartPreset;

struct WorkspaceOption {
  std::string Label;
  std::string Value;
  bool Default = false;
  bool operator==(const WorkspaceOption&) const = default;
};

// Kind "" is a line rule; "block_head" rules carry an action.
using cards::LarkNotifyDropLineRule;

using httpapi::BotConfig;

// Lists and maps that were never set are nullopt and written as null.
struct Config {
  std::string BotSystemPrompt;  // of the bot this record is the effective view of; never in the file
  std::string DashboardURL;
  std::optional<std::vector<BotConfig>> Bots;
  std::string Port = kDefaultPort;
  bool AutoStartEnabled = true;
  std::string LarkAppID;
  std::string LarkAppSecret;
  std::string LarkNotifyReceiveID;
  bool LarkMentionEnabled = true;
  std::string LarkDefaultSessionName = kDefaultSessionName;
  std::string LarkSessionChatPrefix = kDefaultSessionChatPrefix;
  std::string LarkIgnoreMessagePrefix = kDefaultIgnoreMessagePrefix;
  std::string LarkAutoSummaryPrompt = kDefaultAutoSummaryPrompt;
  int64_t FastWaitingTransitionMs = kDefaultWaitingTransitionMs;
  int64_t ConservativeWaitingTransitionMs = kDefaultWaitingTransitionMs;
  int64_t LarkAutoRefreshIntervalMs = kDefaultAutoRefreshIntervalMs;
  int64_t HeadlessSnapshotTimeoutMs = kDefaultHeadlessSnapshotTimeoutMs;
  int64_t LarkNotifyMaxLines = kDefaultNotifyMaxLines;
  int64_t LarkNotifyFallbackTailLines = kDefaultNotifyFallbackTailLines;
  bool LarkNotifyMergeWrappedLines = true;
  std::vector<LarkNotifyDropLineRule> LarkNotifyDropLineRules;
  std::string SessionPreStartCommand;
  std::optional<std::map<std::string, SessionStartPreset>> SessionStartPresets;
  std::optional<std::map<std::string, SessionStartPreset>> SessionNamePresets;
  std::optional<std::vector<LarkCustomShortcut>> LarkCustomShortcuts;
  bool OnboardingCompleted = false;
  std::vector<AgentConfig> Agents;
  std::string DefaultAgentID;
  std::string AgentName;
  std::string AgentKind;
  std::string AgentCommand;
  std::string DefaultWorkspaceDir;
  std::optional<std::vector<WorkspaceOption>> WorkspaceOptions;
  std::string SettingsPasswordHash;
  bool SettingsPasswordSkipped = false;
  int64_t SettingsAuthVersion = 0;

  bool operator==(const Config&) const = default;
};

// The values above with the twelve default drop-line rules, normalised.
Config DefaultConfig();

}  // namespace kivo::app
