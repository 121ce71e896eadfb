// The page's end of the terminal WebSocket: connecting, the messages the service
// sends, and the request context that every queued piece of work carries.

import { BOT_BASE, HEADLESS, state } from "./state.js";
import { loadSessions } from "./sessions.js";
import { initTerminal, resizeTerm, syncHeadlessTerminalSize, writeTerminal } from "./terminal.js";
import {
  BACKLOG_OVERFLOW_CLOSE_CODE,
  cancelReconnect,
  reconnectAfterOverflow,
} from "./terminal-reconnect.js";
import { enqueueSnapshotSync } from "./snapshots.js";

const SOCKET_CLOSE_RELOAD_MS = 300;

export function terminalWebSocketURL(id) {
  var scheme = window.location.protocol === "https:" ? "wss" : "ws";
  var url = scheme + "://" + window.location.host + BOT_BASE + "/api/sessions/" + encodeURIComponent(id) + "/ws";
  if (HEADLESS) url += "?headless=1";
  return url;
}

export function closeSocket() {
  var socket = state.socket;
  state.socket = null;
  state.decoder = null;
  cancelReconnect();
  if (socket) {
    try {
      socket.close();
    } catch (err) {
      /* ignore */
    }
  }
}

export function connectWS(id) {
  closeSocket();
  var term = initTerminal();
  var generation = state.generation;
  var socket;
  try {
    socket = new WebSocket(terminalWebSocketURL(id));
  } catch (err) {
    return null;
  }
  socket.binaryType = "arraybuffer";
  // One decoder for the whole connection: output is one byte stream, and a
  // character split between two messages must come out whole.
  var decoder = new TextDecoder("utf-8");
  state.socket = socket;
  state.decoder = decoder;

  var openedAt = 0;
  socket.addEventListener("open", function () {
    if (state.socket !== socket) return;
    openedAt = Date.now();
    if (!HEADLESS) resizeTerm();
  });
  socket.addEventListener("message", function (event) {
    if (state.socket !== socket) return;
    if (typeof event.data === "string") {
      handleTextMessage(event.data, { term: term, socket: socket, generation: generation, session: id });
      return;
    }
    var bytes = event.data instanceof ArrayBuffer ? new Uint8Array(event.data) : new Uint8Array(0);
    var text = decoder.decode(bytes, { stream: true });
    if (text) writeTerminal(text, term);
  });
  socket.addEventListener("close", function (event) {
    var own = state.socket === socket;
    if (own) {
      // Bytes of a character cut off by the end of the stream.
      var rest = decoder.decode();
      if (rest) writeTerminal(rest, term);
    }
    if (own && event.code === BACKLOG_OVERFLOW_CLOSE_CODE && reconnectAfterOverflow(id, socket, openedAt)) return;
    setTimeout(loadSessions, SOCKET_CLOSE_RELOAD_MS);
  });
  return socket;
}

function handleTextMessage(text, ctx) {
  var message = null;
  try {
    message = JSON.parse(text);
  } catch (err) {
    message = null;
  }
  if (message && typeof message === "object" && !Array.isArray(message)) {
    if (message.type === "snapshot_request") {
      enqueueSnapshotSync(
        typeof message.request_id === "string" ? message.request_id : "",
        typeof message.purpose === "string" ? message.purpose : "",
        ctx
      );
      return;
    }
    if (message.type === "terminal_resize") {
      syncHeadlessTerminalSize(message.cols, message.rows);
      return;
    }
  }
  writeTerminal(text, ctx.term);
}

export function currentContext() {
  return { term: state.term, socket: state.socket, generation: state.generation, session: state.active };
}

export function contextCurrent(ctx) {
  return Boolean(
    ctx &&
      ctx.term &&
      ctx.socket &&
      ctx.term === state.term &&
      ctx.socket === state.socket &&
      ctx.generation === state.generation &&
      ctx.session === state.active &&
      ctx.socket.readyState === WebSocket.OPEN
  );
}
