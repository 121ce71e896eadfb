// Reading the emulator's screen as text, with the continuity fields that tell the
// service whether two readings belong to one rendering.

import { state } from "./state.js";
import { disposeAnchorGuard } from "./terminal.js";

const SNAPSHOT_CONTINUITY_VERSION = 2;

const ANCHOR_GUARD_LOGICAL_LINES = 64;

function activeBuffer(term) {
  try {
    return term && term.buffer ? term.buffer.active : null;
  } catch (err) {
    return null;
  }
}

function snapshotBufferType(term, buffer) {
  if (!buffer) return "none";
  if (typeof buffer.type === "string" && buffer.type.trim()) return buffer.type.trim().toLowerCase();
  try {
    if (term && term.buffer) {
      if (buffer === term.buffer.normal) return "normal";
      if (buffer === term.buffer.alternate) return "alternate";
    }
  } catch (err) {
    /* fall through */
  }
  return "unknown";
}

function bufferAtCapacity(term, buffer, type) {
  if (type !== "normal" || !term || !buffer) return false;
  var length = buffer.length;
  var rows = term.rows;
  var scrollback = term.options ? term.options.scrollback : undefined;
  if (typeof length !== "number" || typeof rows !== "number" || typeof scrollback !== "number") return false;
  return length >= rows + scrollback;
}

function anchorGuardActive(term, buffer, generation) {
  var guard = state.anchorGuard;
  if (!guard) return false;
  if (!guard.marker || guard.marker.isDisposed) {
    state.anchorGuard = null;
    state.renderEpoch += 1;
    return false;
  }
  return guard.term === term && guard.buffer === buffer && guard.generation === generation;
}

function observeSnapshotRenderContinuity(term, buffer, generation) {
  var length = buffer && typeof buffer.length === "number" ? buffer.length : 0;
  var last = state.lastObservation;
  var broken =
    !last || last.term !== term || last.buffer !== buffer || last.generation !== generation || length < last.length;
  if (broken) {
    if (last) disposeAnchorGuard();
    state.renderEpoch += 1;
  }
  state.lastObservation = { term: term, buffer: buffer, generation: generation, length: length };
  var type = snapshotBufferType(term, buffer);
  return {
    continuityVersion: SNAPSHOT_CONTINUITY_VERSION,
    renderEpoch: state.renderEpoch,
    bufferType: type,
    bufferAtCapacity: bufferAtCapacity(term, buffer, type),
    anchorGuardActive: anchorGuardActive(term, buffer, generation),
  };
}

function physicalLineText(line) {
  var length = null;
  try {
    if (line._line && typeof line._line.getTrimmedLength === "function") length = line._line.getTrimmedLength();
  } catch (err) {
    length = null;
  }
  if (typeof length !== "number" && typeof line.getCell === "function") {
    length = 0;
    for (var x = line.length - 1; x >= 0; x--) {
      var cell = line.getCell(x);
      if (cell && (cell.getCode() !== 0 || cell.getChars() !== "")) {
        length = x + 1;
        break;
      }
    }
  }
  if (typeof length === "number") return line.translateToString(false, 0, length);
  return line.translateToString(true);
}

function terminalBufferLogicalSnapshot(buffer) {
  var logical = [];
  if (!buffer) return { text: "", lines: [] };
  for (var y = 0; y < buffer.length; y++) {
    var line = buffer.getLine(y);
    if (!line) continue;
    var text = physicalLineText(line);
    if (line.isWrapped && logical.length) {
      var prev = logical[logical.length - 1];
      prev.text += text;
      prev.last = y;
    } else {
      logical.push({ text: text, first: y, last: y });
    }
  }
  var start = 0;
  var end = logical.length;
  while (start < end && !logical[start].text.trim()) start++;
  while (end > start && !logical[end - 1].text.trim()) end--;
  var lines = logical.slice(start, end);
  return {
    text: lines
      .map(function (l) {
        return l.text;
      })
      .join("\n"),
    lines: lines,
  };
}

function logicalIndexOf(lines, physical) {
  for (var i = lines.length - 1; i >= 0; i--) {
    if (physical >= lines[i].first && physical <= lines[i].last) return i;
  }
  return -1;
}

export function terminalVisibleSnapshotWithSource(term, generation) {
  if (arguments.length === 0) {
    term = state.term;
    generation = state.generation;
  }
  if (!term) {
    var none = observeSnapshotRenderContinuity(null, null, generation);
    return Object.assign({ data: "", source: "none" }, none, { anchorGuardLine: -1, cursorLine: -1 });
  }
  var buffer = activeBuffer(term);
  var continuity = observeSnapshotRenderContinuity(term, buffer, generation);
  var logical = terminalBufferLogicalSnapshot(buffer);
  if (logical.text) {
    var guardLine = -1;
    var guard = state.anchorGuard;
    if (continuity.anchorGuardActive && guard && guard.marker && typeof guard.marker.line === "number") {
      guardLine = logicalIndexOf(logical.lines, guard.marker.line);
    }
    var cursorLine = -1;
    if (buffer && typeof buffer.baseY === "number" && typeof buffer.cursorY === "number") {
      cursorLine = logicalIndexOf(logical.lines, buffer.baseY + buffer.cursorY);
    }
    return {
      data: logical.text,
      source: "buffer",
      continuityVersion: continuity.continuityVersion,
      renderEpoch: continuity.renderEpoch,
      bufferType: continuity.bufferType,
      bufferAtCapacity: continuity.bufferAtCapacity,
      anchorGuardActive: guardLine >= 0,
      anchorGuardLine: guardLine,
      cursorLine: cursorLine,
    };
  }
  var domText = terminalDOMVisibleSnapshot(term);
  if (domText) {
    return {
      data: domText,
      source: "dom",
      continuityVersion: continuity.continuityVersion,
      renderEpoch: continuity.renderEpoch,
      bufferType: "dom",
      bufferAtCapacity: false,
      anchorGuardActive: false,
      anchorGuardLine: -1,
      cursorLine: -1,
    };
  }
  return {
    data: "",
    source: "empty",
    continuityVersion: continuity.continuityVersion,
    renderEpoch: continuity.renderEpoch,
    bufferType: "empty",
    bufferAtCapacity: false,
    anchorGuardActive: false,
    anchorGuardLine: -1,
    cursorLine: -1,
  };
}

