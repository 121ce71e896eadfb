// The first-use dialog.

import { state } from "./state.js";
import { $, errorMessage, setStatus } from "./page.js";
import { api, jsonBody } from "./api.js";
import { configuredAgents, newCustomAgentId, normaliseConfigAgents, renderAgentSelect } from "./agents.js";
import { renderConfig } from "./settings-form.js";

const DEFAULT_SESSION_NAME = "默认会话";

export function maybeShowOnboarding() {
  var cfg = state.config;
  if (!cfg || cfg.onboarding_completed) return false;
  if ($("config-dialog").open) return false;
  var dialog = $("onboarding-dialog");
  $("onboarding-default-session-name").value = cfg.lark_default_session_name || DEFAULT_SESSION_NAME;
  renderAgentSelect($("onboarding-agent-preset"), cfg.default_agent_id, cfg);
  $("onboarding-agent-custom-name").value = "";
  $("onboarding-agent-custom-command").value = "";
  setStatus($("onboarding-agent-status"), "", "");
  if (!dialog.open) dialog.showModal();
  return true;
}

export function addOnboardingAgent() {
  var status = $("onboarding-agent-status");
  var name = $("onboarding-agent-custom-name").value.trim();
  var command = $("onboarding-agent-custom-command").value.trim();
  if (!name || !command) {
    setStatus(status, "请填写自定义 Agent 名称和启动命令。", "error");
    return false;
  }
  var cfg = state.config || (state.config = {});
  var agents = normaliseConfigAgents();
  var agent = { id: newCustomAgentId(), name: name, kind: "custom", command: command };
  agents.push(agent);
  if (!Array.isArray(cfg.available_agents)) cfg.available_agents = [];
  cfg.available_agents.push({ id: agent.id, label: name, kind: "custom", command: command });
  cfg.default_agent_id = agent.id;
  renderAgentSelect($("onboarding-agent-preset"), agent.id, cfg);
  $("onboarding-agent-custom-name").value = "";
  $("onboarding-agent-custom-command").value = "";
  setStatus(status, "已添加：" + name, "ok");
  return true;
}

export function completeOnboarding() {
  var status = $("onboarding-agent-status");
  var cfg = state.config || {};
  var chosenId = $("onboarding-agent-preset").value;
  var agent = configuredAgents(cfg).find(function (a) {
    return a.id === chosenId;
  });
  if (!chosenId || !agent) {
    setStatus(status, "请先选择或添加一个 Agent。", "error");
    return Promise.resolve(false);
  }
  var body = Object.assign({}, cfg, {
    agents: configuredAgents(cfg),
    lark_default_session_name: $("onboarding-default-session-name").value.trim() || DEFAULT_SESSION_NAME,
    default_agent_id: agent.id,
    agent_kind: agent.kind,
    agent_name: agent.name,
    agent_command: agent.command,
    onboarding_completed: true,
  });
  var buttons = [$("onboarding-config"), $("onboarding-later")];
  buttons.forEach(function (b) {
    b.disabled = true;
  });
  return api("/api/config", jsonBody("PATCH", body))
    .then(function (saved) {
      state.config = saved || {};
      var dialog = $("onboarding-dialog");
      if (dialog.open) dialog.close();
      renderConfig();
      return true;
    })
    .catch(function (err) {
      setStatus(status, errorMessage(err), "error");
      return false;
    })
    .finally(function () {
      buttons.forEach(function (b) {
        b.disabled = false;
      });
    });
}
