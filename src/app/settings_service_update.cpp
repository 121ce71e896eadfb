// A settings save from the console: checked first, then applied to the main
// runtime, written to the file and only then made the record in memory.

#include "app/config_agents.h"
#include "app/config_workspace_dir.h"
#include "app/settings_service.h"
#include "app/settings_service_records.h"
#include "common/agent_kind.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

// The save's own fallback when neither the form nor the stored record holds a
// timeout of at least 1 ms; a value of its own, equal today to the file's default.
constexpr int64_t kFallbackHeadlessSnapshotTimeoutMs = 10000;

struct AgentChoice {
  std::vector<AgentConfig> agents;
  std::string default_id;
};

// The agent list of the request; built from the three legacy keys when the
// request carries none.
AgentChoice RequestedAgents(const httpapi::RuntimeConfig& req) {
  AgentChoice out{FromSession(req.Agents), req.DefaultAgentID};
  if (!out.agents.empty()) return out;
  if (ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(req.AgentKind))) == AgentKind::Custom) {
    out.agents = BuiltinAgents();
    out.agents.push_back({kAgentKindCustom, req.AgentName, kAgentKindCustom, req.AgentCommand});
    out.default_id = kAgentKindCustom;
    return out;
  }
  Config legacy;
  legacy.AgentName = req.AgentName;
  legacy.AgentKind = req.AgentKind;
  legacy.AgentCommand = req.AgentCommand;
  legacy.DefaultAgentID = req.DefaultAgentID;
  MigrateAgentDefinitions(legacy);
  return {legacy.Agents, legacy.DefaultAgentID};
}

}  // namespace

