// Filling the settings form from the configuration and reading it back.

import { state } from "./state.js";
import { $, errorMessage } from "./page.js";
import { renderRiskWarning } from "./settings-access.js";
import { configuredAgents, renderAgentPresetControls } from "./agents.js";
import { renderWorkspaceRows, renderWorkspaceSummary, writeWorkspaceRows } from "./workspaces.js";
import { normalizeDropRule, renderDropRules } from "./drop-rules.js";
import { renderShortcuts } from "./shortcuts.js";
import { renderPreStartRows } from "./prestart-commands.js";
import { commitPresetEdit, renderPresets } from "./start-presets.js";
import { applyStartupJson, startupJsonText } from "./startup-json.js";
import { renderLarkPermissionGuide } from "./lark-registration.js";

// What the form shows for a value the service did not send. These are the
// form's own fallbacks, kept apart on purpose from the configuration file's
// defaults and the service's process-wide initial values of the same keys.
const FORM_FALLBACK_SESSION_CHAT_PREFIX = "Kivo · ";
const FORM_FALLBACK_IGNORE_MESSAGE_PREFIX = "/i";
const FORM_FALLBACK_AUTO_REFRESH_INTERVAL_MS = 5000;
const FORM_FALLBACK_HEADLESS_SNAPSHOT_TIMEOUT_MS = 10000;
const FORM_FALLBACK_NOTIFY_FALLBACK_TAIL_LINES = 100;
const FORM_FALLBACK_WAITING_TRANSITION_MS = 5000;
// Lower than the file's default of 200 on purpose: the form's own value.
const FORM_FALLBACK_NOTIFY_MAX_LINES = 100;

const NUMBER_FIELDS = [
  { id: "cfg-fast-waiting", key: "fast_waiting_transition_ms", fallback: FORM_FALLBACK_WAITING_TRANSITION_MS },
  { id: "cfg-conservative-waiting", key: "conservative_waiting_transition_ms", fallback: FORM_FALLBACK_WAITING_TRANSITION_MS },
  { id: "cfg-auto-refresh-interval", key: "lark_auto_refresh_interval_ms", fallback: FORM_FALLBACK_AUTO_REFRESH_INTERVAL_MS },
  { id: "cfg-headless-snapshot-timeout", key: "headless_snapshot_timeout_ms", fallback: FORM_FALLBACK_HEADLESS_SNAPSHOT_TIMEOUT_MS },
  { id: "cfg-lark-max-lines", key: "lark_notify_max_lines", fallback: FORM_FALLBACK_NOTIFY_MAX_LINES },
  { id: "cfg-lark-fallback-tail-lines", key: "lark_notify_fallback_tail_lines", fallback: FORM_FALLBACK_NOTIFY_FALLBACK_TAIL_LINES },
];

// The stored secret never comes back to the page, so the field says what a
// blank means: for the stored app it keeps the stored secret, for any other
// app the save stores none and the app needs its own.
export function renderLarkSecretHint() {
  var cfg = state.config || {};
  var appId = $("cfg-lark-app-id").value.trim();
  var field = $("cfg-lark-app-secret");
  if (!appId) field.placeholder = "";
  else if (cfg.lark_app_secret_set && appId === String(cfg.lark_app_id || "").trim()) field.placeholder = "已设置，留空则保持不变";
  else field.placeholder = "请填写 App Secret";
}

function positiveOrFallback(value, fallback) {
  return typeof value === "number" && value > 0 ? value : fallback;
}

