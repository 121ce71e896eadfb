// The password change card of the security panel.

import { $, errorMessage, setStatus } from "./page.js";
import { api, jsonBody } from "./api.js";
import { loadSecurityStatus } from "./settings-access.js";

export function renderPasswordMatch() {
  var next = $("settings-new-password").value;
  var confirm = $("settings-confirm-password").value;
  var hint = $("settings-password-match");
  if (!confirm) setStatus(hint, "", "");
  else if (next === confirm) setStatus(hint, "两次输入一致。", "ok");
  else setStatus(hint, "两次输入的新密码不一致。", "error");
}

export function changePassword() {
  var status = $("settings-password-status");
  var current = $("settings-current-password");
  var next = $("settings-new-password");
  var confirm = $("settings-confirm-password");
  setStatus(status, "", "");
  if (Array.from(next.value).length < 8) {
    setStatus(status, "新密码至少需要 8 个字符。", "error");
    next.focus();
    return Promise.resolve(false);
  }
  if (next.value !== confirm.value) {
    setStatus(status, "两次输入的新密码不一致。", "error");
    confirm.focus();
    return Promise.resolve(false);
  }
  var button = $("settings-password-submit");
  button.disabled = true;
  return api(
    "/api/settings/security/password",
    jsonBody("POST", { current_password: current.value, new_password: next.value, confirm_password: confirm.value })
  )
    .then(function () {
      current.value = "";
      next.value = "";
      confirm.value = "";
      renderPasswordMatch();
      return loadSecurityStatus()
        .catch(function () {})
        .then(function () {
          setStatus(status, "密码已更新，其他设置登录已失效。", "ok");
          return true;
        });
    })
    .catch(function (err) {
      setStatus(status, errorMessage(err), "error");
      return false;
    })
    .finally(function () {
      button.disabled = false;
    });
}
