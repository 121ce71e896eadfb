// Reconnecting a terminal socket that the service closed because this viewer fell
// too far behind. The fresh connection starts with the output snapshot, and a fresh
// emulator takes it, so the screen is whole again. Every other close stays closed.

import { state } from "./state.js";
import { connectWS } from "./terminal-socket.js";

// The service's close code for a viewer whose output backlog overflowed.
export const BACKLOG_OVERFLOW_CLOSE_CODE = 4001;
// A viewer that keeps overflowing (a very slow link under a flood) reconnects at
// once a few times, then waits longer and longer, so it never hammers the service.
const IMMEDIATE_RECONNECTS = 3;
const RECONNECT_BACKOFF_MS = 1000;
const RECONNECT_BACKOFF_LIMIT_MS = 30000;
// A connection that held this long ends a run of overflows.
const RECONNECT_STABLE_MS = 10000;

// How long to wait before the next attempt of a run: 0 for the first few, then
// the backoff doubled per further attempt, up to its limit.
function reconnectDelay(attempt) {
  if (attempt <= IMMEDIATE_RECONNECTS) return 0;
  var doubled = RECONNECT_BACKOFF_MS * Math.pow(2, attempt - IMMEDIATE_RECONNECTS - 1);
  return Math.min(RECONNECT_BACKOFF_LIMIT_MS, doubled);
}

export function cancelReconnect() {
  var run = state.reconnect;
  if (run.timer) clearTimeout(run.timer);
  run.timer = null;
}

function sessionLive(id) {
  return state.sessions.some(function (s) {
    return s.id === id && s.live;
  });
}

// Called when the page's own socket of session id closed with the overflow code
// after being open since openedAt (ms). Returns whether a reconnect is scheduled.
export function reconnectAfterOverflow(id, socket, openedAt) {
  if (state.active !== id || !sessionLive(id)) return false;
  var run = state.reconnect;
  cancelReconnect();
  if (run.session !== id || (openedAt && Date.now() - openedAt >= RECONNECT_STABLE_MS)) {
    run.session = id;
    run.attempts = 0;
  }
  run.attempts += 1;
  run.timer = setTimeout(function () {
    run.timer = null;
    // A selection, a deletion or the session's end since the close decides instead.
    if (state.socket !== socket || state.active !== id || !sessionLive(id)) return;
    connectWS(id);
  }, reconnectDelay(run.attempts));
  return true;
}