Result<httpapi::RuntimeConfig> AppConfigService::UpdateRuntimeConfig(const httpapi::RuntimeConfig& request) {
  std::lock_guard lk(mu_);
  const Config& cur = cfg_;
  httpapi::RuntimeConfig req = request;

  if (req.HeadlessSnapshotTimeoutMs < 1) {
    req.HeadlessSnapshotTimeoutMs = cur.HeadlessSnapshotTimeoutMs >= 1 ? cur.HeadlessSnapshotTimeoutMs
                                                                        : kFallbackHeadlessSnapshotTimeoutMs;
  }
  if (req.FastWaitingTransitionMs < 1 || req.ConservativeWaitingTransitionMs < 1 ||
      req.LarkAutoRefreshIntervalMs < 1 || req.HeadlessSnapshotTimeoutMs < 1 ||
      req.LarkNotifyMaxLines < 1 || req.LarkNotifyFallbackTailLines < 1) {
    return Error::New("numeric settings must be greater than zero");
  }

  AgentChoice choice = RequestedAgents(req);
  std::vector<AgentConfig> agents;
  if (choice.agents == cur.Agents) {
    // The list as it was sent back: stored agents are not judged again.
    agents = choice.agents;
  } else {
    auto cleaned = ValidateAgentList(choice.agents);
    if (!cleaned) return cleaned.error();
    agents = std::move(*cleaned);
  }
  std::string default_id = choice.default_id;
  if (cur.Bots && !cur.Bots->empty()) default_id = cur.Bots->front().DefaultAgentID;
  const AgentConfig default_agent = AgentConfigByID(agents, default_id);

  auto workspaces = ValidateWorkspaceOptions(FromSession(req.WorkspaceOptions));
  if (!workspaces) return workspaces.error();
  auto workspace_dir = ValidateDefaultWorkspaceDir(req.DefaultWorkspaceDir);
  if (!workspace_dir) return workspace_dir.error();

  Config next = cur;
  next.LarkAppID = req.LarkAppID;
  // Secrets never travel to the console, so an empty one means "unchanged" for
  // the same app; another app is never paired with the old app's secret.
  const bool keep_secret = req.LarkAppSecret.empty() && req.LarkAppID == cur.LarkAppID;
  next.LarkAppSecret = keep_secret ? cur.LarkAppSecret : req.LarkAppSecret;
  next.LarkNotifyReceiveID = req.LarkNotifyReceiveID;
  next.LarkMentionEnabled = req.LarkMentionEnabled;
  next.LarkDefaultSessionName = req.LarkDefaultSessionName;
  // Kept as written, blanks and all: the prefix runs into the session's name.
  next.LarkSessionChatPrefix =
      TrimUnicodeSpace(req.LarkSessionChatPrefix).empty() ? kDefaultSessionChatPrefix : req.LarkSessionChatPrefix;
  next.LarkIgnoreMessagePrefix = TrimUnicodeSpace(req.LarkIgnoreMessagePrefix);
  next.LarkAutoSummaryPrompt = TrimUnicodeSpace(req.LarkAutoSummaryPrompt);
  if (next.LarkAutoSummaryPrompt.empty()) next.LarkAutoSummaryPrompt = kDefaultAutoSummaryPrompt;
  next.FastWaitingTransitionMs = req.FastWaitingTransitionMs;
  next.ConservativeWaitingTransitionMs = req.ConservativeWaitingTransitionMs;
  next.LarkAutoRefreshIntervalMs = req.LarkAutoRefreshIntervalMs;
  next.HeadlessSnapshotTimeoutMs = req.HeadlessSnapshotTimeoutMs;
  next.LarkNotifyMaxLines = req.LarkNotifyMaxLines;
  next.LarkNotifyFallbackTailLines = req.LarkNotifyFallbackTailLines;
  next.LarkNotifyMergeWrappedLines = req.LarkNotifyMergeWrappedLines;
  next.LarkNotifyDropLineRules = FromFront(req.LarkNotifyDropLineRules);
  next.SessionPreStartCommand = req.SessionPreStartCommand;
  next.SessionStartPresets = req.SessionStartPresets;
  next.SessionNamePresets = req.SessionNamePresets;
  next.LarkCustomShortcuts = req.LarkCustomShortcuts;
  next.OnboardingCompleted = req.OnboardingCompleted;
  next.Agents = agents;
  next.DefaultAgentID = default_agent.ID;
  next.AgentName = default_agent.Name;
  next.AgentKind = default_agent.Kind;
  next.AgentCommand = default_agent.Command;
  next.DefaultWorkspaceDir = *workspace_dir;
  next.WorkspaceOptions = std::move(*workspaces);
  next.AutoStartEnabled = req.AutoStartEnabled;
  next.DashboardURL = TrimTrailingSlashes(TrimUnicodeSpace(req.DashboardURL));

  if (cur.Bots) {
    // With a bot list the default bot's credentials change through the bot service only.
    next.LarkAppID = cur.LarkAppID;
    next.LarkAppSecret = cur.LarkAppSecret;
    next.LarkNotifyReceiveID = cur.LarkNotifyReceiveID;
  }

  if (next.Bots) {
    for (const BotConfig& bot : *next.Bots) {
      if (AgentConfigByID(agents, bot.DefaultAgentID).ID.empty()) {
        return Error::New("不能删除机器人「" + bot.Name + "」正在使用的 Agent，请先到该机器人的设置中切换默认 Agent");
      }
      auto usable = ValidateDefaultAgent(agents, bot.DefaultAgentID, deps_.detect_agents);
      if (!usable) {
        return Error::WithCause("机器人「" + bot.Name + "」的 Agent 不可用，请到该机器人的设置中切换：" +
                                    usable.error().message(),
                                usable.error());
      }
    }
  }

  const bool credentials_changed = next.LarkAppID != cur.LarkAppID || next.LarkAppSecret != cur.LarkAppSecret;

  const bool switch_auto_start = next.AutoStartEnabled != cur.AutoStartEnabled && auto_start_;
  if (switch_auto_start) {
    if (Error err = auto_start_(next.AutoStartEnabled)) return err;
  }
  auto undo_auto_start = [&] {
    // The update already failed; this is a best try at putting it back.
    if (switch_auto_start) (void)auto_start_(cur.AutoStartEnabled);
  };

  if (manager_) {
    if (Error err = ApplyRuntimeConfig(*manager_, bridge_, credentials_changed, next, deps_)) {
      undo_auto_start();
      // The apply stops before the bridge's step, so the bridge kept its credentials.
      RestoreRuntimeLocked(false);
      return err;
    }
  }
  if (Error err = save_(path_, next, overrides_)) {
    undo_auto_start();
    RestoreRuntimeLocked(credentials_changed);
    return err;
  }
  SetRecordLocked(next);

  if (bots_) {
    if (Error err = bots_->ApplyGlobal(cfg_)) return err;
  }
  return RuntimeConfigFromConfig(cfg_, deps_);
}

}  // namespace kivo::app
