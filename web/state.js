// The page's state, and what the page learns from its own address.


export const BOT_BASE = (function () {
  var match = /^\/bots\/[a-z0-9-]+/.exec(window.location.pathname);
  return match ? match[0] : "";
})();

export const QUERY = new URLSearchParams(window.location.search);
export const HEADLESS = QUERY.get("headless") === "1";

export const state = {
  sessions: [],
  active: "",
  search: "",
  socket: null,
  decoder: null,
  term: null,
  fit: null,
  generation: 0,
  writeQueue: Promise.resolve(),
  inputQueue: Promise.resolve(),
  snapshotQueue: Promise.resolve(),
  snapshotBatches: [],
  renderEpoch: 0,
  lastObservation: null,
  anchorGuard: null,
  lastSentSize: null,
  sizeObserver: null,
  windowResizeListener: null,
  renderedListKey: "",
  // the run of reconnects after overflow closes: its session, attempts so far, pending timer
  reconnect: { session: "", attempts: 0, timer: null },
  // settings and first use
  config: null,
  security: null,
  larkRegistration: null,
  presetEdit: null,
  startupJsonDirty: false,
};
