#pragma once
// The configuration keys that the configuration file (app) and the console's
// configuration API (httpapi) write and read alike: the same key, the same JSON
// type, the same record field. Both records name their fields the same way, so
// the forms are written once here as templates over the record.
//
// Keys whose forms differ on purpose are not here and stay with their side:
// "dashboard_url" and "default_agent_id" (the file omits them when empty),
// "lark_app_secret" (the API never shows it and adds "lark_app_secret_set"),
// and the lists and maps, which the file writes as null only when never set
// and the API whenever empty.

#include "common/json.h"

namespace kivo::session {

// The nested records' forms, element by element.

template <typename Agent>
Json AgentJson(const Agent& a) {
  return Json{{"id", a.ID}, {"name", a.Name}, {"kind", a.Kind}, {"command", a.Command}};
}

template <typename Workspace>
Json WorkspaceOptionJson(const Workspace& w) {
  Json j{{"label", w.Label}, {"value", w.Value}};
  if (w.Default) j["default"] = true;
  return j;
}

template <typename Preset>
Json StartPresetJson(const Preset& p) {
  Json commands = Json::array();
  for (const auto& c : p.Commands) commands.push_back(c);
  return Json{{"commands", std::move(commands)}};
}

template <typename Shortcut>
Json ShortcutJson(const Shortcut& s) {
  return Json{{"label", s.Label}, {"command", s.Command}};
}

// Kind, action and groups are left out when empty.
template <typename Rule>
Json DropLineRuleJson(const Rule& r) {
  Json j{{"title", r.Title}, {"pattern", r.Pattern}};
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  if (!r.Action.empty()) j["action"] = r.Action;
  if (!r.Groups.empty()) {
    Json groups = Json::array();
    for (auto n : r.Groups) groups.push_back(n);
    j["groups"] = std::move(groups);
  }
  return j;
}

// The shared scalar keys, in groups as both sides write them in key order;
// visit(key, field) is called with the record's field (text, bool or integer).

// After "dashboard_url", before "lark_app_secret".
template <typename Config, typename Visit>
void VisitAutoStartAndAppIDKeys(Config& c, Visit&& visit) {
  visit("auto_start_enabled", c.AutoStartEnabled);
  visit("lark_app_id", c.LarkAppID);
}

// After "lark_app_secret", before "lark_notify_drop_line_patterns".
template <typename Config, typename Visit>
void VisitLarkNotifyKeys(Config& c, Visit&& visit) {
  visit("lark_notify_receive_id", c.LarkNotifyReceiveID);
  visit("lark_mention_enabled", c.LarkMentionEnabled);
  visit("lark_default_session_name", c.LarkDefaultSessionName);
  visit("lark_session_chat_prefix", c.LarkSessionChatPrefix);
  visit("lark_ignore_message_prefix", c.LarkIgnoreMessagePrefix);
  visit("lark_auto_summary_prompt", c.LarkAutoSummaryPrompt);
  visit("fast_waiting_transition_ms", c.FastWaitingTransitionMs);
  visit("conservative_waiting_transition_ms", c.ConservativeWaitingTransitionMs);
  visit("lark_auto_refresh_interval_ms", c.LarkAutoRefreshIntervalMs);
  visit("headless_snapshot_timeout_ms", c.HeadlessSnapshotTimeoutMs);
  visit("lark_notify_max_lines", c.LarkNotifyMaxLines);
  visit("lark_notify_fallback_tail_lines", c.LarkNotifyFallbackTailLines);
  visit("lark_notify_merge_wrapped_lines", c.LarkNotifyMergeWrappedLines);
}

// After "lark_notify_drop_line_patterns", before "session_start_presets".
template <typename Config, typename Visit>
void VisitPreStartCommandKey(Config& c, Visit&& visit) {
  visit("session_pre_start_command", c.SessionPreStartCommand);
}

// After "lark_custom_shortcuts", before "agents".
template <typename Config, typename Visit>
void VisitOnboardingKey(Config& c, Visit&& visit) {
  visit("onboarding_completed", c.OnboardingCompleted);
}

// After "default_agent_id" (and the API's "available_agents"), before "workspace_options".
template <typename Config, typename Visit>
void VisitAgentLaunchKeys(Config& c, Visit&& visit) {
  visit("agent_name", c.AgentName);
  visit("agent_kind", c.AgentKind);
  visit("agent_command", c.AgentCommand);
  visit("default_workspace_dir", c.DefaultWorkspaceDir);
}

// Every shared scalar key, for readers, where the order does not matter; the
// three keys whose written forms differ are read alike and come last.
template <typename Config, typename Visit>
void VisitSharedConfigKeys(Config& c, Visit&& visit) {
  VisitAutoStartAndAppIDKeys(c, visit);
  VisitLarkNotifyKeys(c, visit);
  VisitPreStartCommandKey(c, visit);
  VisitOnboardingKey(c, visit);
  VisitAgentLaunchKeys(c, visit);
  visit("dashboard_url", c.DashboardURL);
  visit("lark_app_secret", c.LarkAppSecret);
  visit("default_agent_id", c.DefaultAgentID);
}

}  // namespace kivo::session
