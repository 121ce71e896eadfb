// Kivo console: the session list, the terminal of the selected session and the
// page's end of the terminal WebSocket, then the settings and first-use dialogs.
// The same page runs inside the service's headless renderer (?session=<id>&headless=1),
// where it only keeps the terminal at the session's size and answers snapshot requests.
(function () {
  "use strict";

  // ---------------------------------------------------------------------------
  // Constants
  // ---------------------------------------------------------------------------

  var STANDARD_TERMINAL_COLS = 120;
  var STANDARD_TERMINAL_ROWS = 36;
  var MIN_TERMINAL_COLS = 80;
  var MIN_TERMINAL_ROWS = 20;
  var STANDARD_TERMINAL_FONT_FAMILY = "Menlo, Consolas, monospace";
  var STANDARD_TERMINAL_FONT_SIZE = 13;
  var STANDARD_TERMINAL_LINE_HEIGHT = 1.2;
  var SNAPSHOT_CONTINUITY_VERSION = 2;
  var SESSION_POLL_MS = 3000;
  var SOCKET_CLOSE_RELOAD_MS = 300;
  var WRITE_DONE_LIMIT_MS = 100;
  var PAINT_LIMIT_MS = 50;
  var SNAPSHOT_SETTLE_MS = 40;
  var SNAPSHOT_ATTEMPTS = 3;
  var ANCHOR_GUARD_LOGICAL_LINES = 64;
  var DEFAULT_SESSION_NAME = "默认会话";
  var DEFAULT_AGENT_PRESET_CODE = "999999";
  var FEISHU_CHAT_APPLINK = "https://applink.feishu.cn/client/chat/open";
  var FEISHU_APP_CONSOLE = "https://open.feishu.cn/app";

  var BOT_BASE = (function () {
    var match = /^\/bots\/[a-z0-9-]+/.exec(window.location.pathname);
    return match ? match[0] : "";
  })();

  var QUERY = new URLSearchParams(window.location.search);
  var HEADLESS = QUERY.get("headless") === "1";

  var BUILTIN_AGENT_LABELS = {
    codex: "Codex",
    claude: "Claude Code",
    viruz: "Viruz",
    "viruz-codex": "Viruz X Codex",
    "viruz-claude": "Viruz X Claude Code",
    aiden: "Viruz",
    "aiden-codex": "Viruz X Codex",
    "aiden-claude": "Viruz X Claude Code",
    traecli: "TRAE CLI",
  };

  var NUMBER_FIELDS = [
    { id: "cfg-fast-waiting", key: "fast_waiting_transition_ms", fallback: 5000 },
    { id: "cfg-conservative-waiting", key: "conservative_waiting_transition_ms", fallback: 5000 },
    { id: "cfg-auto-refresh-interval", key: "lark_auto_refresh_interval_ms", fallback: 5000 },
    { id: "cfg-headless-snapshot-timeout", key: "headless_snapshot_timeout_ms", fallback: 10000 },
    { id: "cfg-lark-max-lines", key: "lark_notify_max_lines", fallback: 100 },
    { id: "cfg-lark-fallback-tail-lines", key: "lark_notify_fallback_tail_lines", fallback: 100 },
  ];

  // ---------------------------------------------------------------------------
  // Page state
  // ---------------------------------------------------------------------------

  var state = {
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
    // console half
    config: null,
    security: null,
    larkRegistration: null,
    presetEdit: null,
    startupJsonDirty: false,
  };

  function $(id) {
    return document.getElementById(id);
  }

  function el(tag, props, children) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (key) {
        var value = props[key];
        if (value === undefined || value === null) return;
        if (key === "text") node.textContent = value;
        else if (key === "className") node.className = value;
        else if (key === "dataset") Object.assign(node.dataset, value);
        else if (key.slice(0, 2) === "on" && typeof value === "function") node.addEventListener(key.slice(2), value);
        else if (key in node && typeof value !== "string") node[key] = value;
        else node.setAttribute(key, value);
      });
    }
    (children || []).forEach(function (child) {
      if (child === null || child === undefined) return;
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
    return node;
  }

  function delay(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  // ---------------------------------------------------------------------------
  // Requests
  // ---------------------------------------------------------------------------

  function api(path, options) {
    var opts = Object.assign({ credentials: "same-origin", cache: "no-store" }, options || {});
    var url = path.indexOf("/api/sessions") === 0 ? BOT_BASE + path : path;
    var headers = new Headers(opts.headers || {});
    var multipart = typeof FormData !== "undefined" && opts.body instanceof FormData;
    if (!multipart && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
    opts.headers = headers;
    return fetch(url, opts).then(function (res) {
      if (!res.ok) {
        return res
          .json()
          .catch(function () {
            return null;
          })
          .then(function (body) {
            var message = body && typeof body.error === "string" && body.error ? body.error : res.statusText;
            var err = new Error(message || String(res.status));
            err.status = res.status;
            throw err;
          });
      }
      if (res.status === 204) return null;
      return res.json();
    });
  }

  function jsonBody(method, value) {
    return { method: method, body: JSON.stringify(value) };
  }

  // ---------------------------------------------------------------------------
  // Session list
  // ---------------------------------------------------------------------------

  function sessionShown(session) {
    return Boolean(session && session.live) && session.status !== "exited" && session.status !== "failed";
  }

  function visibleSessions() {
    var query = state.search.trim().toLowerCase();
    return state.sessions.filter(function (session) {
      if (!sessionShown(session)) return false;
      if (!query) return true;
      var hay = (String(session.name || "") + " " + String(session.id || "") + " " + String(session.status || "")).toLowerCase();
      return hay.indexOf(query) !== -1;
    });
  }

  function loadSessions() {
    return api("/api/sessions")
      .then(function (list) {
        state.sessions = Array.isArray(list) ? list : [];
        renderSessions();
        if (!state.active) {
          var wanted = QUERY.get("session") || "";
          var pick = null;
          if (wanted) {
            pick = state.sessions.find(function (s) {
              return s.id === wanted && s.live;
            });
          }
          // The headless renderer serves one named session only; handing it another
          // session would answer that session's snapshots from the wrong page.
          if (!pick && !HEADLESS) {
            pick = state.sessions.find(function (s) {
              return s.live && s.status !== "exited" && s.status !== "failed";
            });
          }
          if (pick) selectSession(pick.id);
        }
      })
      .catch(function () {
        // The next poll tries again.
      });
  }

  function formatTime(value) {
    if (!value) return "";
    var date = new Date(value);
    if (isNaN(date.getTime())) return "";
    return date.toLocaleString();
  }

  function agentLabelForSession(session) {
    if (!session) return "";
    if (session.agent_name) return String(session.agent_name);
    var id = String(session.last_agent_id || "").trim().toLowerCase();
    var kind = String(session.last_agent_kind || "").trim().toLowerCase();
    if (id && state.config) {
      var agent = configuredAgents(state.config).find(function (a) {
        return a.id === id;
      });
      if (agent && agent.name) return agent.name;
    }
    if (id && BUILTIN_AGENT_LABELS[id]) return BUILTIN_AGENT_LABELS[id];
    if (kind && BUILTIN_AGENT_LABELS[kind]) return BUILTIN_AGENT_LABELS[kind];
    return String(session.last_agent_id || "");
  }

  function feishuChatURL(chatId) {
    return FEISHU_CHAT_APPLINK + "?openChatId=" + encodeURIComponent(chatId);
  }

  function renderSessions() {
    var shown = visibleSessions();
    $("session-count").textContent = String(shown.length);
    var key = JSON.stringify([state.active, shown]);
    if (key !== state.renderedListKey) {
      state.renderedListKey = key;
      var list = $("sessions");
      var fragment = document.createDocumentFragment();
      shown.forEach(function (session) {
        var isActive = session.id === state.active;
        var status = String(session.status || "");
        var name = String(session.name || session.id || "");
        var select = el(
          "button",
          {
            type: "button",
            className: "session-select",
            "aria-pressed": isActive ? "true" : "false",
            onclick: function () {
              selectSession(session.id);
            },
          },
          [
            el("span", { className: "session-name", text: name }),
            el("span", { className: "session-meta" }, [
              el("span", { className: "session-badge status-" + status, text: status }),
              el("span", { className: "session-time", text: formatTime(session.updated_at) }),
            ]),
          ]
        );
        var remove = el("button", {
          type: "button",
          className: "session-delete",
          text: "删除",
          "aria-label": "删除会话：" + name,
          onclick: function () {
            deleteSession(session.id);
          },
        });
        var article = el("article", { className: "session session-" + status + (isActive ? " active" : "") }, [select, remove]);
        article.dataset.sessionId = String(session.id);
        fragment.appendChild(article);
      });
      list.replaceChildren(fragment);
    }
    renderActiveHeader();
  }

  function renderActiveHeader() {
    var session = visibleSessions().find(function (s) {
      return s.id === state.active;
    });
    var header = $("session-header");
    var context = $("session-context");
    var shell = $("terminal-shell");
    var empty = $("empty-state");
    if (!session) {
      header.hidden = true;
      context.hidden = true;
      shell.hidden = true;
      if (empty) empty.hidden = false;
      return;
    }
    var status = String(session.status || "");
    header.hidden = false;
    context.hidden = false;
    shell.hidden = false;
    if (empty) empty.hidden = true;
    $("active-title").textContent = String(session.name || session.id || "") + "（" + status + "）";
    var statusEl = $("session-status");
    statusEl.textContent = status;
    statusEl.className = "session-status status-" + status;
    var agent = agentLabelForSession(session);
    var agentEl = $("session-agent");
    agentEl.textContent = agent;
    agentEl.hidden = !agent;
    var dir = String(session.last_cwd || "");
    var dirEl = $("session-directory");
    dirEl.textContent = dir;
    dirEl.title = dir;
    dirEl.hidden = !dir;
    var link = $("session-feishu");
    if (session.lark_chat_id) {
      link.href = feishuChatURL(String(session.lark_chat_id));
      link.hidden = false;
    } else {
      link.hidden = true;
      link.removeAttribute("href");
    }
  }

  function selectSession(id) {
    state.active = id;
    renderSessions();
    var session = state.sessions.find(function (s) {
      return s.id === id;
    });
    if (session && session.live) {
      connectWS(id);
      return;
    }
    closeSocket();
    initTerminal();
    var term = state.term;
    var generation = state.generation;
    api("/api/sessions/" + encodeURIComponent(id) + "/output")
      .then(function (reply) {
        if (state.term !== term || state.generation !== generation) return;
        writeTerminal(reply && typeof reply.content === "string" ? reply.content : "", term);
      })
      .catch(function () {});
  }

  function deleteSession(id) {
    return api("/api/sessions/" + encodeURIComponent(id), { method: "DELETE" })
      .catch(function () {})
      .then(function () {
        if (state.active === id) {
          state.active = "";
          closeSocket();
          if (state.term) state.term.clear();
          renderSessions();
        }
        return loadSessions();
      });
  }

  // ---------------------------------------------------------------------------
  // Terminal emulator
  // ---------------------------------------------------------------------------

  function terminalTheme() {
    return { background: "#1f2521", foreground: "#c6d0c7", cursor: "#c6d0c7" };
  }

  function disposeAnchorGuard() {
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

  function initTerminal() {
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

  function writeTerminal(data, term) {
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

  function pendingTerminalWrites() {
    return state.writeQueue;
  }

  function waitForNextPaint() {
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

  // ---------------------------------------------------------------------------
  // Size
  // ---------------------------------------------------------------------------

  function fitTerminalToContainer() {
    var term = state.term;
    if (!term || HEADLESS) return null;
    var prevCols = term.cols;
    var prevRows = term.rows;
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
      cols = prevCols >= MIN_TERMINAL_COLS ? prevCols : STANDARD_TERMINAL_COLS;
      rows = prevRows >= MIN_TERMINAL_ROWS ? prevRows : STANDARD_TERMINAL_ROWS;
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

  function resizeTerm() {
    var size = fitTerminalToContainer();
    if (size) sendTerminalResize(size.cols, size.rows);
    return size;
  }

  function syncHeadlessTerminalSize(cols, rows) {
    var term = state.term;
    if (!HEADLESS || !term) return false;
    cols = Number(cols);
    rows = Number(rows);
    if (!(cols >= MIN_TERMINAL_COLS && rows >= MIN_TERMINAL_ROWS)) return false;
    if (term.cols === cols && term.rows === rows) return false;
    term.resize(cols, rows);
    return true;
  }

  // ---------------------------------------------------------------------------
  // WebSocket
  // ---------------------------------------------------------------------------

  function terminalWebSocketURL(id) {
    var scheme = window.location.protocol === "https:" ? "wss" : "ws";
    var url = scheme + "://" + window.location.host + BOT_BASE + "/api/sessions/" + encodeURIComponent(id) + "/ws";
    if (HEADLESS) url += "?headless=1";
    return url;
  }

  function closeSocket() {
    var socket = state.socket;
    state.socket = null;
    state.decoder = null;
    if (socket) {
      try {
        socket.close();
      } catch (err) {
        /* ignore */
      }
    }
  }

  function connectWS(id) {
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

    socket.addEventListener("open", function () {
      if (state.socket !== socket) return;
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
    socket.addEventListener("close", function () {
      if (state.socket === socket) {
        // Bytes of a character cut off by the end of the stream.
        var rest = decoder.decode();
        if (rest) writeTerminal(rest, term);
      }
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

  function currentContext() {
    return { term: state.term, socket: state.socket, generation: state.generation, session: state.active };
  }

  function contextCurrent(ctx) {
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

  // ---------------------------------------------------------------------------
  // Typed input
  // ---------------------------------------------------------------------------

  function queueTerminalInput(data) {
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

  function intOr(value, fallback) {
    return typeof value === "number" && Number.isInteger(value) ? value : fallback;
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

  // ---------------------------------------------------------------------------
  // Screen reading and continuity
  // ---------------------------------------------------------------------------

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

  function terminalVisibleSnapshotWithSource(term, generation) {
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

  function prepareSnapshotAnchorGuard(term, generation) {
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

  function terminalVisibleSnapshot() {
    return terminalVisibleSnapshotWithSource(state.term, state.generation).data;
  }

  function terminalSnapshotMetadata() {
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

  // ---------------------------------------------------------------------------
  // Snapshot requests
  // ---------------------------------------------------------------------------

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

  function enqueueSnapshotSync(requestId, purpose, ctx) {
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
    if (batch.purpose === "input_baseline") prepareSnapshotAnchorGuard(ctx.term, ctx.generation);
    var reading = await captureTerminalSnapshot(ctx);
    var at = state.snapshotBatches.indexOf(batch);
    if (at !== -1) state.snapshotBatches.splice(at, 1);
    if (!reading || !contextCurrent(ctx)) return false;
    batch.ids.forEach(function (id) {
      ctx.socket.send(JSON.stringify(snapshotMessage(reading, id)));
    });
    return true;
  }

  async function syncSnapshotNow(requestId) {
    var ctx = currentContext();
    if (!contextCurrent(ctx)) return false;
    var reading = await captureTerminalSnapshot(ctx);
    if (!reading || !contextCurrent(ctx)) return false;
    ctx.socket.send(JSON.stringify(snapshotMessage(reading, requestId || "")));
    return true;
  }

  // ---------------------------------------------------------------------------
  // Image paste
  // ---------------------------------------------------------------------------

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

  function handleImagePaste(event) {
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

  // ===========================================================================
  // Console half: security, settings dialog, first use
  // ===========================================================================

  function settingsAuthURL(page) {
    return page + "?next=" + encodeURIComponent(window.location.pathname + window.location.search);
  }

  function loadSecurityStatus() {
    return api("/api/settings/security/status").then(function (status) {
      state.security = status || {};
      renderRiskWarning();
      return state.security;
    });
  }

  function loadConfig() {
    return api("/api/config").then(function (config) {
      state.config = config || {};
      return state.config;
    });
  }

  function ensureSettingsAccess() {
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

  function renderRiskWarning() {
    var warning = $("settings-risk-warning");
    if (warning) warning.hidden = !(state.security && state.security.risk_warning);
  }

  function setStatus(node, text, kind) {
    if (!node) return;
    node.textContent = text || "";
    node.classList.remove("status-ok", "status-error");
    if (kind === "ok") node.classList.add("status-ok");
    if (kind === "error") node.classList.add("status-error");
  }

  function errorMessage(err) {
    if (err && typeof err.message === "string" && err.message) return err.message;
    return String(err || "");
  }

  // ---- agents -----------------------------------------------------------------

  function configuredAgents(config) {
    if (!config) return [];
    if (Array.isArray(config.agents) && config.agents.length) {
      return config.agents.map(function (agent) {
        agent = agent || {};
        return {
          id: String(agent.id || "").trim().toLowerCase(),
          name: String(agent.name || "").trim(),
          kind: String(agent.kind || "").trim().toLowerCase() || "custom",
          command: String(agent.command || "").trim(),
        };
      });
    }
    var command = String(config.agent_command || "").trim();
    if (!command) return [];
    var kind = String(config.agent_kind || "").trim().toLowerCase() || "custom";
    return [
      {
        id: kind,
        name: String(config.agent_name || "").trim() || "自定义 Agent",
        kind: kind,
        command: command,
      },
    ];
  }

  function visibleAgents(config) {
    var agents = configuredAgents(config);
    if (!config || config.available_agents === undefined) return agents;
    var available = (Array.isArray(config.available_agents) ? config.available_agents : []).map(function (option) {
      return String((option && option.id) || "").trim().toLowerCase();
    });
    return agents.filter(function (agent) {
      return agent.kind === "custom" || available.indexOf(agent.id) !== -1;
    });
  }

  function renderAgentSelect(select, selectedId, config) {
    var cfg = config || state.config;
    var agents = visibleAgents(cfg);
    var wanted = String(selectedId || (cfg && cfg.default_agent_id) || "").trim().toLowerCase();
    select.replaceChildren.apply(
      select,
      agents.map(function (agent) {
        return el("option", { value: agent.id, text: agent.name || "未命名 Agent" });
      })
    );
    select.value = wanted;
    if (select.value !== wanted) select.selectedIndex = -1;
    return agents;
  }

  // Keeps the record's agent list as the normalised one, so that edits in the
  // panel land in the very objects that the next save sends.
  function normaliseConfigAgents() {
    if (!state.config) return [];
    state.config.agents = configuredAgents(state.config);
    return state.config.agents;
  }

  function ensureDefaultAgentPreset() {
    if (!state.config) return "";
    var visible = visibleAgents(state.config);
    var current = String(state.config.default_agent_id || "").trim().toLowerCase();
    var found = visible.some(function (agent) {
      return agent.id === current;
    });
    if (!found) {
      state.config.default_agent_id = visible.length ? visible[0].id : "";
    }
    renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
    return state.config.default_agent_id;
  }

  function newCustomAgentId() {
    var suffix;
    if (window.crypto && typeof window.crypto.randomUUID === "function") suffix = window.crypto.randomUUID();
    else suffix = String(Date.now());
    return ("custom-" + suffix).toLowerCase();
  }

  function updateAgentStatus() {
    var agents = state.config ? state.config.agents || [] : [];
    var incomplete = agents.some(function (agent) {
      return agent.kind === "custom" && (!String(agent.name || "").trim() || !String(agent.command || "").trim());
    });
    $("cfg-agent-status").hidden = !incomplete;
  }

  function renderAgentPresetControls(focusId) {
    var agents = normaliseConfigAgents();
    var list = $("cfg-agent-list");
    var rows = [];
    agents.forEach(function (agent) {
      if (agent.kind !== "custom") return;
      var nameInput = el("input", {
        type: "text",
        maxlength: "40",
        value: agent.name,
        autocomplete: "off",
        "aria-label": "名称",
        oninput: function () {
          agent.name = nameInput.value;
          renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
          updateAgentStatus();
        },
      });
      var commandInput = el("input", {
        type: "text",
        value: agent.command,
        autocomplete: "off",
        spellcheck: "false",
        "aria-label": "启动命令",
        oninput: function () {
          agent.command = commandInput.value;
          updateAgentStatus();
        },
      });
      var isDefault = agent.id === String(state.config.default_agent_id || "").toLowerCase();
      var row = el("div", { className: "agent-row" + (isDefault ? " is-default" : "") }, [
        el("label", { className: "field" }, [el("span", { className: "field-label", text: "名称" }), nameInput]),
        el("label", { className: "field field-wide" }, [el("span", { className: "field-label", text: "启动命令" }), commandInput]),
        el("button", {
          type: "button",
          className: "button button-quiet row-delete",
          text: "删除",
          onclick: function () {
            removeCustomAgent(agent.id);
          },
        }),
      ]);
      row.dataset.agentId = agent.id;
      if (focusId && focusId === agent.id) row.dataset.focus = "1";
      rows.push(row);
    });
    list.replaceChildren.apply(list, rows);
    renderAgentSelect($("cfg-agent-preset"), state.config.default_agent_id);
    updateAgentStatus();
    var focusRow = list.querySelector('[data-focus="1"] input');
    if (focusRow) focusRow.focus();
  }

  function addCustomAgent() {
    if (!state.config) return;
    normaliseConfigAgents();
    var agent = { id: newCustomAgentId(), name: "", kind: "custom", command: "" };
    state.config.agents.push(agent);
    state.config.default_agent_id = agent.id;
    renderAgentPresetControls(agent.id);
  }

  function removeCustomAgent(id) {
    if (!state.config) return;
    var agents = normaliseConfigAgents();
    var at = agents.findIndex(function (agent) {
      return agent.id === id;
    });
    if (at === -1) return;
    agents.splice(at, 1);
    if (String(state.config.default_agent_id || "").toLowerCase() === id) {
      state.config.default_agent_id = "";
      ensureDefaultAgentPreset();
    }
    renderAgentPresetControls();
  }

  // ---- workspaces -------------------------------------------------------------

  function workspaceRowsFromField() {
    try {
      var parsed = JSON.parse($("cfg-workspace-options").value || "[]");
      return Array.isArray(parsed) ? parsed : [];
    } catch (err) {
      return [];
    }
  }

  function writeWorkspaceRows(rows) {
    $("cfg-workspace-options").value = JSON.stringify(rows, null, 2);
  }

  function renderWorkspaceRows(focusLast) {
    var rows = workspaceRowsFromField();
    var list = $("cfg-workspace-list");
    var nodes = rows.map(function (row, index) {
      row = row || {};
      var label = el("input", {
        type: "text",
        value: String(row.label || ""),
        autocomplete: "off",
        oninput: function () {
          var all = workspaceRowsFromField();
          if (all[index]) all[index].label = label.value;
          writeWorkspaceRows(all);
        },
      });
      var value = el("input", {
        type: "text",
        value: String(row.value || ""),
        autocomplete: "off",
        spellcheck: "false",
        oninput: function () {
          var all = workspaceRowsFromField();
          if (all[index]) all[index].value = value.value;
          writeWorkspaceRows(all);
        },
      });
      return el("div", { className: "workspace-row" }, [
        el("label", { className: "field" }, [el("span", { className: "field-label", text: "名称" }), label]),
        el("label", { className: "field field-wide" }, [el("span", { className: "field-label", text: "绝对路径" }), value]),
        el("button", {
          type: "button",
          className: "button button-quiet row-delete",
          text: "删除",
          "aria-label": "删除目录",
          onclick: function () {
            var all = workspaceRowsFromField();
            all.splice(index, 1);
            writeWorkspaceRows(all);
            renderWorkspaceRows();
          },
        }),
      ]);
    });
    list.replaceChildren.apply(list, nodes);
    if (focusLast && nodes.length) nodes[nodes.length - 1].querySelector("input").focus();
  }

  function addWorkspaceRow() {
    var rows = workspaceRowsFromField();
    rows.push({ label: "", value: "" });
    writeWorkspaceRows(rows);
    renderWorkspaceRows(true);
  }

  function renderWorkspaceSummary() {
    var dir = $("cfg-default-workspace-dir").value.trim();
    $("cfg-workspace-summary").textContent = dir
      ? "新会话会在当前默认目录中启动 Agent：" + dir
      : "新会话会在默认目录中启动 Agent：~/Kivo_Workspace/default_dir";
  }

  // ---- drop-line rules ---------------------------------------------------------

  var DROP_RULE_KINDS = [
    { value: "line", label: "行过滤" },
    { value: "block_head", label: "块首行过滤" },
    { value: "line_group", label: "行内分组过滤" },
  ];
  var DROP_BLOCK_ACTIONS = [
    { value: "drop_block", label: "隐藏整个块" },
    { value: "keep_head", label: "只保留首行" },
  ];

  function normalizeDropGroups(groups) {
    var items;
    if (Array.isArray(groups)) items = groups;
    else if (groups === undefined || groups === null) items = [];
    else items = String(groups).split(/[\s,，、]+/);
    var seen = [];
    items.forEach(function (item) {
      if (typeof item === "string" && !item.trim()) return;
      var n = Number(item);
      if (Number.isInteger(n) && n > 0 && seen.indexOf(n) === -1) seen.push(n);
    });
    return seen;
  }

  function normalizeDropRule(rule) {
    if (typeof rule === "string") {
      return { title: "", kind: "line", pattern: rule.trim(), action: "", groups: [] };
    }
    rule = rule && typeof rule === "object" ? rule : {};
    var kind = DROP_RULE_KINDS.some(function (k) {
      return k.value === rule.kind;
    })
      ? rule.kind
      : "line";
    var action = "";
    if (kind === "block_head") {
      action = DROP_BLOCK_ACTIONS.some(function (a) {
        return a.value === rule.action;
      })
        ? rule.action
        : "drop_block";
    }
    return {
      title: String(rule.title || "").trim(),
      kind: kind,
      pattern: String(rule.pattern || "").trim(),
      action: action,
      groups: kind === "line_group" ? normalizeDropGroups(rule.groups) : [],
    };
  }

  function readJSONList(fieldId) {
    try {
      var parsed = JSON.parse($(fieldId).value || "[]");
      return Array.isArray(parsed) ? parsed : null;
    } catch (err) {
      return null;
    }
  }

  function writeDropRules(rules) {
    $("cfg-drop-patterns").value = JSON.stringify(rules, null, 2);
  }

  function renderDropRules() {
    var list = $("cfg-drop-rule-list");
    var rules = readJSONList("cfg-drop-patterns");
    if (rules === null) {
      list.replaceChildren(el("p", { className: "editor-empty status-error", text: "通知过滤规则 JSON 格式不正确。" }));
      return;
    }
    if (!rules.length) {
      list.replaceChildren(el("p", { className: "editor-empty", text: "还没有过滤规则。" }));
      return;
    }
    var normalised = rules.map(normalizeDropRule);
    function update(index, patch, redraw) {
      var current = readJSONList("cfg-drop-patterns") || normalised;
      current = current.map(normalizeDropRule);
      current[index] = normalizeDropRule(Object.assign({}, current[index], patch));
      writeDropRules(current);
      if (redraw) renderDropRules();
    }
    var nodes = normalised.map(function (rule, index) {
      var kindSelect = el(
        "select",
        {
          title: "过滤类型",
          onchange: function () {
            update(index, { kind: kindSelect.value }, true);
          },
        },
        DROP_RULE_KINDS.map(function (k) {
          return el("option", { value: k.value, text: k.label });
        })
      );
      kindSelect.value = rule.kind;
      var title = el("input", {
        type: "text",
        placeholder: "标题",
        title: "规则标题",
        value: rule.title,
        oninput: function () {
          update(index, { title: title.value }, false);
        },
      });
      var pattern = el("input", {
        type: "text",
        placeholder: "正则表达式",
        title: "正则表达式",
        value: rule.pattern,
        spellcheck: "false",
        oninput: function () {
          update(index, { pattern: pattern.value }, false);
        },
      });
      var extra;
      if (rule.kind === "block_head") {
        extra = el(
          "select",
          {
            title: "块匹配后的展示方式",
            onchange: function () {
              update(index, { action: extra.value }, false);
            },
          },
          DROP_BLOCK_ACTIONS.map(function (a) {
            return el("option", { value: a.value, text: a.label });
          })
        );
        extra.value = rule.action;
      } else if (rule.kind === "line_group") {
        extra = el("input", {
          type: "text",
          placeholder: "分组 1,2",
          title: "要隐藏的捕获分组编号",
          value: rule.groups.join(","),
          oninput: function () {
            update(index, { groups: extra.value }, false);
          },
        });
      } else {
        extra = el("span", { className: "rule-hint", text: "整行隐藏" });
      }
      return el("div", { className: "rule-row" }, [
        kindSelect,
        title,
        pattern,
        extra,
        el("button", {
          type: "button",
          className: "button button-quiet row-delete",
          text: "删除",
          onclick: function () {
            var current = (readJSONList("cfg-drop-patterns") || normalised).map(normalizeDropRule);
            current.splice(index, 1);
            writeDropRules(current);
            renderDropRules();
          },
        }),
      ]);
    });
    list.replaceChildren.apply(list, nodes);
  }

  function addDropRule() {
    var rules = readJSONList("cfg-drop-patterns");
    if (rules === null) {
      renderDropRules();
      return;
    }
    rules = rules.map(normalizeDropRule);
    rules.push({ title: "", kind: "line", pattern: "", action: "", groups: [] });
    writeDropRules(rules);
    renderDropRules();
  }

  // ---- custom shortcuts --------------------------------------------------------

  function renderShortcuts(focusLast) {
    var list = $("cfg-shortcut-list");
    var items = readJSONList("cfg-lark-custom-shortcuts");
    if (items === null) {
      list.replaceChildren(el("p", { className: "editor-empty status-error", text: "自定义快捷键 JSON 格式不正确。" }));
      return;
    }
    if (!items.length) {
      list.replaceChildren(el("p", { className: "editor-empty", text: "还没有自定义快捷键。" }));
      return;
    }
    function write(index, key, value) {
      var current = readJSONList("cfg-lark-custom-shortcuts") || items;
      current[index] = Object.assign({}, current[index], { [key]: value });
      $("cfg-lark-custom-shortcuts").value = JSON.stringify(current, null, 2);
    }
    var nodes = items.map(function (item, index) {
      item = item || {};
      var label = el("input", {
        type: "text",
        placeholder: "按钮名称",
        value: String(item.label || ""),
        oninput: function () {
          write(index, "label", label.value);
        },
      });
      var command = el("input", {
        type: "text",
        placeholder: "要提交的指令",
        value: String(item.command || ""),
        spellcheck: "false",
        oninput: function () {
          write(index, "command", command.value);
        },
      });
      return el("div", { className: "shortcut-row" }, [
        label,
        command,
        el("button", {
          type: "button",
          className: "button button-quiet row-delete",
          text: "删除",
          onclick: function () {
            var current = readJSONList("cfg-lark-custom-shortcuts") || items;
            current.splice(index, 1);
            $("cfg-lark-custom-shortcuts").value = JSON.stringify(current, null, 2);
            renderShortcuts();
          },
        }),
      ]);
    });
    list.replaceChildren.apply(list, nodes);
    if (focusLast && nodes.length) nodes[nodes.length - 1].querySelector("input").focus();
  }

  function addShortcut() {
    var items = readJSONList("cfg-lark-custom-shortcuts");
    if (items === null) {
      renderShortcuts();
      return;
    }
    items.push({ label: "", command: "" });
    $("cfg-lark-custom-shortcuts").value = JSON.stringify(items, null, 2);
    renderShortcuts(true);
  }

  // ---- pre-start commands ------------------------------------------------------

  function preStartLines() {
    return $("cfg-prestart-command")
      .value.split(/\r?\n/)
      .map(function (line) {
        return line.trim();
      })
      .filter(Boolean);
  }

  function syncPreStartFromRows() {
    var values = Array.from($("cfg-prestart-list").querySelectorAll("input"))
      .map(function (input) {
        return input.value.trim();
      })
      .filter(Boolean);
    $("cfg-prestart-command").value = values.join("\n");
    editorsChanged();
  }

  function preStartRow(value) {
    var input = el("input", {
      type: "text",
      placeholder: "codex",
      value: value,
      spellcheck: "false",
      oninput: syncPreStartFromRows,
    });
    return el("div", { className: "prestart-row" }, [
      input,
      el("button", {
        type: "button",
        className: "button button-quiet row-delete",
        text: "删除",
        onclick: function (event) {
          var row = event.currentTarget.parentElement;
          row.remove();
          if (!$("cfg-prestart-list").children.length) $("cfg-prestart-list").appendChild(preStartRow(""));
          syncPreStartFromRows();
        },
      }),
    ]);
  }

  function renderPreStartRows() {
    var lines = preStartLines();
    if (!lines.length) lines = [""];
    var list = $("cfg-prestart-list");
    list.replaceChildren.apply(list, lines.map(preStartRow));
  }

  function addPreStartCommandRow() {
    var row = preStartRow("");
    $("cfg-prestart-list").appendChild(row);
    row.querySelector("input").focus();
    return row;
  }

  // ---- session-name and start presets -------------------------------------------

  function fill(template, key, keyName, index) {
    var out = template.split("${" + keyName + "}").join(key);
    if (index !== undefined) out = out.split("${index + 1}").join(String(index + 1));
    return out;
  }

  function compareStartCodes(a, b) {
    var na = /^-?\d+$/.test(a) ? Number(a) : NaN;
    var nb = /^-?\d+$/.test(b) ? Number(b) : NaN;
    if (Number.isSafeInteger(na) && Number.isSafeInteger(nb) && na !== nb) return na - nb;
    if (a.length !== b.length) return a.length - b.length;
    return a.localeCompare(b);
  }

  var PRESET_EDITORS = {
    name: {
      field: "cfg-session-name-presets",
      input: "cfg-name-preset-name",
      status: "cfg-name-preset-status",
      list: "cfg-name-preset-list",
      keyName: "name",
      label: "会话名预设",
      emptyCommandError: "会话名预设命令不能为空",
      msg: {
        badJsonAdd: "会话名预设 JSON 格式不正确，先修正后再添加会话名。",
        badJsonList: "会话名预设 JSON 格式不正确，列表无法同步。",
        emptyKey: "请填写会话名。",
        exists: "“${name}”已存在，可以直接在下方添加命令。",
        added: "已添加会话名“${name}”。",
        deleted: "已删除会话名“${name}”。",
        deleteKey: "删除会话名",
        none: "还没有会话名预设。",
        emptyCommand: "请填写“${name}”要添加的命令。",
        commandAdded: "已为“${name}”添加命令。",
        editing: "正在编辑“${name}”第 ${index + 1} 条命令。",
        updated: "已更新“${name}”第 ${index + 1} 条命令。",
        commandDeleted: "已删除“${name}”的第 ${index + 1} 条命令。",
        placeholder: "给“${name}”添加命令",
      },
      validate: function (key) {
        return key ? "" : "请填写会话名。";
      },
      sort: function (a, b) {
        return a.localeCompare(b);
      },
      title: function (key) {
        return key;
      },
    },
    start: {
      field: "cfg-session-start-presets",
      input: "cfg-start-preset-code",
      status: "cfg-start-preset-status",
      list: "cfg-start-preset-list",
      keyName: "code",
      label: "启动指令预设",
      emptyCommandError: "启动指令预设命令不能为空",
      msg: {
        badJsonAdd: "启动指令预设 JSON 格式不正确，先修正后再添加标识。",
        badJsonList: "启动指令预设 JSON 格式不正确，列表无法同步。",
        emptyKey: "请填写标识。",
        exists: "“${code}”已存在，可以直接在下方添加命令。",
        added: "已添加“${code}”启动指令预设。",
        deleted: "已删除“${code}”启动指令预设。",
        deleteKey: "删除编号",
        none: "还没有启动指令预设。",
        emptyCommand: "请填写“${code}”要添加的命令。",
        commandAdded: "已为“${code}”添加命令。",
        editing: "正在编辑“${code}”第 ${index + 1} 条命令。",
        updated: "已更新“${code}”第 ${index + 1} 条命令。",
        commandDeleted: "已删除“${code}”的第 ${index + 1} 条命令。",
        placeholder: "给“${code}”添加命令",
      },
      validate: function (key) {
        if (!key) return "请填写标识。";
        if (/\s/.test(key)) return "标识不能包含空格。";
        if (/[,+，＋]/.test(key)) return "标识不能包含逗号或加号；这些符号用于组合多个预设。";
        if (key === "0") return "0 保留为仅进入目录，不需要配置命令。";
        return "";
      },
      sort: compareStartCodes,
      title: function (key) {
        return key === DEFAULT_AGENT_PRESET_CODE ? "${code}（默认 Agent）".split("${code}").join(key) : key;
      },
    },
  };

  function readPresetObject(editor) {
    try {
      var parsed = JSON.parse($(editor.field).value || "{}");
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return parsed;
      return null;
    } catch (err) {
      return null;
    }
  }

  function presetCommands(entry) {
    return entry && Array.isArray(entry.commands)
      ? entry.commands.map(function (c) {
          return String(c);
        })
      : [];
  }

  function writePresetObject(editor, value) {
    $(editor.field).value = JSON.stringify(value, null, 2);
    editorsChanged();
  }

  function presetStatus(editor, text, kind) {
    setStatus($(editor.status), text, kind);
  }

  function savePresetFromForm(which) {
    var editor = PRESET_EDITORS[which];
    var presets = readPresetObject(editor);
    if (presets === null) {
      presetStatus(editor, editor.msg.badJsonAdd, "error");
      return false;
    }
    var key = $(editor.input).value.trim();
    var problem = editor.validate(key);
    if (problem) {
      presetStatus(editor, problem, "error");
      return false;
    }
    if (Object.prototype.hasOwnProperty.call(presets, key)) {
      presetStatus(editor, fill(editor.msg.exists, key, editor.keyName), "");
      return false;
    }
    presets[key] = { commands: [] };
    writePresetObject(editor, presets);
    $(editor.input).value = "";
    renderPresets(which);
    presetStatus(editor, fill(editor.msg.added, key, editor.keyName), "ok");
    return true;
  }

  function clearPresetForm(which) {
    var editor = PRESET_EDITORS[which];
    $(editor.input).value = "";
    if (state.presetEdit && state.presetEdit.which === which) {
      state.presetEdit = null;
      renderPresets(which);
    }
    presetStatus(editor, "", "");
  }

  function changePresets(which, mutate) {
    var editor = PRESET_EDITORS[which];
    var presets = readPresetObject(editor);
    if (presets === null) {
      presetStatus(editor, editor.msg.badJsonList, "error");
      return false;
    }
    var result = mutate(presets);
    if (result === false) return false;
    writePresetObject(editor, presets);
    renderPresets(which);
    return true;
  }

  function renderPresets(which) {
    var editor = PRESET_EDITORS[which];
    var list = $(editor.list);
    var presets = readPresetObject(editor);
    if (presets === null) {
      list.replaceChildren();
      presetStatus(editor, editor.msg.badJsonList, "error");
      return;
    }
    var keys = Object.keys(presets).sort(editor.sort);
    if (!keys.length) {
      list.replaceChildren(el("p", { className: "editor-empty", text: editor.msg.none }));
      return;
    }
    var nodes = keys.map(function (key) {
      var commands = presetCommands(presets[key]);
      var commandNodes = commands.map(function (command, index) {
        var editing = state.presetEdit && state.presetEdit.which === which && state.presetEdit.key === key && state.presetEdit.index === index;
        if (editing) {
          // A redraw (the start-up JSON applied, another entry changed) keeps what was typed.
          var typed = typeof state.presetEdit.value === "string" ? state.presetEdit.value : command;
          var input = el("input", { type: "text", value: typed, spellcheck: "false" });
          state.presetEdit.input = input;
          input.addEventListener("input", function () {
            if (state.presetEdit && state.presetEdit.input === input) state.presetEdit.value = input.value;
          });
          input.addEventListener("keydown", function (event) {
            if (event.key === "Enter") {
              event.preventDefault();
              commitPresetEdit(which);
            } else if (event.key === "Escape") {
              event.preventDefault();
              event.stopPropagation();
              state.presetEdit = null;
              renderPresets(which);
            }
          });
          return el("li", { className: "preset-command editing" }, [
            input,
            el("button", { type: "button", className: "button button-primary button-small", text: "保存", onclick: function () { commitPresetEdit(which); } }),
            el("button", {
              type: "button",
              className: "button button-quiet button-small",
              text: "取消",
              onclick: function () {
                state.presetEdit = null;
                renderPresets(which);
                presetStatus(editor, "", "");
              },
            }),
          ]);
        }
        return el("li", { className: "preset-command" }, [
          el("code", { text: command }),
          el("button", {
            type: "button",
            className: "button button-quiet button-small",
            text: "编辑",
            onclick: function () {
              state.presetEdit = { which: which, key: key, index: index, input: null, value: null };
              renderPresets(which);
              presetStatus(editor, fill(editor.msg.editing, key, editor.keyName, index), "");
              if (state.presetEdit && state.presetEdit.input) state.presetEdit.input.focus();
            },
          }),
          el("button", {
            type: "button",
            className: "button button-quiet button-small",
            text: "删除",
            onclick: function () {
              var changed = changePresets(which, function (all) {
                var entry = all[key];
                var list2 = presetCommands(entry);
                list2.splice(index, 1);
                all[key] = Object.assign({}, entry, { commands: list2 });
              });
              if (changed) presetStatus(editor, fill(editor.msg.commandDeleted, key, editor.keyName, index), "ok");
            },
          }),
        ]);
      });
      var addInput = el("input", {
        type: "text",
        placeholder: fill(editor.msg.placeholder, key, editor.keyName),
        spellcheck: "false",
      });
      function addCommand() {
        var command = addInput.value.trim();
        if (!command) {
          presetStatus(editor, fill(editor.msg.emptyCommand, key, editor.keyName), "error");
          return;
        }
        var changed = changePresets(which, function (all) {
          var entry = all[key];
          var list2 = presetCommands(entry);
          list2.push(command);
          all[key] = Object.assign({}, entry, { commands: list2 });
        });
        if (changed) presetStatus(editor, fill(editor.msg.commandAdded, key, editor.keyName), "ok");
      }
      addInput.addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          event.preventDefault();
          addCommand();
        }
      });
      var entry = el("div", { className: "preset-entry" }, [
        el("div", { className: "preset-entry-head" }, [
          el("strong", { className: "preset-key", text: editor.title(key) }),
          el("button", {
            type: "button",
            className: "button button-quiet button-small",
            text: editor.msg.deleteKey,
            onclick: function () {
              var changed = changePresets(which, function (all) {
                delete all[key];
              });
              if (state.presetEdit && state.presetEdit.which === which && state.presetEdit.key === key) state.presetEdit = null;
              if (changed) presetStatus(editor, fill(editor.msg.deleted, key, editor.keyName), "ok");
            },
          }),
        ]),
        commands.length
          ? el("ol", { className: "preset-commands" }, commandNodes)
          : el("p", { className: "editor-empty", text: "未配置命令" }),
        el("div", { className: "preset-add-row" }, [
          addInput,
          el("button", { type: "button", className: "button button-small", text: "添加命令", onclick: addCommand }),
        ]),
      ]);
      entry.dataset.presetKey = key;
      return entry;
    });
    list.replaceChildren.apply(list, nodes);
  }

  // Applies a pending inline command edit; returns an error text or "".
  function commitPresetEdit(which, quiet) {
    var edit = state.presetEdit;
    if (!edit || (which && edit.which !== which)) return "";
    var editor = PRESET_EDITORS[edit.which];
    var value = edit.input ? edit.input.value.trim() : "";
    if (!value) {
      if (!quiet) presetStatus(editor, "命令不能为空。", "error");
      return editor.emptyCommandError;
    }
    var changed = changePresets(edit.which, function (all) {
      var entry = all[edit.key];
      var list2 = presetCommands(entry);
      if (edit.index < list2.length) list2[edit.index] = value;
      all[edit.key] = Object.assign({}, entry, { commands: list2 });
      state.presetEdit = null;
    });
    if (changed && !quiet) presetStatus(editor, fill(editor.msg.updated, edit.key, editor.keyName, edit.index), "ok");
    return "";
  }

  function saveNamePresetFromForm() {
    return savePresetFromForm("name");
  }
  function saveStartPresetFromForm() {
    return savePresetFromForm("start");
  }
  function renderNamePresets() {
    renderPresets("name");
  }
  function renderStartPresets() {
    renderPresets("start");
  }

  // ---- start-up JSON -----------------------------------------------------------

  function startupJsonText() {
    var names = readPresetObject(PRESET_EDITORS.name);
    var starts = readPresetObject(PRESET_EDITORS.start);
    return JSON.stringify(
      {
        session_pre_start_command: $("cfg-prestart-command").value,
        session_name_presets: names || {},
        session_start_presets: starts || {},
      },
      null,
      2
    );
  }

  // Any change made through the editors makes them the truth again.
  function editorsChanged() {
    state.startupJsonDirty = false;
    var area = $("cfg-startup-json");
    if (area && document.activeElement !== area) area.value = startupJsonText();
  }

  // Returns an error text, or "" when the text was applied.
  function applyStartupJson(text) {
    var parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      return "启动配置 JSON 格式不正确：" + errorMessage(err);
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return "启动配置 JSON 必须是对象";
    var pre = parsed.session_pre_start_command === undefined ? "" : parsed.session_pre_start_command;
    var names = parsed.session_name_presets === undefined ? {} : parsed.session_name_presets;
    var starts = parsed.session_start_presets === undefined ? {} : parsed.session_start_presets;
    if (typeof pre !== "string") return "session_pre_start_command 必须是字符串";
    if (!names || typeof names !== "object" || Array.isArray(names)) return "session_name_presets 必须是对象";
    if (!starts || typeof starts !== "object" || Array.isArray(starts)) return "session_start_presets 必须是对象";
    $("cfg-prestart-command").value = pre;
    $("cfg-session-name-presets").value = JSON.stringify(names, null, 2);
    $("cfg-session-start-presets").value = JSON.stringify(starts, null, 2);
    renderPreStartRows();
    renderPresets("name");
    renderPresets("start");
    return "";
  }

  function onStartupJsonInput() {
    state.startupJsonDirty = true;
    var problem = applyStartupJson($("cfg-startup-json").value);
    setStatus($("config-error"), problem, problem ? "error" : "");
  }

  function toggleStartupJson() {
    var area = $("cfg-startup-json");
    var button = $("cfg-startup-json-toggle");
    area.hidden = !area.hidden;
    button.textContent = area.hidden ? "查看启动配置 JSON" : "隐藏启动配置 JSON";
    if (!area.hidden && !state.startupJsonDirty) area.value = startupJsonText();
  }

  // ---- filling and reading the form ----------------------------------------------

  function positiveOrFallback(value, fallback) {
    return typeof value === "number" && value > 0 ? value : fallback;
  }

  function renderConfig() {
    var cfg = state.config || {};
    $("cfg-auto-start-enabled").checked = Boolean(cfg.auto_start_enabled);
    var dashboard = $("cfg-dashboard-url");
    dashboard.value = cfg.dashboard_url || "";
    dashboard.placeholder = cfg.detected_dashboard_url || "自动识别开发机地址";
    $("cfg-lark-app-id").value = cfg.lark_app_id || "";
    $("cfg-lark-app-secret").value = cfg.lark_app_secret || "";
    $("cfg-lark-receive-id").value = cfg.lark_notify_receive_id || "";
    $("cfg-lark-mention-enabled").checked = Boolean(cfg.lark_mention_enabled);
    $("cfg-lark-default-session-name").value = cfg.lark_default_session_name || "";
    $("cfg-lark-session-chat-prefix").value = cfg.lark_session_chat_prefix || "Kivo · ";
    $("cfg-lark-ignore-prefix").value = cfg.lark_ignore_message_prefix || "/i";
    $("cfg-lark-auto-summary-prompt").value = cfg.lark_auto_summary_prompt || "";
    $("cfg-fast-waiting").value = cfg.fast_waiting_transition_ms === undefined || cfg.fast_waiting_transition_ms === null ? "" : String(cfg.fast_waiting_transition_ms);
    $("cfg-conservative-waiting").value =
      cfg.conservative_waiting_transition_ms === undefined || cfg.conservative_waiting_transition_ms === null ? "" : String(cfg.conservative_waiting_transition_ms);
    $("cfg-auto-refresh-interval").value = String(positiveOrFallback(cfg.lark_auto_refresh_interval_ms, 5000));
    $("cfg-headless-snapshot-timeout").value = String(positiveOrFallback(cfg.headless_snapshot_timeout_ms, 10000));
    $("cfg-lark-max-lines").value = cfg.lark_notify_max_lines === undefined || cfg.lark_notify_max_lines === null ? "" : String(cfg.lark_notify_max_lines);
    $("cfg-lark-fallback-tail-lines").value = String(positiveOrFallback(cfg.lark_notify_fallback_tail_lines, 100));
    $("cfg-lark-merge-wrapped-lines").checked = Boolean(cfg.lark_notify_merge_wrapped_lines);
    $("cfg-drop-patterns").value = JSON.stringify((cfg.lark_notify_drop_line_patterns || []).map(normalizeDropRule), null, 2);
    $("cfg-lark-custom-shortcuts").value = JSON.stringify(cfg.lark_custom_shortcuts || [], null, 2);
    $("cfg-prestart-command").value = cfg.session_pre_start_command || "";
    $("cfg-session-name-presets").value = JSON.stringify(cfg.session_name_presets || {}, null, 2);
    $("cfg-session-start-presets").value = JSON.stringify(cfg.session_start_presets || {}, null, 2);
    $("cfg-default-workspace-dir").value = cfg.default_workspace_dir || "";
    writeWorkspaceRows(
      (cfg.workspace_options || []).map(function (option) {
        option = option || {};
        var row = { label: String(option.label || ""), value: String(option.value || "") };
        if (option.default) row.default = true;
        return row;
      })
    );
    state.presetEdit = null;
    state.startupJsonDirty = false;
    renderAgentPresetControls();
    renderWorkspaceRows();
    renderWorkspaceSummary();
    renderDropRules();
    renderShortcuts();
    renderPreStartRows();
    renderPresets("name");
    renderPresets("start");
    $("cfg-startup-json").value = startupJsonText();
    renderLarkPermissionGuide();
    renderRiskWarning();
  }

  function formError(message) {
    var err = new Error(message);
    err.formError = true;
    return err;
  }

  function parseJSONField(id, label, wantArray) {
    var text = $(id).value.trim();
    if (!text) return wantArray ? [] : {};
    var parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      throw formError(label + " 格式不正确：" + errorMessage(err));
    }
    if (wantArray) {
      if (!Array.isArray(parsed)) throw formError(label + " 必须是 JSON 数组");
    } else if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
      throw formError(label + " 必须是 JSON 对象");
    }
    return parsed;
  }

  function readNumberField(field) {
    var text = $(field.id).value.trim();
    if (!text) {
      var loaded = state.config ? state.config[field.key] : undefined;
      return typeof loaded === "number" && loaded !== 0 ? loaded : field.fallback;
    }
    var n = Number(text);
    if (!isFinite(n) || n <= 0 || Math.trunc(n) < 1) throw formError("配置里存在无效数字");
    return Math.trunc(n);
  }

  function readConfigForm() {
    var loaded = state.config || {};
    // Start-up editors first: an edited JSON text, then a pending inline edit.
    if (state.startupJsonDirty) {
      var problem = applyStartupJson($("cfg-startup-json").value);
      if (problem) throw formError(problem);
    }
    if (state.presetEdit) {
      var editProblem = commitPresetEdit(null, true);
      if (editProblem) throw formError(editProblem);
    }
    var namePresets = parseJSONField("cfg-session-name-presets", "会话名预设 JSON", false);
    var startPresets = parseJSONField("cfg-session-start-presets", "开始命令后缀预设 JSON", false);
    var dropRules = parseJSONField("cfg-drop-patterns", "通知过滤规则 JSON", true);
    var shortcuts = parseJSONField("cfg-lark-custom-shortcuts", "飞书自定义快捷键 JSON", true);
    var workspaces = parseJSONField("cfg-workspace-options", "工作目录配置", true);

    dropRules = dropRules.map(normalizeDropRule).filter(function (rule) {
      return rule.title || rule.pattern;
    });
    dropRules.forEach(function (rule) {
      if (rule.kind === "line_group" && rule.pattern && !rule.groups.length) throw formError("行内分组过滤需要填写分组编号");
    });
    dropRules = dropRules.map(function (rule) {
      var out = { title: rule.title, kind: rule.kind, pattern: rule.pattern };
      if (rule.action) out.action = rule.action;
      if (rule.groups.length) out.groups = rule.groups;
      return out;
    });
    shortcuts = shortcuts
      .map(function (item) {
        item = item || {};
        return { label: String(item.label || "").trim(), command: String(item.command || "").trim() };
      })
      .filter(function (item) {
        return item.label && item.command;
      });
    workspaces = workspaces
      .map(function (item) {
        item = item || {};
        var row = { label: String(item.label || "").trim(), value: String(item.value || "").trim() };
        if (item.default) row.default = true;
        return row;
      })
      .filter(function (item) {
        return item.label || item.value;
      });

    var numbers = {};
    NUMBER_FIELDS.forEach(function (field) {
      numbers[field.key] = readNumberField(field);
    });

    var agents = configuredAgents(loaded);
    var defaultId = $("cfg-agent-preset").value || "";
    var defaultAgent = agents.find(function (agent) {
      return agent.id === defaultId;
    });

    return {
      dashboard_url: $("cfg-dashboard-url").value.trim(),
      auto_start_enabled: $("cfg-auto-start-enabled").checked,
      lark_app_id: $("cfg-lark-app-id").value.trim(),
      lark_app_secret: $("cfg-lark-app-secret").value,
      lark_notify_receive_id: $("cfg-lark-receive-id").value.trim(),
      lark_mention_enabled: $("cfg-lark-mention-enabled").checked,
      lark_default_session_name: $("cfg-lark-default-session-name").value.trim(),
      lark_session_chat_prefix: $("cfg-lark-session-chat-prefix").value.trim(),
      lark_ignore_message_prefix: $("cfg-lark-ignore-prefix").value.trim(),
      lark_auto_summary_prompt: $("cfg-lark-auto-summary-prompt").value.trim(),
      fast_waiting_transition_ms: numbers.fast_waiting_transition_ms,
      conservative_waiting_transition_ms: numbers.conservative_waiting_transition_ms,
      lark_auto_refresh_interval_ms: numbers.lark_auto_refresh_interval_ms,
      headless_snapshot_timeout_ms: numbers.headless_snapshot_timeout_ms,
      lark_notify_max_lines: numbers.lark_notify_max_lines,
      lark_notify_fallback_tail_lines: numbers.lark_notify_fallback_tail_lines,
      lark_notify_merge_wrapped_lines: $("cfg-lark-merge-wrapped-lines").checked,
      lark_notify_drop_line_patterns: dropRules,
      session_pre_start_command: $("cfg-prestart-command").value,
      session_start_presets: startPresets,
      session_name_presets: namePresets,
      lark_custom_shortcuts: shortcuts,
      onboarding_completed: Boolean(loaded.onboarding_completed),
      agents: agents,
      default_agent_id: defaultId,
      agent_name: defaultAgent ? defaultAgent.name : "",
      agent_kind: defaultAgent ? defaultAgent.kind : "",
      agent_command: defaultAgent ? defaultAgent.command : "",
      default_workspace_dir: $("cfg-default-workspace-dir").value.trim(),
      workspace_options: workspaces,
    };
  }

  // ---- the dialog --------------------------------------------------------------

  function setConfigTab(panelId) {
    var tabs = Array.from(document.querySelectorAll("#config-dialog .config-tab"));
    var tab = tabs.find(function (t) {
      return t.dataset.tab === panelId;
    });
    if (!tab || tab.hidden) return false;
    tabs.forEach(function (t) {
      var on = t === tab;
      t.classList.toggle("active", on);
      t.setAttribute("aria-selected", on ? "true" : "false");
      var panel = $(t.dataset.tab);
      if (panel) panel.hidden = !on;
    });
    return true;
  }

  function resetConfigPanels() {
    stopLarkRegistration();
    $("lark-register-panel").hidden = true;
    setStatus($("lark-register-status"), "等待扫码确认...", "");
    $("lark-register-user-code").textContent = "";
    $("lark-register-link").hidden = true;
    $("lark-register-qr").hidden = true;
    $("lark-register-qr").removeAttribute("src");
    $("lark-register-start").disabled = false;
    $("lark-test-results").replaceChildren();
    $("env-check-results").replaceChildren();
    var envButton = $("env-check-button");
    envButton.textContent = "开始检测";
    envButton.disabled = false;
    ["settings-current-password", "settings-new-password", "settings-confirm-password"].forEach(function (id) {
      $(id).value = "";
    });
    setStatus($("settings-password-match"), "", "");
    setStatus($("settings-password-status"), "", "");
    $("cfg-name-preset-name").value = "";
    $("cfg-start-preset-code").value = "";
    setStatus($("cfg-name-preset-status"), "", "");
    setStatus($("cfg-start-preset-status"), "", "");
    setStatus($("config-error"), "", "");
    var area = $("cfg-startup-json");
    area.hidden = true;
    $("cfg-startup-json-toggle").textContent = "查看启动配置 JSON";
  }

  function openConfigDialog() {
    var ready = state.config ? Promise.resolve(state.config) : loadConfig();
    return ready.then(function () {
      renderConfig();
      resetConfigPanels();
      setConfigTab("config-security");
      var dialog = $("config-dialog");
      var onboarding = $("onboarding-dialog");
      if (onboarding.open) onboarding.close();
      if (!dialog.open) dialog.showModal();
      return true;
    });
  }

  function closeConfigDialog() {
    stopLarkRegistration();
    var dialog = $("config-dialog");
    if (dialog.open) dialog.close();
  }

  function saveConfig() {
    var errorBox = $("config-error");
    setStatus(errorBox, "", "");
    var body;
    try {
      body = readConfigForm();
    } catch (err) {
      setStatus(errorBox, errorMessage(err), "error");
      return Promise.resolve(false);
    }
    var button = $("config-save");
    button.disabled = true;
    return api("/api/config", jsonBody("PATCH", body))
      .then(function (saved) {
        state.config = saved || {};
        renderConfig();
        closeConfigDialog();
        renderSessions();
        return true;
      })
      .catch(function (err) {
        setStatus(errorBox, errorMessage(err), "error");
        return false;
      })
      .finally(function () {
        button.disabled = false;
      });
  }

  function openSettingsFromButton() {
    return ensureSettingsAccess()
      .then(function (ok) {
        if (ok) return openConfigDialog();
        return false;
      })
      .catch(function (err) {
        // Without the security status or the configuration the dialog stays closed.
        if (window.console) console.warn("settings unavailable:", errorMessage(err));
        return false;
      });
  }

  // ---- password ----------------------------------------------------------------

  function renderPasswordMatch() {
    var next = $("settings-new-password").value;
    var confirm = $("settings-confirm-password").value;
    var hint = $("settings-password-match");
    if (!confirm) setStatus(hint, "", "");
    else if (next === confirm) setStatus(hint, "两次输入一致。", "ok");
    else setStatus(hint, "两次输入的新密码不一致。", "error");
  }

  function changePassword() {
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

  // ---- result rows (environment check, Feishu test) -------------------------------

  function resultRow(name, message, status) {
    return el("div", { className: "result-row status-" + status }, [
      el("span", { className: "result-dot", "aria-hidden": "true" }),
      el("span", { className: "result-name", text: name }),
      el("span", { className: "result-message", text: message }),
    ]);
  }

  // Posts the current form to a check route and lists the steps it reports.
  function runStepCheck(opts) {
    var button = $(opts.button);
    var results = $(opts.results);
    button.disabled = true;
    if (opts.busyLabel) button.textContent = opts.busyLabel;
    results.replaceChildren(resultRow(opts.pending[0], opts.pending[1], opts.pending[2]));
    var request;
    try {
      request = api(opts.url, jsonBody("POST", readConfigForm()));
    } catch (err) {
      request = Promise.reject(err);
    }
    return request
      .then(function (reply) {
        var steps = reply && Array.isArray(reply.steps) ? reply.steps : [];
        results.replaceChildren.apply(
          results,
          steps.map(function (step) {
            step = step || {};
            return resultRow(String(step.name || ""), String(step.message || ""), opts.stepStatus(step));
          })
        );
        return steps;
      })
      .catch(function (err) {
        results.replaceChildren(resultRow(opts.failTitle, errorMessage(err), "error"));
        return null;
      })
      .finally(function () {
        button.disabled = false;
        if (opts.doneLabel) button.textContent = opts.doneLabel;
      });
  }

  function checkEnvironment() {
    return runStepCheck({
      button: "env-check-button",
      results: "env-check-results",
      url: "/api/environment-check",
      busyLabel: "检测中…",
      doneLabel: "重新检测",
      pending: ["环境检测", "正在检查当前环境…", "checking"],
      failTitle: "环境检测",
      stepStatus: function (step) {
        return ["ok", "warning", "error", "checking"].indexOf(step.status) !== -1 ? step.status : "warning";
      },
    });
  }

  function testLarkConfig() {
    return runStepCheck({
      button: "lark-test-button",
      results: "lark-test-results",
      url: "/api/config/lark-test",
      pending: ["测试中", "正在发送飞书测试通知...", "ok"],
      failTitle: "测试失败",
      stepStatus: function (step) {
        return step.ok ? "ok" : "error";
      },
    });
  }

  // ---- Feishu app registration and permission guide -------------------------------

  function larkAppConsoleURL(appId) {
    var id = String(appId || "").trim();
    return id ? FEISHU_APP_CONSOLE + "/" + encodeURIComponent(id) + "/auth" : FEISHU_APP_CONSOLE;
  }

  function renderLarkPermissionGuide() {
    var appId = $("cfg-lark-app-id").value.trim();
    $("lark-permission-link").href = larkAppConsoleURL(appId);
    $("lark-permission-status").textContent = appId
      ? "打开后台后进入权限管理，开通以上两个应用身份权限，然后发布应用版本。"
      : "先扫码或填写 App ID，再打开应用后台。";
  }

  function stopLarkRegistration() {
    var reg = state.larkRegistration;
    state.larkRegistration = null;
    if (reg && reg.timer) clearTimeout(reg.timer);
  }

  function safeHttpURL(value) {
    var text = String(value || "");
    return /^https?:\/\//i.test(text) ? text : "";
  }

  function startLarkRegistration() {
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
        var interval = Math.max(typeof reply.interval === "number" && reply.interval > 0 ? reply.interval : 5, 2);
        var expires = Math.max(typeof reply.expires_in === "number" && reply.expires_in > 0 ? reply.expires_in : 3600, 60);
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

  // ---- first use -----------------------------------------------------------------

  function maybeShowOnboarding() {
    var cfg = state.config;
    if (!cfg || cfg.onboarding_completed) return false;
    if ($("config-dialog").open) return false;
    var dialog = $("onboarding-dialog");
    $("onboarding-default-session-name").value = cfg.lark_default_session_name || DEFAULT_SESSION_NAME;
    renderAgentSelect($("onboarding-agent-preset"), cfg.default_agent_id, cfg);
    $("onboarding-agent-custom-name").value = "";
    $("onboarding-agent-custom-command").value = "";
    setStatus($("onboarding-agent-status"), "", "");
    if (!dialog.open) dialog.showModal();
    return true;
  }

  function addOnboardingAgent() {
    var status = $("onboarding-agent-status");
    var name = $("onboarding-agent-custom-name").value.trim();
    var command = $("onboarding-agent-custom-command").value.trim();
    if (!name || !command) {
      setStatus(status, "请填写自定义 Agent 名称和启动命令。", "error");
      return false;
    }
    var cfg = state.config || (state.config = {});
    var agents = normaliseConfigAgents();
    var agent = { id: newCustomAgentId(), name: name, kind: "custom", command: command };
    agents.push(agent);
    if (!Array.isArray(cfg.available_agents)) cfg.available_agents = [];
    cfg.available_agents.push({ id: agent.id, label: name, kind: "custom", command: command });
    cfg.default_agent_id = agent.id;
    renderAgentSelect($("onboarding-agent-preset"), agent.id, cfg);
    $("onboarding-agent-custom-name").value = "";
    $("onboarding-agent-custom-command").value = "";
    setStatus(status, "已添加：" + name, "ok");
    return true;
  }

  function completeOnboarding() {
    var status = $("onboarding-agent-status");
    var cfg = state.config || {};
    var chosenId = $("onboarding-agent-preset").value;
    var agent = configuredAgents(cfg).find(function (a) {
      return a.id === chosenId;
    });
    if (!chosenId || !agent) {
      setStatus(status, "请先选择或添加一个 Agent。", "error");
      return Promise.resolve(false);
    }
    var body = Object.assign({}, cfg, {
      agents: configuredAgents(cfg),
      lark_default_session_name: $("onboarding-default-session-name").value.trim() || DEFAULT_SESSION_NAME,
      default_agent_id: agent.id,
      agent_kind: agent.kind,
      agent_name: agent.name,
      agent_command: agent.command,
      onboarding_completed: true,
    });
    var buttons = [$("onboarding-config"), $("onboarding-later")];
    buttons.forEach(function (b) {
      b.disabled = true;
    });
    return api("/api/config", jsonBody("PATCH", body))
      .then(function (saved) {
        state.config = saved || {};
        var dialog = $("onboarding-dialog");
        if (dialog.open) dialog.close();
        renderConfig();
        return true;
      })
      .catch(function (err) {
        setStatus(status, errorMessage(err), "error");
        return false;
      })
      .finally(function () {
        buttons.forEach(function (b) {
          b.disabled = false;
        });
      });
  }

  // ---------------------------------------------------------------------------
  // Page start
  // ---------------------------------------------------------------------------

  function initializeKivo() {
    return loadSecurityStatus()
      .then(function (security) {
        if (!security.configured) {
          window.location.replace(settingsAuthURL("/setup-password"));
          return;
        }
        if (!security.authenticated) {
          window.location.replace(settingsAuthURL("/login"));
          return;
        }
        if (QUERY.get("settings") === "1") {
          return loadConfig().then(openConfigDialog);
        }
        if (security.onboarding_required) {
          return loadConfig().then(maybeShowOnboarding);
        }
      })
      .catch(function (err) {
        if (window.console) console.warn("security status unavailable:", errorMessage(err));
      });
  }

  function bindConsole() {
    $("session-search").addEventListener("input", function (event) {
      state.search = event.target.value;
      renderSessions();
    });
    $("config-open").addEventListener("click", openSettingsFromButton);
    $("config-cancel").addEventListener("click", closeConfigDialog);
    $("config-save").addEventListener("click", saveConfig);
    $("config-form").addEventListener("submit", function (event) {
      event.preventDefault();
    });
    $("config-dialog").addEventListener("close", stopLarkRegistration);
    // A refusal describes the form as it was sent; once the owner edits it, it is stale.
    $("config-form").addEventListener("input", function (event) {
      if (event.target && event.target.id !== "cfg-startup-json") setStatus($("config-error"), "", "");
    });
    Array.from(document.querySelectorAll("#config-dialog .config-tab")).forEach(function (tab) {
      tab.addEventListener("click", function () {
        setConfigTab(tab.dataset.tab);
      });
    });
    // security
    $("settings-new-password").addEventListener("input", renderPasswordMatch);
    $("settings-confirm-password").addEventListener("input", renderPasswordMatch);
    $("settings-password-submit").addEventListener("click", changePassword);
    ["settings-current-password", "settings-new-password", "settings-confirm-password"].forEach(function (id) {
      $(id).addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          event.preventDefault();
          changePassword();
        }
      });
    });
    $("env-check-button").addEventListener("click", checkEnvironment);
    // agents
    $("cfg-agent-add").addEventListener("click", addCustomAgent);
    $("cfg-agent-preset").addEventListener("change", function (event) {
      if (state.config) state.config.default_agent_id = event.target.value;
    });
    // workspaces
    $("cfg-workspace-add").addEventListener("click", addWorkspaceRow);
    $("cfg-default-workspace-dir").addEventListener("input", renderWorkspaceSummary);
    // Feishu
    $("lark-register-start").addEventListener("click", startLarkRegistration);
    $("lark-test-button").addEventListener("click", testLarkConfig);
    $("cfg-lark-app-id").addEventListener("input", renderLarkPermissionGuide);
    // editors of the hidden panels
    $("cfg-drop-rule-add").addEventListener("click", addDropRule);
    $("cfg-shortcut-add").addEventListener("click", addShortcut);
    $("cfg-prestart-add").addEventListener("click", addPreStartCommandRow);
    $("cfg-name-preset-add").addEventListener("click", saveNamePresetFromForm);
    $("cfg-start-preset-add").addEventListener("click", saveStartPresetFromForm);
    $("cfg-name-preset-clear").addEventListener("click", function () {
      clearPresetForm("name");
    });
    $("cfg-start-preset-clear").addEventListener("click", function () {
      clearPresetForm("start");
    });
    ["cfg-name-preset-name", "cfg-start-preset-code"].forEach(function (id, i) {
      $(id).addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          event.preventDefault();
          savePresetFromForm(i === 0 ? "name" : "start");
        }
      });
    });
    $("cfg-startup-json-toggle").addEventListener("click", toggleStartupJson);
    $("cfg-startup-json").addEventListener("input", onStartupJsonInput);
    // first use
    $("onboarding-agent-add").addEventListener("click", addOnboardingAgent);
    $("onboarding-config").addEventListener("click", completeOnboarding);
    $("onboarding-later").addEventListener("click", completeOnboarding);
    $("onboarding-form").addEventListener("submit", function (event) {
      event.preventDefault();
    });
  }

  function start() {
    if (HEADLESS) document.body.classList.add("headless");
    var terminalEl = $("terminal");
    if (!HEADLESS) {
      terminalEl.addEventListener("paste", handleImagePaste, true);
      document.addEventListener("paste", handleImagePaste);
      bindConsole();
    }
    renderSessions();
    loadSessions();
    setInterval(loadSessions, SESSION_POLL_MS);
    // The headless renderer only keeps the terminal; the owner's dialogs are not its business.
    if (!HEADLESS) initializeKivo();
  }

  window.kivoApp = {
    state: state,
    api: api,
    BOT_BASE: BOT_BASE,
    HEADLESS: HEADLESS,
    ensureSettingsAccess: ensureSettingsAccess,
    renderAgentSelect: renderAgentSelect,
    visibleAgents: visibleAgents,
    configuredAgents: configuredAgents,
    larkAppConsoleURL: larkAppConsoleURL,
    renderSessions: renderSessions,
    loadConfig: loadConfig,
    saveConfig: saveConfig,
    testLarkConfig: testLarkConfig,
    checkEnvironment: checkEnvironment,
    maybeShowOnboarding: maybeShowOnboarding,
    openConfigDialog: openConfigDialog,
    ensureDefaultAgentPreset: ensureDefaultAgentPreset,
    saveNamePresetFromForm: saveNamePresetFromForm,
    renderNamePresets: renderNamePresets,
    saveStartPresetFromForm: saveStartPresetFromForm,
    renderStartPresets: renderStartPresets,
    addPreStartCommandRow: addPreStartCommandRow,
    visibleSessions: visibleSessions,
    syncSnapshotNow: syncSnapshotNow,
    enqueueSnapshotSync: enqueueSnapshotSync,
    queueTerminalInput: queueTerminalInput,
    terminalVisibleSnapshot: terminalVisibleSnapshot,
    terminalSnapshotMetadata: terminalSnapshotMetadata,
    terminalWebSocketURL: terminalWebSocketURL,
    resizeTerm: resizeTerm,
    syncHeadlessTerminalSize: syncHeadlessTerminalSize,
    standardTerminal: {
      cols: STANDARD_TERMINAL_COLS,
      rows: STANDARD_TERMINAL_ROWS,
      fontFamily: STANDARD_TERMINAL_FONT_FAMILY,
      fontSize: STANDARD_TERMINAL_FONT_SIZE,
      lineHeight: STANDARD_TERMINAL_LINE_HEIGHT,
    },
    // exposed for the editors' own checks
    normalizeDropRule: normalizeDropRule,
    readConfigForm: readConfigForm,
    renderConfig: renderConfig,
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
