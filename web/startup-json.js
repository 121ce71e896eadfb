// The start-up JSON view of the pre-start command and both preset lists.

import { state } from "./state.js";
import { $, errorMessage, setStatus } from "./page.js";
import { renderPreStartRows } from "./prestart-commands.js";
import { PRESET_EDITORS, readPresetObject, renderPresets } from "./start-presets.js";

export function startupJsonText() {
  var names = readPresetObject(PRESET_EDITORS.name);
  var starts = readPresetObject(PRESET_EDITORS.start);
  return JSON.stringify(
    {
      session_pre_start_command: $("cfg-prestart-command").value,
      session_name_presets: names || {},
      session_start_presets: starts || {},
    },
    null,
    2
  );
}

// Any change made through the editors makes them the truth again.
export function editorsChanged() {
  state.startupJsonDirty = false;
  var area = $("cfg-startup-json");
  if (area && document.activeElement !== area) area.value = startupJsonText();
}

// Returns an error text, or "" when the text was applied.
export function applyStartupJson(text) {
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return "启动配置 JSON 格式不正确：" + errorMessage(err);
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return "启动配置 JSON 必须是对象";
  var pre = parsed.session_pre_start_command === undefined ? "" : parsed.session_pre_start_command;
  var names = parsed.session_name_presets === undefined ? {} : parsed.session_name_presets;
  var starts = parsed.session_start_presets === undefined ? {} : parsed.session_start_presets;
  if (typeof pre !== "string") return "session_pre_start_command 必须是字符串";
  if (!names || typeof names !== "object" || Array.isArray(names)) return "session_name_presets 必须是对象";
  if (!starts || typeof starts !== "object" || Array.isArray(starts)) return "session_start_presets 必须是对象";
  $("cfg-prestart-command").value = pre;
  $("cfg-session-name-presets").value = JSON.stringify(names, null, 2);
  $("cfg-session-start-presets").value = JSON.stringify(starts, null, 2);
  renderPreStartRows();
  renderPresets("name");
  renderPresets("start");
  return "";
}

export function onStartupJsonInput() {
  state.startupJsonDirty = true;
  var problem = applyStartupJson($("cfg-startup-json").value);
  setStatus($("config-error"), problem, problem ? "error" : "");
}

export function toggleStartupJson() {
  var area = $("cfg-startup-json");
  var button = $("cfg-startup-json-toggle");
  area.hidden = !area.hidden;
  button.textContent = area.hidden ? "查看启动配置 JSON" : "隐藏启动配置 JSON";
  if (!area.hidden && !state.startupJsonDirty) area.value = startupJsonText();
}
