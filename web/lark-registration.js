// Creating a Feishu app by QR code, and the permission guide.

import { state } from "./state.js";
import { $, errorMessage, setStatus } from "./page.js";
import { api, jsonBody } from "./api.js";

const FEISHU_APP_CONSOLE = "https://open.feishu.cn/app";

export function larkAppConsoleURL(appId) {
  var id = String(appId || "").trim();
  return id ? FEISHU_APP_CONSOLE + "/" + encodeURIComponent(id) + "/auth" : FEISHU_APP_CONSOLE;
}

export function renderLarkPermissionGuide() {
  var appId = $("cfg-lark-app-id").value.trim();
  $("lark-permission-link").href = larkAppConsoleURL(appId);
  $("lark-permission-status").textContent = appId
    ? "打开后台后进入权限管理，开通以上两个应用身份权限，然后发布应用版本。"
    : "先扫码或填写 App ID，再打开应用后台。";
}

export function stopLarkRegistration() {
  var reg = state.larkRegistration;
  state.larkRegistration = null;
  if (reg && reg.timer) clearTimeout(reg.timer);
}

function safeHttpURL(value) {
  var text = String(value || "");
  return /^https?:\/\//i.test(text) ? text : "";
}

export function startLarkRegistration() {
  stopLarkRegistration();
  var button = $("lark-register-start");
  var status = $("lark-register-status");
  button.disabled = true;
  $("lark-register-panel").hidden = false;
  $("lark-register-user-code").textContent = "";
  $("lark-register-link").hidden = true;
  $("lark-register-qr").hidden = true;
  setStatus(status, "正在创建扫码任务...", "");
  var startedAt = Date.now();
  var reg = { timer: null, brand: "feishu", deviceCode: "" };
  state.larkRegistration = reg;
  return api("/api/lark-app-registration", jsonBody("POST", { brand: "feishu" }))
    .then(function (reply) {
      if (state.larkRegistration !== reg) return;
      reply = reply || {};
      reg.brand = reply.brand || "feishu";
      reg.deviceCode = String(reply.device_code || "");
      // A number the service gives counts as given, 0 included; only a missing
      // one takes the fallback. The floors keep the pace and the window sane.
      var interval = Math.max(Number.isFinite(reply.interval) ? reply.interval : 5, 2);
      var expires = Math.max(Number.isFinite(reply.expires_in) ? reply.expires_in : 3600, 60);
      reg.intervalMs = interval * 1000;
      reg.deadline = startedAt + expires * 1000;
      $("lark-register-user-code").textContent = "用户码：" + String(reply.user_code || "");
      var link = safeHttpURL(reply.verification_uri_complete);
      var anchor = $("lark-register-link");
      if (link) {
        anchor.href = link;
        anchor.hidden = false;
        var qr = $("lark-register-qr");
        qr.src = "/api/lark-app-registration/qr?text=" + encodeURIComponent(link);
        qr.hidden = false;
      }
      setStatus(status, "请用飞书扫码确认创建应用...", "");
      reg.timer = setTimeout(function () {
        pollLarkRegistration(reg);
      }, reg.intervalMs);
    })
    .catch(function (err) {
      if (state.larkRegistration !== reg) return;
      state.larkRegistration = null;
      setStatus(status, errorMessage(err), "error");
      button.disabled = false;
    });
}

function pollLarkRegistration(reg) {
  if (state.larkRegistration !== reg) return Promise.resolve();
  var status = $("lark-register-status");
  var button = $("lark-register-start");
  if (Date.now() > reg.deadline) {
    state.larkRegistration = null;
    setStatus(status, "二维码已过期，请重新开始。", "error");
    button.disabled = false;
    return Promise.resolve();
  }
  return api("/api/lark-app-registration/poll", jsonBody("POST", { brand: reg.brand || "feishu", device_code: reg.deviceCode }))
    .then(function (reply) {
      if (state.larkRegistration !== reg) return;
      reply = reply || {};
      if (reply.pending) {
        // The accounts service asked for a slower pace.
        if (reply.slow_down) reg.intervalMs += 5000;
        var left = Math.max(0, Math.ceil((reg.deadline - Date.now()) / 1000));
        setStatus(status, "等待扫码确认，剩余 " + left + " 秒...", "");
        reg.timer = setTimeout(function () {
          pollLarkRegistration(reg);
        }, reg.intervalMs);
        return;
      }
      state.larkRegistration = null;
      $("cfg-lark-app-id").value = String(reply.app_id || "");
      $("cfg-lark-app-secret").value = String(reply.app_secret || "");
      if (reply.lark_notify_receive_id) $("cfg-lark-receive-id").value = String(reply.lark_notify_receive_id);
      renderLarkPermissionGuide();
      setStatus(status, "扫码成功，已填入飞书应用配置。保存后请按下方企业级权限引导补开 im:message.group_msg。", "ok");
      button.disabled = false;
    })
    .catch(function (err) {
      if (state.larkRegistration !== reg) return;
      state.larkRegistration = null;
      setStatus(status, errorMessage(err), "error");
      button.disabled = false;
    });
}
