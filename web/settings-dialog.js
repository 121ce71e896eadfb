// The settings dialog: tabs, opening, saving and closing.

import { state } from "./state.js";
import { $, errorMessage, setStatus } from "./page.js";
import { api, jsonBody } from "./api.js";
import { renderSessions } from "./sessions.js";
import { ensureSettingsAccess, loadConfig } from "./settings-access.js";
import { readConfigForm, renderConfig } from "./settings-form.js";
import { stopLarkRegistration } from "./lark-registration.js";

export function setConfigTab(panelId) {
  var tabs = Array.from(document.querySelectorAll("#config-dialog .config-tab"));
  var tab = tabs.find(function (t) {
    return t.dataset.tab === panelId;
  });
  if (!tab || tab.hidden) return false;
  tabs.forEach(function (t) {
    var on = t === tab;
    t.classList.toggle("active", on);
    t.setAttribute("aria-selected", on ? "true" : "false");
    var panel = $(t.dataset.tab);
    if (panel) panel.hidden = !on;
  });
  return true;
}

function resetConfigPanels() {
  stopLarkRegistration();
  $("lark-register-panel").hidden = true;
  setStatus($("lark-register-status"), "等待扫码确认...", "");
  $("lark-register-user-code").textContent = "";
  $("lark-register-link").hidden = true;
  $("lark-register-qr").hidden = true;
  $("lark-register-qr").removeAttribute("src");
  $("lark-register-start").disabled = false;
  $("lark-test-results").replaceChildren();
  $("env-check-results").replaceChildren();
  var envButton = $("env-check-button");
  envButton.textContent = "开始检测";
  envButton.disabled = false;
  ["settings-current-password", "settings-new-password", "settings-confirm-password"].forEach(function (id) {
    $(id).value = "";
  });
  setStatus($("settings-password-match"), "", "");
  setStatus($("settings-password-status"), "", "");
  $("cfg-name-preset-name").value = "";
  $("cfg-start-preset-code").value = "";
  setStatus($("cfg-name-preset-status"), "", "");
  setStatus($("cfg-start-preset-status"), "", "");
  setStatus($("config-error"), "", "");
  var area = $("cfg-startup-json");
  area.hidden = true;
  $("cfg-startup-json-toggle").textContent = "查看启动配置 JSON";
}

export function openConfigDialog() {
  var ready = state.config ? Promise.resolve(state.config) : loadConfig();
  return ready.then(function () {
    renderConfig();
    resetConfigPanels();
    setConfigTab("config-security");
    var dialog = $("config-dialog");
    var onboarding = $("onboarding-dialog");
    if (onboarding.open) onboarding.close();
    if (!dialog.open) dialog.showModal();
    return true;
  });
}

export function closeConfigDialog() {
  stopLarkRegistration();
  var dialog = $("config-dialog");
  if (dialog.open) dialog.close();
}

export function saveConfig() {
  var errorBox = $("config-error");
  setStatus(errorBox, "", "");
  var body;
  try {
    body = readConfigForm();
  } catch (err) {
    setStatus(errorBox, errorMessage(err), "error");
    return Promise.resolve(false);
  }
  var button = $("config-save");
  button.disabled = true;
  return api("/api/config", jsonBody("PATCH", body))
    .then(function (saved) {
      state.config = saved || {};
      renderConfig();
      closeConfigDialog();
      renderSessions();
      return true;
    })
    .catch(function (err) {
      setStatus(errorBox, errorMessage(err), "error");
      return false;
    })
    .finally(function () {
      button.disabled = false;
    });
}

export function openSettingsFromButton() {
  return ensureSettingsAccess()
    .then(function (ok) {
      if (ok) return openConfigDialog();
      return false;
    })
    .catch(function (err) {
      // Without the security status or the configuration the dialog stays closed.
      if (window.console) console.warn("settings unavailable:", errorMessage(err));
      return false;
    });
}