export function renderConfig() {
  var cfg = state.config || {};
  $("cfg-auto-start-enabled").checked = Boolean(cfg.auto_start_enabled);
  var dashboard = $("cfg-dashboard-url");
  dashboard.value = cfg.dashboard_url || "";
  dashboard.placeholder = cfg.detected_dashboard_url || "自动识别开发机地址";
  $("cfg-lark-app-id").value = cfg.lark_app_id || "";
  $("cfg-lark-app-secret").value = cfg.lark_app_secret || "";
  $("cfg-lark-receive-id").value = cfg.lark_notify_receive_id || "";
  $("cfg-lark-mention-enabled").checked = Boolean(cfg.lark_mention_enabled);
  $("cfg-lark-default-session-name").value = cfg.lark_default_session_name || "";
  $("cfg-lark-session-chat-prefix").value = cfg.lark_session_chat_prefix || FORM_FALLBACK_SESSION_CHAT_PREFIX;
  $("cfg-lark-ignore-prefix").value = cfg.lark_ignore_message_prefix || FORM_FALLBACK_IGNORE_MESSAGE_PREFIX;
  $("cfg-lark-auto-summary-prompt").value = cfg.lark_auto_summary_prompt || "";
  $("cfg-fast-waiting").value = cfg.fast_waiting_transition_ms === undefined || cfg.fast_waiting_transition_ms === null ? "" : String(cfg.fast_waiting_transition_ms);
  $("cfg-conservative-waiting").value =
    cfg.conservative_waiting_transition_ms === undefined || cfg.conservative_waiting_transition_ms === null ? "" : String(cfg.conservative_waiting_transition_ms);
  $("cfg-auto-refresh-interval").value = String(positiveOrFallback(cfg.lark_auto_refresh_interval_ms, FORM_FALLBACK_AUTO_REFRESH_INTERVAL_MS));
  $("cfg-headless-snapshot-timeout").value = String(positiveOrFallback(cfg.headless_snapshot_timeout_ms, FORM_FALLBACK_HEADLESS_SNAPSHOT_TIMEOUT_MS));
  $("cfg-lark-max-lines").value = cfg.lark_notify_max_lines === undefined || cfg.lark_notify_max_lines === null ? "" : String(cfg.lark_notify_max_lines);
  $("cfg-lark-fallback-tail-lines").value = String(positiveOrFallback(cfg.lark_notify_fallback_tail_lines, FORM_FALLBACK_NOTIFY_FALLBACK_TAIL_LINES));
  $("cfg-lark-merge-wrapped-lines").checked = Boolean(cfg.lark_notify_merge_wrapped_lines);
  $("cfg-drop-patterns").value = JSON.stringify((cfg.lark_notify_drop_line_patterns || []).map(normalizeDropRule), null, 2);
  $("cfg-lark-custom-shortcuts").value = JSON.stringify(cfg.lark_custom_shortcuts || [], null, 2);
  $("cfg-prestart-command").value = cfg.session_pre_start_command || "";
  $("cfg-session-name-presets").value = JSON.stringify(cfg.session_name_presets || {}, null, 2);
  $("cfg-session-start-presets").value = JSON.stringify(cfg.session_start_presets || {}, null, 2);
  $("cfg-default-workspace-dir").value = cfg.default_workspace_dir || "";
  writeWorkspaceRows(
    (cfg.workspace_options || []).map(function (option) {
      option = option || {};
      var row = { label: String(option.label || ""), value: String(option.value || "") };
      if (option.default) row.default = true;
      return row;
    })
  );
  state.presetEdit = null;
  state.startupJsonDirty = false;
  renderAgentPresetControls();
  renderWorkspaceRows();
  renderWorkspaceSummary();
  renderDropRules();
  renderShortcuts();
  renderPreStartRows();
  renderPresets("name");
  renderPresets("start");
  $("cfg-startup-json").value = startupJsonText();
  renderLarkPermissionGuide();
  renderLarkSecretHint();
  renderRiskWarning();
}

function formError(message) {
  var err = new Error(message);
  err.formError = true;
  return err;
}

function parseJSONField(id, label, wantArray) {
  var text = $(id).value.trim();
  if (!text) return wantArray ? [] : {};
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    throw formError(label + " 格式不正确：" + errorMessage(err));
  }
  if (wantArray) {
    if (!Array.isArray(parsed)) throw formError(label + " 必须是 JSON 数组");
  } else if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw formError(label + " 必须是 JSON 对象");
  }
  return parsed;
}

function readNumberField(field) {
  var text = $(field.id).value.trim();
  if (!text) {
    var loaded = state.config ? state.config[field.key] : undefined;
    return typeof loaded === "number" && loaded !== 0 ? loaded : field.fallback;
  }
  var n = Number(text);
  if (!isFinite(n) || n <= 0 || Math.trunc(n) < 1) throw formError("配置里存在无效数字");
  return Math.trunc(n);
}