export function prepareSnapshotAnchorGuard(term, generation) {
  var buffer = activeBuffer(term);
  observeSnapshotRenderContinuity(term, buffer, generation);
  disposeAnchorGuard();
  // Every line end starts a new rendering epoch, guard or not.
  state.renderEpoch += 1;
  if (!term || !buffer || typeof term.registerMarker !== "function") return null;
  if (snapshotBufferType(term, buffer) !== "normal") return null;
  var length = buffer.length;
  if (!(length > 0)) return null;
  var cursor = buffer.baseY + buffer.cursorY;
  cursor = Math.max(0, Math.min(length - 1, cursor));
  var logical = terminalBufferLogicalSnapshot(buffer);
  if (!logical.lines.length) return null;
  var index = Math.max(0, logical.lines.length - ANCHOR_GUARD_LOGICAL_LINES);
  var target = logical.lines[index].first;
  var marker = null;
  try {
    marker = term.registerMarker(target - cursor);
  } catch (err) {
    marker = null;
  }
  if (!marker || marker.isDisposed || marker.line !== target) {
    if (marker && !marker.isDisposed) marker.dispose();
    return null;
  }
  var guard = { marker: marker, term: term, buffer: buffer, generation: generation };
  state.anchorGuard = guard;
  marker.onDispose(function () {
    // The line left the scrollback: the rendering can no longer be anchored there.
    if (state.anchorGuard === guard) {
      state.anchorGuard = null;
      state.renderEpoch += 1;
    }
  });
  return guard;
}

function textColumns(text) {
  var cols = 0;
  for (var ch of text) {
    var c = ch.codePointAt(0);
    if ((c >= 0x300 && c <= 0x36f) || (c >= 0xfe00 && c <= 0xfe0f)) continue;
    if (
      (c >= 0x1100 && c <= 0x115f) ||
      c === 0x2329 ||
      c === 0x232a ||
      (c >= 0x2e80 && c <= 0xa4cf && c !== 0x303f) ||
      (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe10 && c <= 0xfe19) ||
      (c >= 0xfe30 && c <= 0xfe6f) ||
      (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6)
    ) {
      cols += 2;
    } else {
      cols += 1;
    }
  }
  return cols;
}

function terminalCellWidth(term) {
  try {
    var width = term._core._renderService.dimensions.css.cell.width;
    if (width > 0) return width;
  } catch (err) {
    /* not public */
  }
  var measure = document.querySelector("#terminal .xterm-char-measure-element");
  if (measure) {
    var rect = measure.getBoundingClientRect();
    var chars = (measure.textContent || "").length || 1;
    if (rect.width > 0) return rect.width / chars;
  }
  return 8;
}

function terminalDOMVisibleSnapshot(term) {
  var rows = document.querySelectorAll("#terminal .xterm-rows > div");
  if (!rows.length) return "";
  var cellWidth = terminalCellWidth(term || state.term);
  var out = [];
  rows.forEach(function (row) {
    var spans = row.querySelectorAll("span");
    var text = "";
    if (!spans.length) {
      text = row.textContent || "";
    } else {
      var edge = row.getBoundingClientRect().left;
      spans.forEach(function (span) {
        var piece = (span.textContent || "").replace(/\u00a0/g, " ").replace(/\u200b/g, "");
        var rect = span.getBoundingClientRect();
        var gap = rect.left - edge;
        if (gap > cellWidth * 0.6) text += " ".repeat(Math.round(gap / cellWidth));
        text += piece;
        edge = rect.width > 0 ? rect.right : rect.left + textColumns(piece) * cellWidth;
      });
    }
    out.push(text.replace(/\s+$/, ""));
  });
  while (out.length && !out[out.length - 1]) out.pop();
  return out.join("\n").trim();
}

export function terminalVisibleSnapshot() {
  return terminalVisibleSnapshotWithSource(state.term, state.generation).data;
}

export function terminalSnapshotMetadata() {
  var reading = terminalVisibleSnapshotWithSource(state.term, state.generation);
  return {
    source: reading.source,
    continuityVersion: reading.continuityVersion,
    renderEpoch: reading.renderEpoch,
    bufferType: reading.bufferType,
    bufferAtCapacity: reading.bufferAtCapacity,
    anchorGuardActive: reading.anchorGuardActive,
    anchorGuardLine: reading.anchorGuardLine,
    cursorLine: reading.cursorLine,
    textLength: reading.data.length,
    lineCount: reading.data ? reading.data.split("\n").length : 0,
    generation: state.generation,
    socketState: state.socket ? state.socket.readyState : -1,
  };
}
