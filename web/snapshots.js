// Answering the service's snapshot requests: batching, stable captures, replies.

import { HEADLESS, state } from "./state.js";
import { delay, intOr } from "./page.js";
import { pendingTerminalWrites, resizeTerm, waitForNextPaint } from "./terminal.js";
import { contextCurrent, currentContext } from "./terminal-socket.js";
import { prepareSnapshotAnchorGuard, terminalVisibleSnapshotWithSource } from "./screen-reading.js";

const SNAPSHOT_SETTLE_MS = 40;
const SNAPSHOT_ATTEMPTS = 3;

function sameReading(a, b) {
  return (
    a.data === b.data &&
    a.source === b.source &&
    a.renderEpoch === b.renderEpoch &&
    a.bufferType === b.bufferType &&
    a.bufferAtCapacity === b.bufferAtCapacity &&
    a.anchorGuardActive === b.anchorGuardActive &&
    a.continuityVersion === b.continuityVersion &&
    a.anchorGuardLine === b.anchorGuardLine &&
    a.cursorLine === b.cursorLine
  );
}

async function captureTerminalSnapshot(ctx) {
  await pendingTerminalWrites();
  for (var attempt = 0; attempt < SNAPSHOT_ATTEMPTS; attempt++) {
    if (!contextCurrent(ctx)) return null;
    if (!HEADLESS) resizeTerm();
    await waitForNextPaint();
    await waitForNextPaint();
    var first = terminalVisibleSnapshotWithSource(ctx.term, ctx.generation);
    await delay(SNAPSHOT_SETTLE_MS);
    await pendingTerminalWrites();
    await waitForNextPaint();
    var second = terminalVisibleSnapshotWithSource(ctx.term, ctx.generation);
    if (!contextCurrent(ctx)) return null;
    if (sameReading(first, second)) return second;
  }
  return null;
}

function snapshotMessage(reading, requestId) {
  var message = {
    type: "snapshot",
    data: typeof reading.data === "string" ? reading.data : "",
    source: reading.source || "unknown",
    render_epoch: reading.renderEpoch || 0,
    buffer_type: reading.bufferType || "unknown",
    buffer_at_capacity: Boolean(reading.bufferAtCapacity),
    anchor_guard_active: Boolean(reading.anchorGuardActive),
    continuity_version: reading.continuityVersion || 0,
    anchor_guard_line: intOr(reading.anchorGuardLine, -1),
    cursor_line: intOr(reading.cursorLine, -1),
  };
  if (requestId) message.request_id = requestId;
  return message;
}

function sameContext(a, b) {
  return a.term === b.term && a.socket === b.socket && a.generation === b.generation && a.session === b.session;
}

export function enqueueSnapshotSync(requestId, purpose, ctx) {
  var context = ctx || currentContext();
  var trimmed = String(purpose || "").trim();
  var id = String(requestId || "");
  var open = state.snapshotBatches;
  var latest = open.length ? open[open.length - 1] : null;
  if (latest && latest.purpose === trimmed && sameContext(latest.ctx, context)) {
    latest.ids.push(id);
    return latest.done;
  }
  var batch = { purpose: trimmed, ctx: context, ids: [id], done: null };
  open.push(batch);
  var batches = open;
  batch.done = state.snapshotQueue.then(function () {
    return runSnapshotBatch(batch);
  }).catch(function () {}).then(function () {
    var at = batches.indexOf(batch);
    if (at !== -1) batches.splice(at, 1);
  });
  state.snapshotQueue = batch.done;
  return batch.done;
}

async function runSnapshotBatch(batch) {
  var ctx = batch.ctx;
  if (!contextCurrent(ctx)) return false;
  if (batch.purpose === "input_baseline") {
    // The guard marks the screen the round starts from, so it is set on the
    // buffer once everything received before the request is written. A
    // renderer that has just connected (a new session's first input starts
    // it) is still writing the session's history: set at once, the guard
    // would find an empty buffer and the round's reply could not be anchored.
    await pendingTerminalWrites();
    if (!contextCurrent(ctx)) return false;
    prepareSnapshotAnchorGuard(ctx.term, ctx.generation);
  }
  var reading = await captureTerminalSnapshot(ctx);
  var at = state.snapshotBatches.indexOf(batch);
  if (at !== -1) state.snapshotBatches.splice(at, 1);
  if (!reading || !contextCurrent(ctx)) return false;
  batch.ids.forEach(function (id) {
    ctx.socket.send(JSON.stringify(snapshotMessage(reading, id)));
  });
  return true;
}

export async function syncSnapshotNow(requestId) {
  var ctx = currentContext();
  if (!contextCurrent(ctx)) return false;
  var reading = await captureTerminalSnapshot(ctx);
  if (!reading || !contextCurrent(ctx)) return false;
  ctx.socket.send(JSON.stringify(snapshotMessage(reading, requestId || "")));
  return true;
}