export function readConfigForm() {
  var loaded = state.config || {};
  // Start-up editors first: an edited JSON text, then a pending inline edit.
  if (state.startupJsonDirty) {
    var problem = applyStartupJson($("cfg-startup-json").value);
    if (problem) throw formError(problem);
  }
  if (state.presetEdit) {
    var editProblem = commitPresetEdit(null, true);
    if (editProblem) throw formError(editProblem);
  }
  var namePresets = parseJSONField("cfg-session-name-presets", "会话名预设 JSON", false);
  var startPresets = parseJSONField("cfg-session-start-presets", "开始命令后缀预设 JSON", false);
  var dropRules = parseJSONField("cfg-drop-patterns", "通知过滤规则 JSON", true);
  var shortcuts = parseJSONField("cfg-lark-custom-shortcuts", "飞书自定义快捷键 JSON", true);
  var workspaces = parseJSONField("cfg-workspace-options", "工作目录配置", true);

  dropRules = dropRules.map(normalizeDropRule).filter(function (rule) {
    return rule.title || rule.pattern;
  });
  dropRules.forEach(function (rule) {
    if (rule.kind === "line_group" && rule.pattern && !rule.groups.length) throw formError("行内分组过滤需要填写分组编号");
  });
  dropRules = dropRules.map(function (rule) {
    var out = { title: rule.title, kind: rule.kind, pattern: rule.pattern };
    if (rule.action) out.action = rule.action;
    if (rule.groups.length) out.groups = rule.groups;
    return out;
  });
  shortcuts = shortcuts
    .map(function (item) {
      item = item || {};
      return { label: String(item.label || "").trim(), command: String(item.command || "").trim() };
    })
    .filter(function (item) {
      return item.label && item.command;
    });
  workspaces = workspaces
    .map(function (item) {
      item = item || {};
      var row = { label: String(item.label || "").trim(), value: String(item.value || "").trim() };
      if (item.default) row.default = true;
      return row;
    })
    .filter(function (item) {
      return item.label || item.value;
    });

  var numbers = {};
  NUMBER_FIELDS.forEach(function (field) {
    numbers[field.key] = readNumberField(field);
  });

  var agents = configuredAgents(loaded);
  var defaultId = $("cfg-agent-preset").value || "";
  var defaultAgent = agents.find(function (agent) {
    return agent.id === defaultId;
  });

  return {
    dashboard_url: $("cfg-dashboard-url").value.trim(),
    auto_start_enabled: $("cfg-auto-start-enabled").checked,
    lark_app_id: $("cfg-lark-app-id").value.trim(),
    lark_app_secret: $("cfg-lark-app-secret").value,
    lark_notify_receive_id: $("cfg-lark-receive-id").value.trim(),
    lark_mention_enabled: $("cfg-lark-mention-enabled").checked,
    lark_default_session_name: $("cfg-lark-default-session-name").value.trim(),
    // Sent as written: its trailing blank separates it from the session's name.
    lark_session_chat_prefix: $("cfg-lark-session-chat-prefix").value,
    lark_ignore_message_prefix: $("cfg-lark-ignore-prefix").value.trim(),
    lark_auto_summary_prompt: $("cfg-lark-auto-summary-prompt").value.trim(),
    fast_waiting_transition_ms: numbers.fast_waiting_transition_ms,
    conservative_waiting_transition_ms: numbers.conservative_waiting_transition_ms,
    lark_auto_refresh_interval_ms: numbers.lark_auto_refresh_interval_ms,
    headless_snapshot_timeout_ms: numbers.headless_snapshot_timeout_ms,
    lark_notify_max_lines: numbers.lark_notify_max_lines,
    lark_notify_fallback_tail_lines: numbers.lark_notify_fallback_tail_lines,
    lark_notify_merge_wrapped_lines: $("cfg-lark-merge-wrapped-lines").checked,
    lark_notify_drop_line_patterns: dropRules,
    session_pre_start_command: $("cfg-prestart-command").value,
    session_start_presets: startPresets,
    session_name_presets: namePresets,
    lark_custom_shortcuts: shortcuts,
    onboarding_completed: Boolean(loaded.onboarding_completed),
    agents: agents,
    default_agent_id: defaultId,
    agent_name: defaultAgent ? defaultAgent.name : "",
    agent_kind: defaultAgent ? defaultAgent.kind : "",
    agent_command: defaultAgent ? defaultAgent.command : "",
    default_workspace_dir: $("cfg-default-workspace-dir").value.trim(),
    workspace_options: workspaces,
  };
}
