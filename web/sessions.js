// The session list of the sidebar, the header of the active session, selecting
// and deleting sessions.

import { HEADLESS, QUERY, state } from "./state.js";
import { $, el } from "./page.js";
import { api } from "./api.js";
import { initTerminal, writeTerminal } from "./terminal.js";
import { closeSocket, connectWS } from "./terminal-socket.js";
import { configuredAgents } from "./agents.js";

export const SESSION_POLL_MS = 3000;

const FEISHU_CHAT_APPLINK = "https://applink.feishu.cn/client/chat/open";

const BUILTIN_AGENT_LABELS = {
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

function sessionShown(session) {
  return Boolean(session && session.live) && session.status !== "exited" && session.status !== "failed";
}

export function visibleSessions() {
  var query = state.search.trim().toLowerCase();
  return state.sessions.filter(function (session) {
    if (!sessionShown(session)) return false;
    if (!query) return true;
    var hay = (String(session.name || "") + " " + String(session.id || "") + " " + String(session.status || "")).toLowerCase();
    return hay.indexOf(query) !== -1;
  });
}

export function loadSessions() {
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

export function renderSessions() {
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
