// The security status and the settings access check in front of the dialogs.

import { state } from "./state.js";
import { $ } from "./page.js";
import { api } from "./api.js";

export function settingsAuthURL(page) {
  return page + "?next=" + encodeURIComponent(window.location.pathname + window.location.search);
}

export function loadSecurityStatus() {
  return api("/api/settings/security/status").then(function (status) {
    state.security = status || {};
    renderRiskWarning();
    return state.security;
  });
}

export function loadConfig() {
  return api("/api/config").then(function (config) {
    state.config = config || {};
    return state.config;
  });
}

export function ensureSettingsAccess() {
  return loadSecurityStatus().then(function (security) {
    if (!security.configured) {
      window.location.assign(settingsAuthURL("/setup-password"));
      return false;
    }
    if (!security.authenticated) {
      window.location.assign(settingsAuthURL("/login"));
      return false;
    }
    return loadConfig().then(function () {
      return true;
    });
  });
}

export function renderRiskWarning() {
  var warning = $("settings-risk-warning");
  if (warning) warning.hidden = !(state.security && state.security.risk_warning);
}
