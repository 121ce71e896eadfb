// The settings view the console reads: the record as stored, with the agent
// list migrated on a copy and what this machine offers filled in.

#include "app/config_agents.h"
#include "app/config_drop_rules.h"
#include "app/dashboard.h"
#include "app/settings_service.h"
#include "app/settings_service_records.h"

namespace kivo::app {

// Works from two sources: agent fields come from a migrated copy, the others from cfg itself. cfg
// is never changed, so reading the settings does not turn a legacy record into a migrated one. It
// takes no lock; the service calls it with the settings lock held.
httpapi::RuntimeConfig RuntimeConfigFromConfig(const Config& cfg, const RuntimeApplyDeps& deps) {
  Config migrated = cfg;
  MigrateAgentDefinitions(migrated);
  // Same fallback as in ApplyRuntimeConfig, so the console shows the address the runtime would
  // detect.
  const InterfaceLister lister = deps.interfaces ? deps.interfaces : InterfaceLister(SystemNetworkInterfaces);

  httpapi::RuntimeConfig v;
  v.DashboardURL = cfg.DashboardURL;
  v.DetectedDashboardURL = DetectedDashboardURL(cfg, lister);
  v.AutoStartEnabled = cfg.AutoStartEnabled;
  v.LarkAppID = cfg.LarkAppID;
  v.LarkAppSecret = cfg.LarkAppSecret;
  v.LarkNotifyReceiveID = cfg.LarkNotifyReceiveID;
  v.LarkMentionEnabled = cfg.LarkMentionEnabled;
  v.LarkDefaultSessionName = cfg.LarkDefaultSessionName;
  v.LarkSessionChatPrefix = cfg.LarkSessionChatPrefix;
  v.LarkIgnoreMessagePrefix = cfg.LarkIgnoreMessagePrefix;
  v.LarkAutoSummaryPrompt = cfg.LarkAutoSummaryPrompt;
  v.FastWaitingTransitionMs = cfg.FastWaitingTransitionMs;
  v.ConservativeWaitingTransitionMs = cfg.ConservativeWaitingTransitionMs;
  v.LarkAutoRefreshIntervalMs = cfg.LarkAutoRefreshIntervalMs;
  v.HeadlessSnapshotTimeoutMs = cfg.HeadlessSnapshotTimeoutMs;
  v.LarkNotifyMaxLines = cfg.LarkNotifyMaxLines;
  v.LarkNotifyFallbackTailLines = cfg.LarkNotifyFallbackTailLines;
  v.LarkNotifyMergeWrappedLines = cfg.LarkNotifyMergeWrappedLines;
  // Normalized just as the apply does it, so the console shows the rules in the form that takes
  // effect.
  v.LarkNotifyDropLineRules = ToFront(NormalizeLarkNotifyDropLineRules(cfg.LarkNotifyDropLineRules));
  v.SessionPreStartCommand = cfg.SessionPreStartCommand;
  // An absent optional leaves the view's field at its default instead of being dereferenced.
  if (cfg.SessionStartPresets) v.SessionStartPresets = *cfg.SessionStartPresets;
  if (cfg.SessionNamePresets) v.SessionNamePresets = *cfg.SessionNamePresets;
  if (cfg.LarkCustomShortcuts) v.LarkCustomShortcuts = *cfg.LarkCustomShortcuts;
  v.OnboardingCompleted = cfg.OnboardingCompleted;
  v.Agents = ToSession(migrated.Agents);
  v.DefaultAgentID = migrated.DefaultAgentID;
  // Detection gets the migrated list, so agents that exist only as legacy keys are considered too.
  // Without a detector the list keeps its default.
  if (deps.detect_agents) v.AvailableAgents = ToSession(deps.detect_agents(migrated.Agents));
  // Taken from the migrated copy as well, to stay in step with Agents and DefaultAgentID above.
  v.AgentName = migrated.AgentName;
  v.AgentKind = migrated.AgentKind;
  v.AgentCommand = migrated.AgentCommand;
  v.DefaultWorkspaceDir = cfg.DefaultWorkspaceDir;
  if (cfg.WorkspaceOptions) v.WorkspaceOptions = ToSession(*cfg.WorkspaceOptions);
  return v;
}

}  // namespace kivo::app
