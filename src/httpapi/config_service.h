#pragma once
// The settings record of the console, RuntimeConfig, and the service the front
// reads and saves it through. The application's settings service implements
// ConfigService (and, usually, SecurityConfigService as well); the front keeps
// no settings of its own.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "session/agent_config.h"
#include "session/custom_shortcut.h"
#include "session/start_preset.h"

namespace kivo::httpapi {

using session::LarkCustomShortcut;
using session::SessionStartPreset;

// A rule that drops lines or blocks from card texts; Kind "" is a line rule.
struct LarkNotifyDropLineRule {
  std::string Title;
  std::string Pattern;
  std::string Kind;
  std::string Action;
  std::vector<int64_t> Groups;
};

// Copied by value. Lists and maps that hold nothing are written as null and
// read from null as empty.
struct RuntimeConfig {
  std::string DashboardURL;
  std::string DetectedDashboardURL;  // output only
  bool AutoStartEnabled = false;
  std::string LarkAppID;
  // Kept in memory for the services; JSON answers never carry it (see
  // RuntimeConfigToJson), and a save whose secret is empty keeps the stored one.
  std::string LarkAppSecret;
  std::string LarkNotifyReceiveID;
  bool LarkMentionEnabled = false;
  std::string LarkDefaultSessionName;
  std::string LarkSessionChatPrefix;
  std::string LarkIgnoreMessagePrefix;
  std::string LarkAutoSummaryPrompt;
  int64_t FastWaitingTransitionMs = 0;
  int64_t ConservativeWaitingTransitionMs = 0;
  int64_t LarkAutoRefreshIntervalMs = 0;
  int64_t HeadlessSnapshotTimeoutMs = 0;
  int64_t LarkNotifyMaxLines = 0;
  int64_t LarkNotifyFallbackTailLines = 0;
  bool LarkNotifyMergeWrappedLines = false;
  std::vector<LarkNotifyDropLineRule> LarkNotifyDropLineRules;
  std::string SessionPreStartCommand;
  std::map<std::string, SessionStartPreset> SessionStartPresets;
  std::map<std::string, SessionStartPreset> SessionNamePresets;
  std::vector<LarkCustomShortcut> LarkCustomShortcuts;
  bool OnboardingCompleted = false;
  std::vector<session::AgentConfig> Agents;
  std::string DefaultAgentID;
  std::vector<session::AgentOption> AvailableAgents;  // output only
  std::string AgentName;
  std::string AgentKind;
  std::string AgentCommand;
  std::string DefaultWorkspaceDir;
  std::vector<session::WorkspaceOption> WorkspaceOptions;
};

// Keys in the record's order. App secrets are write-only over HTTP: the object
// carries "lark_app_secret": "" and "lark_app_secret_set" telling whether one
// is stored.
Json RuntimeConfigToJson(const RuntimeConfig& cfg);

// Decodes one JSON value into an empty record: unknown keys are ignored, absent
// keys and null stay empty, a value of the wrong type is an error naming its key.
// Drop-line rules may be given as rule objects or as plain pattern texts.
Result<RuntimeConfig> RuntimeConfigFromJson(const Json& j);

class ConfigService {
 public:
  virtual ~ConfigService() = default;

  // The current settings.
  virtual RuntimeConfig GetRuntimeConfig() = 0;
  // Validates, applies and stores cfg; returns the settings as they now stand,
  // or an error whose text is meant for the user.
  virtual Result<RuntimeConfig> UpdateRuntimeConfig(const RuntimeConfig& cfg) = 0;

  // The console's first-use guide was finished (`onboarding_completed`); the
  // security status route reports its negation.
  virtual bool OnboardingCompleted() = 0;
};

}  // namespace kivo::httpapi
