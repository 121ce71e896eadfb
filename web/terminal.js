// The terminal emulator of the selected session: creating it, chained writes,
// paints, and keeping it at a size the session can use.

import { HEADLESS, state } from "./state.js";
import { $ } from "./page.js";
import { queueTerminalInput } from "./terminal-input.js";

export const STANDARD_TERMINAL_COLS = 120;
export const STANDARD_TERMINAL_ROWS = 36;
const MIN_TERMINAL_COLS = 80;
const MIN_TERMINAL_ROWS = 20;
export const STANDARD_TERMINAL_FONT_FAMILY = "Menlo, Consolas, monospace";
export const STANDARD_TERMINAL_FONT_SIZE = 13;
export const STANDARD_TERMINAL_LINE_HEIGHT = 1.2;

const WRITE_DONE_LIMIT_MS = 100;
const PAINT_LIMIT_MS = 50;

function terminalTheme() {
  return { background: "#1f2521", foreground: "#c6d0c7", cursor: "#c6d0c7" };
}

export function disposeAnchorGuard() {
  var guard = state.anchorGuard;
  // Cleared before the marker goes, so its dispose event does not count as a break.
  state.anchorGuard = null;
  if (guard && guard.marker && !guard.marker.isDisposed) {
    try {
      guard.marker.dispose();
    } catch (err) {
      /* already gone */
    }
  }
}

export function initTerminal() {
  disposeAnchorGuard();
  state.generation += 1;
  if (state.sizeObserver) {
    state.sizeObserver.disconnect();
    state.sizeObserver = null;
  }
  if (state.windowResizeListener) {
    window.removeEventListener("resize", state.windowResizeListener);
    state.windowResizeListener = null;
  }
  if (state.term) {
    try {
      state.term.dispose();
    } catch (err) {
      /* ignore */
    }
  }
  state.term = null;
  state.fit = null;
  state.writeQueue = Promise.resolve();
  state.inputQueue = Promise.resolve();
  state.snapshotQueue = Promise.resolve();
  state.snapshotBatches = [];
  state.lastSentSize = null;

  var container = $("terminal");
  container.replaceChildren();
  if (typeof window.Terminal !== "function") return null;

  var term = new window.Terminal({
    cols: STANDARD_TERMINAL_COLS,
    rows: STANDARD_TERMINAL_ROWS,
    cursorBlink: true,
    convertEol: true,
    fontFamily: STANDARD_TERMINAL_FONT_FAMILY,
    fontSize: STANDARD_TERMINAL_FONT_SIZE,
    lineHeight: STANDARD_TERMINAL_LINE_HEIGHT,
    letterSpacing: 0,
    theme: terminalTheme(),
  });
  state.term = term;

  if (HEADLESS) {
    term.open(container);
    term.resize(STANDARD_TERMINAL_COLS, STANDARD_TERMINAL_ROWS);
    return term;
  }

  if (window.FitAddon && typeof window.FitAddon.FitAddon === "function") {
    var fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    state.fit = fit;
  }
  term.open(container);
  resizeTerm();
  requestAnimationFrame(function () {
    if (state.term === term) resizeTerm();
  });
  setTimeout(function () {
    if (state.term === term) resizeTerm();
  }, 120);
  term.onData(function (data) {
    if (state.term === term) queueTerminalInput(data);
  });
  state.windowResizeListener = function () {
    if (state.term === term) resizeTerm();
  };
  window.addEventListener("resize", state.windowResizeListener);
  if (typeof ResizeObserver === "function") {
    var target = container.parentElement || container;
    state.sizeObserver = new ResizeObserver(function () {
      if (state.term === term) resizeTerm();
    });
    state.sizeObserver.observe(target);
  }
  return term;
}

export function writeTerminal(data, term) {
  var target = term || state.term;
  if (!target || data === undefined || data === null || data.length === 0) return state.writeQueue;
  var next = state.writeQueue.then(function () {
    return new Promise(function (resolve) {
      var done = false;
      var timer = setTimeout(finish, WRITE_DONE_LIMIT_MS);
      function finish() {
        if (done) return;
        done = true;
        clearTimeout(timer);
        resolve();
      }
      try {
        if (typeof target.write === "function" && target.write.length >= 2) {
          target.write(data, finish);
        } else {
          target.write(data);
          finish();
        }
      } catch (err) {
        finish();
      }
    });
  });
  state.writeQueue = next;
  return next;
}

export function pendingTerminalWrites() {
  return state.writeQueue;
}

export function waitForNextPaint() {
  return new Promise(function (resolve) {
    var done = false;
    function finish() {
      if (done) return;
      done = true;
      resolve();
    }
    if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(finish);
      setTimeout(finish, PAINT_LIMIT_MS);
    } else {
      setTimeout(finish, 16);
    }
  });
}

// ---- size -----------------------------------------------------------------

function fitTerminalToContainer() {
  var term = state.term;
  if (!term || HEADLESS) return null;
  if (state.fit) {
    try {
      state.fit.fit();
    } catch (err) {
      /* a hidden container cannot be measured */
    }
  }
  var cols = term.cols;
  var rows = term.rows;
  if (!cols || !rows) {
    cols = STANDARD_TERMINAL_COLS;
    rows = STANDARD_TERMINAL_ROWS;
    term.resize(cols, rows);
  } else if (cols < MIN_TERMINAL_COLS || rows < MIN_TERMINAL_ROWS) {
    // Each side on its own: a box too narrow for the smallest width still
    // takes its fitted rows, so the prompt row stays inside it; the side that
    // is too small takes the smallest size the session accepts, the least
    // that can fall outside the box.
    cols = Math.max(cols, MIN_TERMINAL_COLS);
    rows = Math.max(rows, MIN_TERMINAL_ROWS);
    term.resize(cols, rows);
  }
  return { cols: cols, rows: rows };
}

function sendTerminalResize(cols, rows) {
  if (HEADLESS) return false;
  if (!(cols >= MIN_TERMINAL_COLS && rows >= MIN_TERMINAL_ROWS)) return false;
  var last = state.lastSentSize;
  if (last && last.cols === cols && last.rows === rows) return false;
  var socket = state.socket;
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  try {
    socket.send(JSON.stringify({ type: "resize", cols: cols, rows: rows }));
  } catch (err) {
    return false;
  }
  state.lastSentSize = { cols: cols, rows: rows };
  return true;
}

export function resizeTerm() {
  var size = fitTerminalToContainer();
  if (size) sendTerminalResize(size.cols, size.rows);
  return size;
}

export function syncHeadlessTerminalSize(cols, rows) {
  var term = state.term;
  if (!HEADLESS || !term) return false;
  cols = Number(cols);
  rows = Number(rows);
  if (!(cols >= MIN_TERMINAL_COLS && rows >= MIN_TERMINAL_ROWS)) return false;
  if (term.cols === cols && term.rows === rows) return false;
  term.resize(cols, rows);
  return true;
}
