// Kivo console, the page's entry module: binds the page's controls, starts the
// session list and the owner's dialogs, and publishes the page's state and its
// entry points as the global kivoApp.
// The same page runs inside the service's headless renderer (?session=<id>&headless=1),
// where it only keeps the terminal at the session's size and answers snapshot requests.

import { HEADLESS, QUERY, state } from "./state.js";
import { $, errorMessage, setStatus } from "./page.js";
import { SESSION_POLL_MS, loadSessions, renderSessions, visibleSessions } from "./sessions.js";
import {
  STANDARD_TERMINAL_COLS,
  STANDARD_TERMINAL_FONT_FAMILY,
  STANDARD_TERMINAL_FONT_SIZE,
  STANDARD_TERMINAL_LINE_HEIGHT,
  STANDARD_TERMINAL_ROWS,
  resizeTerm,
  syncHeadlessTerminalSize,
} from "./terminal.js";
import { terminalWebSocketURL } from "./terminal-socket.js";
import { reportMissingTerminalLibrary } from "./terminal-library.js";
import { handleImagePaste, queueTerminalInput } from "./terminal-input.js";
import { terminalSnapshotMetadata, terminalVisibleSnapshot } from "./screen-reading.js";
import { enqueueSnapshotSync, syncSnapshotNow } from "./snapshots.js";
import { loadConfig, loadSecurityStatus, settingsAuthURL } from "./settings-access.js";
import { addCustomAgent, ensureDefaultAgentPreset } from "./agents.js";
import { addWorkspaceRow, renderWorkspaceSummary } from "./workspaces.js";
import { addDropRule, normalizeDropRule } from "./drop-rules.js";
import { addShortcut } from "./shortcuts.js";
import { addPreStartCommandRow } from "./prestart-commands.js";
import {
  clearPresetForm,
  renderNamePresets,
  renderStartPresets,
  saveNamePresetFromForm,
  savePresetFromForm,
  saveStartPresetFromForm,
} from "./start-presets.js";
import { onStartupJsonInput, toggleStartupJson } from "./startup-json.js";
import { readConfigForm, renderConfig, renderLarkSecretHint } from "./settings-form.js";
import {
  closeConfigDialog,
  openConfigDialog,
  openSettingsFromButton,
  saveConfig,
  setConfigTab,
} from "./settings-dialog.js";
import { changePassword, renderPasswordMatch } from "./password.js";
import { checkEnvironment, testLarkConfig } from "./step-checks.js";
import {
  renderLarkPermissionGuide,
  startLarkRegistration,
  stopLarkRegistration,
} from "./lark-registration.js";
import { addOnboardingAgent, completeOnboarding, maybeShowOnboarding } from "./onboarding.js";

function initializeKivo() {
  return loadSecurityStatus()
    .then(function (security) {
      if (!security.configured) {
        window.location.replace(settingsAuthURL("/setup-password"));
        return;
      }
      if (!security.authenticated) {
        window.location.replace(settingsAuthURL("/login"));
        return;
      }
      if (QUERY.get("settings") === "1") {
        return loadConfig().then(openConfigDialog);
      }
      if (security.onboarding_required) {
        return loadConfig().then(maybeShowOnboarding);
      }
    })
    .catch(function (err) {
      if (window.console) console.warn("security status unavailable:", errorMessage(err));
    });
}

