/*
 * Carries one configuration into a running Manager and, when there is one, its reply bridge. The
 * steps run in a fixed order and stop at the first error, without undoing the setters that already
 * ran. A caller therefore rolls back by applying the previous configuration again, as the settings
 * service does. The steps that can fail come before the bridge is touched, so a failed apply
 * leaves the bridge's connection and credentials alone.
 */
#include "app/settings_service_apply.h"

#include <chrono>

#include "app/config_drop_rules.h"
#include "app/settings_service_cards.h"
#include "app/settings_service_records.h"
#include "common/log.h"
#include "common/timer.h"

namespace kivo::app {
namespace {

std::chrono::milliseconds Millis(int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

void ApplyAgentLarkIdentity(session::Manager& manager, const Config& cfg) {
  if (cfg.Bots) {
    for (const BotConfig& bot : *cfg.Bots) {
      // The empty check matters when no app is configured: a bot without an app id would otherwise
      // equal the empty LarkAppID and lend the runtime its name.
      if (!bot.AppID.empty() && bot.AppID == cfg.LarkAppID) {
        manager.SetLarkAgentIdentity(bot.ID, bot.Name, bot.AppID, bot.AppName);
        return;
      }
    }
  }
  manager.SetLarkAgentIdentity("", "", cfg.LarkAppID, "");
}

void StartReplyBridge(const std::shared_ptr<ReplyBridge>& bridge) {
  // The connection lives until the bridge is stopped; the thread keeps the
  // bridge alive for as long as it runs.
  Go([bridge] {
    if (Error err = bridge->Start(Context::Background())) {
      log::Printf("lark connection stopped: {}", err.message());
    }
  });
}

Error ApplyRuntimeConfig(session::Manager& manager, const std::shared_ptr<ReplyBridge>& bridge,
                         bool credentials_changed, const Config& cfg, const RuntimeApplyDeps& deps) {
  InterfaceLister lister = deps.interfaces ? deps.interfaces : InterfaceLister(SystemNetworkInterfaces);
  // The callback holds its own copies of the configuration and the lister, so it stays valid after
  // the caller's reference is gone.
  Error err = manager.SetDashboardURL(cfg.DashboardURL, [copy = cfg, lister] {
    return DetectedDashboardURL(copy, lister);
  });
  if (err) return err;
  manager.SetWaitingTransitionDelays(Millis(cfg.FastWaitingTransitionMs),
                                     Millis(cfg.ConservativeWaitingTransitionMs));
  ApplyAgentLarkIdentity(manager, cfg);
  manager.SetAutoRefreshInterval(Millis(cfg.LarkAutoRefreshIntervalMs));
  manager.SetHeadlessSnapshotTimeout(Millis(cfg.HeadlessSnapshotTimeoutMs));
  manager.SetPreStartCommand(cfg.SessionPreStartCommand);
  manager.SetDefaultWorkspaceDir(cfg.DefaultWorkspaceDir);
  manager.SetSystemPrompt(cfg.BotSystemPrompt);
  // A configuration without workspace options passes an empty list, which replaces what an earlier
  // apply had set.
  manager.SetAgentConfig(ToSession(AgentConfigByID(cfg.Agents, cfg.DefaultAgentID)),
                         ToSession(cfg.WorkspaceOptions.value_or(std::vector<WorkspaceOption>{})));
  if (deps.detect_agents) manager.SetAvailableAgentOptions(ToSession(deps.detect_agents(cfg.Agents)));

  if (deps.new_notifier) {
    if (auto notifier = deps.new_notifier(cfg)) manager.SetNotifier(std::move(notifier));
  }

  SetLarkNotifyMaxLines(cfg.LarkNotifyMaxLines);
  SetLarkNotifyFallbackTailLines(cfg.LarkNotifyFallbackTailLines);
  SetLarkNotifyMergeWrappedLines(cfg.LarkNotifyMergeWrappedLines);
  // Last step that can fail. The manager and the line limits already hold the new values by now.
  if (Error rules = SetLarkNotifyDropLineRules(NormalizeLarkNotifyDropLineRules(cfg.LarkNotifyDropLineRules))) {
    return rules;
  }

  if (!bridge) return Error();
  if (credentials_changed) {
    // Stopped before the credentials are swapped, so the running connection does not see them
    // change underneath it.
    bridge->Stop();
    bridge->SetAppCredentials(cfg.LarkAppID, cfg.LarkAppSecret);
  }
  using Presets = std::map<std::string, SessionStartPreset>;
  bridge->SetDefaultStartSessionName(cfg.LarkDefaultSessionName);
  bridge->SetSessionChatPrefix(cfg.LarkSessionChatPrefix);
  bridge->SetIgnoreMessagePrefix(cfg.LarkIgnoreMessagePrefix);
  bridge->SetAutoSummaryPrompt(cfg.LarkAutoSummaryPrompt);
  bridge->SetStartPresets(cfg.SessionStartPresets.value_or(Presets{}));
  bridge->SetNamePresets(cfg.SessionNamePresets.value_or(Presets{}));
  bridge->SetDeveloperOpenID(cfg.LarkNotifyReceiveID);
  // Started last, so the new connection begins with the prefixes and presets above already in
  // place. Without usable credentials the bridge simply stays stopped.
  if (credentials_changed && bridge->Available()) StartReplyBridge(bridge);
  return Error();
}

}  // namespace kivo::app
