// Typed input with its screen baseline at line ends, and pasted images.

import { HEADLESS, state } from "./state.js";
import { intOr } from "./page.js";
import { api } from "./api.js";
import { pendingTerminalWrites, waitForNextPaint } from "./terminal.js";
import { contextCurrent, currentContext } from "./terminal-socket.js";
import { prepareSnapshotAnchorGuard, terminalVisibleSnapshotWithSource } from "./screen-reading.js";

export function queueTerminalInput(data) {
  var ctx = currentContext();
  var next = state.inputQueue.then(function () {
    return sendTerminalInput(String(data), ctx);
  });
  state.inputQueue = next.catch(function () {});
  return state.inputQueue;
}

function sendTerminalInput(data, ctx) {
  if (!contextCurrent(ctx)) return Promise.resolve(false);
  if (!/[\r\n]/.test(data)) {
    ctx.socket.send(JSON.stringify({ type: "input", data: data }));
    return Promise.resolve(true);
  }
  return pendingTerminalWrites()
    .then(waitForNextPaint)
    .then(function () {
      if (!contextCurrent(ctx)) return false;
      prepareSnapshotAnchorGuard(ctx.term, ctx.generation);
      var reading = terminalVisibleSnapshotWithSource(ctx.term, ctx.generation);
      var message = Object.assign({ type: "input", data: data }, baselineFields(reading));
      ctx.socket.send(JSON.stringify(message));
      return true;
    });
}

function baselineFields(reading) {
  return {
    baseline_snapshot: reading && typeof reading.data === "string" ? reading.data : "",
    baseline_source: (reading && reading.source) || "unknown",
    baseline_continuity_version: (reading && reading.continuityVersion) || 0,
    baseline_render_epoch: (reading && reading.renderEpoch) || 0,
    baseline_buffer_type: (reading && reading.bufferType) || "unknown",
    baseline_buffer_at_capacity: Boolean(reading && reading.bufferAtCapacity),
    baseline_anchor_guard_active: Boolean(reading && reading.anchorGuardActive),
    baseline_anchor_guard_line: intOr(reading && reading.anchorGuardLine, -1),
    baseline_cursor_line: intOr(reading && reading.cursorLine, -1),
  };
}

function pastedImage(event) {
  var data = event.clipboardData;
  if (!data) return null;
  var files = data.files ? Array.from(data.files) : [];
  var file = files.find(function (f) {
    return f && typeof f.type === "string" && f.type.indexOf("image/") === 0;
  });
  if (file) return file;
  var items = data.items ? Array.from(data.items) : [];
  for (var i = 0; i < items.length; i++) {
    var item = items[i];
    if (item.kind === "file" && typeof item.type === "string" && item.type.indexOf("image/") === 0) {
      var got = item.getAsFile();
      if (got) return got;
    }
  }
  return null;
}

export function handleImagePaste(event) {
  if (HEADLESS || event.kivoImagePasteHandled) return;
  event.kivoImagePasteHandled = true;
  if (!state.active) return;
  var file = pastedImage(event);
  if (!file) return;
  event.preventDefault();
  event.stopPropagation();
  var form = new FormData();
  form.append("file", file, file.name || "paste.png");
  form.append("mime_type", file.type);
  var ctx = currentContext();
  api("/api/sessions/" + encodeURIComponent(ctx.session) + "/uploads", { method: "POST", body: form })
    .then(function (reply) {
      if (!reply || typeof reply.path !== "string" || !reply.path) return;
      if (ctx.socket && ctx.socket === state.socket && ctx.socket.readyState === WebSocket.OPEN) {
        ctx.socket.send(JSON.stringify({ type: "input", data: " " + reply.path + " " }));
      }
      if (state.term) state.term.focus();
    })
    .catch(function () {});
}