function bindConsole() {
  $("session-search").addEventListener("input", function (event) {
    state.search = event.target.value;
    renderSessions();
  });
  $("config-open").addEventListener("click", openSettingsFromButton);
  $("config-cancel").addEventListener("click", closeConfigDialog);
  $("config-save").addEventListener("click", saveConfig);
  $("config-form").addEventListener("submit", function (event) {
    event.preventDefault();
  });
  $("config-dialog").addEventListener("close", stopLarkRegistration);
  // A refusal describes the form as it was sent; once the owner edits it, it is stale.
  $("config-form").addEventListener("input", function (event) {
    if (event.target && event.target.id !== "cfg-startup-json") setStatus($("config-error"), "", "");
  });
  Array.from(document.querySelectorAll("#config-dialog .config-tab")).forEach(function (tab) {
    tab.addEventListener("click", function () {
      setConfigTab(tab.dataset.tab);
    });
  });
  // security
  $("settings-new-password").addEventListener("input", renderPasswordMatch);
  $("settings-confirm-password").addEventListener("input", renderPasswordMatch);
  $("settings-password-submit").addEventListener("click", changePassword);
  ["settings-current-password", "settings-new-password", "settings-confirm-password"].forEach(function (id) {
    $(id).addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        changePassword();
      }
    });
  });
  $("env-check-button").addEventListener("click", checkEnvironment);
  // agents
  $("cfg-agent-add").addEventListener("click", addCustomAgent);
  $("cfg-agent-preset").addEventListener("change", function (event) {
    if (state.config) state.config.default_agent_id = event.target.value;
  });
  // workspaces
  $("cfg-workspace-add").addEventListener("click", addWorkspaceRow);
  $("cfg-default-workspace-dir").addEventListener("input", renderWorkspaceSummary);
  // Feishu
  $("lark-register-start").addEventListener("click", startLarkRegistration);
  $("lark-test-button").addEventListener("click", testLarkConfig);
  $("cfg-lark-app-id").addEventListener("input", function () {
    renderLarkPermissionGuide();
    renderLarkSecretHint();
  });
  // editors of the hidden panels
  $("cfg-drop-rule-add").addEventListener("click", addDropRule);
  $("cfg-shortcut-add").addEventListener("click", addShortcut);
  $("cfg-prestart-add").addEventListener("click", addPreStartCommandRow);
  $("cfg-name-preset-add").addEventListener("click", saveNamePresetFromForm);
  $("cfg-start-preset-add").addEventListener("click", saveStartPresetFromForm);
  $("cfg-name-preset-clear").addEventListener("click", function () {
    clearPresetForm("name");
  });
  $("cfg-start-preset-clear").addEventListener("click", function () {
    clearPresetForm("start");
  });
  ["cfg-name-preset-name", "cfg-start-preset-code"].forEach(function (id, i) {
    $(id).addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        savePresetFromForm(i === 0 ? "name" : "start");
      }
    });
  });
  $("cfg-startup-json-toggle").addEventListener("click", toggleStartupJson);
  $("cfg-startup-json").addEventListener("input", onStartupJsonInput);
  // first use
  $("onboarding-agent-add").addEventListener("click", addOnboardingAgent);
  $("onboarding-config").addEventListener("click", completeOnboarding);
  $("onboarding-later").addEventListener("click", completeOnboarding);
  $("onboarding-form").addEventListener("submit", function (event) {
    event.preventDefault();
  });
}

function start() {
  if (HEADLESS) document.body.classList.add("headless");
  reportMissingTerminalLibrary();
  var terminalEl = $("terminal");
  if (!HEADLESS) {
    terminalEl.addEventListener("paste", handleImagePaste, true);
    document.addEventListener("paste", handleImagePaste);
    bindConsole();
  }
  renderSessions();
  loadSessions();
  setInterval(loadSessions, SESSION_POLL_MS);
  // The headless renderer only keeps the terminal; the owner's dialogs are not its business.
  if (!HEADLESS) initializeKivo();
}

window.kivoApp = {
  state: state,
  renderSessions: renderSessions,
  loadConfig: loadConfig,
  saveConfig: saveConfig,
  testLarkConfig: testLarkConfig,
  checkEnvironment: checkEnvironment,
  maybeShowOnboarding: maybeShowOnboarding,
  openConfigDialog: openConfigDialog,
  ensureDefaultAgentPreset: ensureDefaultAgentPreset,
  saveNamePresetFromForm: saveNamePresetFromForm,
  renderNamePresets: renderNamePresets,
  saveStartPresetFromForm: saveStartPresetFromForm,
  renderStartPresets: renderStartPresets,
  addPreStartCommandRow: addPreStartCommandRow,
  visibleSessions: visibleSessions,
  syncSnapshotNow: syncSnapshotNow,
  enqueueSnapshotSync: enqueueSnapshotSync,
  queueTerminalInput: queueTerminalInput,
  terminalVisibleSnapshot: terminalVisibleSnapshot,
  terminalSnapshotMetadata: terminalSnapshotMetadata,
  terminalWebSocketURL: terminalWebSocketURL,
  resizeTerm: resizeTerm,
  syncHeadlessTerminalSize: syncHeadlessTerminalSize,
  standardTerminal: {
    cols: STANDARD_TERMINAL_COLS,
    rows: STANDARD_TERMINAL_ROWS,
    fontFamily: STANDARD_TERMINAL_FONT_FAMILY,
    fontSize: STANDARD_TERMINAL_FONT_SIZE,
    lineHeight: STANDARD_TERMINAL_LINE_HEIGHT,
  },
  // exposed for the editors' own checks
  normalizeDropRule: normalizeDropRule,
  readConfigForm: readConfigForm,
  renderConfig: renderConfig,
};

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
