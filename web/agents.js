// The agent list of the configuration and the agent panel of the settings dialog.

import { state } from "./state.js";
import { $, el } from "./page.js";

export function configuredAgents(config) {
  if (!config) return [];
  if (Array.isArray(config.agents) && config.agents.length) {
    return config.agents.map(function (agent) {
      agent = agent || {};
      return {
        id: String(agent.id || "").trim().toLowerCase(),
        name: String(agent.name || "").trim(),
        kind: String(agent.kind || "").trim().toLowerCase() || "custom",
        command: String(agent.command || "").trim(),
      };
    });
  }
  var command = String(config.agent_command || "").trim();
  if (!command) return [];
  var kind = String(config.agent_kind || "").trim().toLowerCase() || "custom";
  return [
    {
      id: kind,
      name: String(config.agent_name || "").trim() || "自定义 Agent",
      kind: kind,
      command: command,
    },
  ];
}

export function visibleAgents(config) {
  var agents = configuredAgents(config);
  if (!config || config.available_agents === undefined) return agents;
  var available = (Array.isArray(config.available_agents) ? config.available_agents : []).map(function (option) {
    return String((option && option.id) || "").trim().toLowerCase();
  });
  return agents.filter(function (agent) {
    return agent.kind === "custom" || available.indexOf(agent.id) !== -1;
  });
}

export function renderAgentSelect(select, selectedId, config) {
  var cfg = config || state.config;
  var agents = visibleAgents(cfg);
  var wanted = String(selectedId || (cfg && cfg.default_agent_id) || "").trim().toLowerCase();
  select.replaceChildren.apply(
    select,
    agents.map(function (agent) {
      return el("option", { value: agent.id, text: agent.name || "未命名 Agent" });
    })
  );
  select.value = wanted;
  if (select.value !== wanted) select.selectedIndex = -1;
  return agents;
}

// Keeps the record's agent list as the normalised one, so that edits in the
// panel land in the very objects that the next save sends.
export function normaliseConfigAgents() {
  if (!state.config) return [];
  state.config.agents = configuredAgents(state.config);
  return state.config.agents;
}

export function ensureDefaultAgentPreset() {
  if (!state.config) return "";
  var visible = visibleAgents(state.config);
  var current = String(state.config.default_agent_id || "").trim().toLowerCase();
  var found = visible.some(function (agent) {
    return agent.id === current;
  });
  if (!found) {
    state.config.default_agent_id = visible.length ? visible[0].id : "";
  }
  renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
  return state.config.default_agent_id;
}

export function newCustomAgentId() {
  var suffix;
  if (window.crypto && typeof window.crypto.randomUUID === "function") suffix = window.crypto.randomUUID();
  else suffix = String(Date.now());
  return ("custom-" + suffix).toLowerCase();
}

function updateAgentStatus() {
  var agents = state.config ? state.config.agents || [] : [];
  var incomplete = agents.some(function (agent) {
    return agent.kind === "custom" && (!String(agent.name || "").trim() || !String(agent.command || "").trim());
  });
  $("cfg-agent-status").hidden = !incomplete;
}

export function renderAgentPresetControls(focusId) {
  var agents = normaliseConfigAgents();
  var list = $("cfg-agent-list");
  var rows = [];
  agents.forEach(function (agent) {
    if (agent.kind !== "custom") return;
    var nameInput = el("input", {
      type: "text",
      maxlength: "40",
      value: agent.name,
      autocomplete: "off",
      "aria-label": "名称",
      oninput: function () {
        agent.name = nameInput.value;
        renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
        updateAgentStatus();
      },
    });
    var commandInput = el("input", {
      type: "text",
      value: agent.command,
      autocomplete: "off",
      spellcheck: "false",
      "aria-label": "启动命令",
      oninput: function () {
        agent.command = commandInput.value;
        updateAgentStatus();
      },
    });
    var isDefault = agent.id === String(state.config.default_agent_id || "").toLowerCase();
    var row = el("div", { className: "agent-row" + (isDefault ? " is-default" : "") }, [
      el("label", { className: "field" }, [el("span", { className: "field-label", text: "名称" }), nameInput]),
      el("label", { className: "field field-wide" }, [el("span", { className: "field-label", text: "启动命令" }), commandInput]),
      el("button", {
        type: "button",
        className: "button button-quiet row-delete",
        text: "删除",
        onclick: function () {
          removeCustomAgent(agent.id);
        },
      }),
    ]);
    row.dataset.agentId = agent.id;
    if (focusId && focusId === agent.id) row.dataset.focus = "1";
    rows.push(row);
  });
  list.replaceChildren.apply(list, rows);
  renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
  updateAgentStatus();
  var focusRow = list.querySelector('[data-focus="1"] input');
  if (focusRow) focusRow.focus();
}

export function addCustomAgent() {
  if (!state.config) return;
  normaliseConfigAgents();
  var agent = { id: newCustomAgentId(), name: "", kind: "custom", command: "" };
  state.config.agents.push(agent);
  state.config.default_agent_id = agent.id;
  renderAgentPresetControls(agent.id);
}

function removeCustomAgent(id) {
  if (!state.config) return;
  var agents = normaliseConfigAgents();
  var at = agents.findIndex(function (agent) {
    return agent.id === id;
  });
  if (at === -1) return;
  agents.splice(at, 1);
  if (String(state.config.default_agent_id || "").toLowerCase() === id) {
    state.config.default_agent_id = "";
    ensureDefaultAgentPreset();
  }
  renderAgentPresetControls();
}
