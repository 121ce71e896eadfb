// Development aid only: a throwaway stand-in for the service that serves web/
// and answers the few routes the console uses, so the pages can be looked at
// before the real executable runs. The tests in ../*.test.mjs never use it.
//   node dev/mock-server.mjs [port]
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "..", "..", "..", "web");
const port = Number(process.argv[2] || 8099);

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml" };

let config = {
  dashboard_url: "",
  detected_dashboard_url: "http://192.168.1.20:8099",
  auto_start_enabled: true,
  lark_app_id: "cli_demo",
  lark_app_secret: "",
  lark_notify_receive_id: "",
  lark_mention_enabled: false,
  lark_default_session_name: "",
  lark_session_chat_prefix: "Kivo · ",
  lark_ignore_message_prefix: "/i",
  lark_auto_summary_prompt: "请总结",
  fast_waiting_transition_ms: 1500,
  conservative_waiting_transition_ms: 6000,
  lark_auto_refresh_interval_ms: 5000,
  headless_snapshot_timeout_ms: 10000,
  lark_notify_max_lines: 80,
  lark_notify_fallback_tail_lines: 100,
  lark_notify_merge_wrapped_lines: true,
  lark_notify_drop_line_patterns: ["^\\s*$", { title: "块", kind: "block_head", pattern: "^Tip", action: "bogus" }],
  session_pre_start_command: "source ~/.profile",
  session_start_presets: { "10": { commands: ["a"] }, "9": { commands: [] }, codex: { commands: ["codex"] }, ab: { commands: [] } },
  session_name_presets: { 默认会话: { commands: ["cd ~/work"] } },
  lark_custom_shortcuts: [{ label: "状态", command: "/status" }],
  onboarding_completed: true,
  agents: [
    { id: "codex", name: "Codex", kind: "codex", command: "codex" },
    { id: "custom-1", name: "Echo", kind: "custom", command: "echo hi" },
  ],
  default_agent_id: "custom-1",
  available_agents: [],
  agent_name: "Echo",
  agent_kind: "custom",
  agent_command: "echo hi",
  default_workspace_dir: "~/Kivo_Workspace/default_dir",
  workspace_options: [{ label: "项目", value: "/home/me/project" }],
};

const now = new Date().toISOString();
const sessions = [
  { id: "sess-1", name: "默认会话", status: "running", live: true, updated_at: now, lark_chat_id: "oc_123", agent_name: "", last_agent_id: "codex", last_agent_kind: "codex", last_cwd: "/home/me/project" },
  { id: "sess-2", name: "前端重构", status: "waiting", live: true, updated_at: now, lark_chat_id: "", agent_name: "", last_agent_id: "", last_agent_kind: "claude", last_cwd: "" },
  { id: "sess-3", name: "<b>not bold</b>", status: "idle", live: true, updated_at: now },
];

function send(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body) + "\n");
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => resolve(data));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const p = url.pathname.replace(/^\/bots\/[a-z0-9-]+/, "");
  if (p === "/api/settings/security/status") return send(res, 200, { configured: true, authenticated: true, onboarding_required: !config.onboarding_completed, risk_warning: false });
  if (p === "/api/config" && req.method === "GET") return send(res, 200, config);
  if (p === "/api/config" && req.method === "PATCH") {
    const body = JSON.parse(await readBody(req));
    if (body.fast_waiting_transition_ms <= 0) return send(res, 400, { error: "numeric settings must be greater than zero" });
    config = { ...config, ...body };
    return send(res, 200, config);
  }
  if (p === "/api/settings/security/password") {
    const body = JSON.parse(await readBody(req));
    if (body.current_password !== "secret-pass") return send(res, 401, { error: "当前密码错误" });
    return send(res, 200, { authenticated: true });
  }
  if (p === "/api/environment-check") return send(res, 200, { steps: [{ name: "Node.js", status: "ok", message: "v20" }, { name: "Chrome", status: "warning", message: "未找到" }, { name: "Agent", status: "odd", message: "?" }] });
  if (p === "/api/bots") return send(res, 200, []);
  if (p === "/api/sessions" && req.method === "GET") return send(res, 200, sessions);
  const m = /^\/api\/sessions\/([^/]+)(?:\/(\w+))?$/.exec(p);
  if (m && m[2] === "output") return send(res, 200, { content: "stored\r\n" });
  if (m && !m[2] && req.method === "DELETE") {
    const at = sessions.findIndex((s) => s.id === m[1]);
    if (at >= 0) sessions.splice(at, 1);
    res.writeHead(204);
    return res.end();
  }
  if (p.startsWith("/api/")) {
    res.writeHead(404, { "Content-Type": "text/plain" });
    return res.end("404 page not found\n");
  }
  const name = p === "/" ? "index.html" : p.slice(1);
  try {
    const body = await readFile(path.join(web, path.basename(name)));
    res.writeHead(200, { "Content-Type": types[path.extname(name)] || "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("404 page not found\n");
  }
});

const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  wss.handleUpgrade(req, socket, head, (ws) => {
    const headless = new URL(req.url, "http://x").searchParams.get("headless") === "1";
    console.log("connected", req.url);
    if (headless) {
      ws.send(JSON.stringify({ cols: 100, rows: 30, type: "terminal_resize" }));
      setTimeout(() => ws.send(JSON.stringify({ request_id: "snapshot-h-1", type: "snapshot_request" })), 500);
    }
    ws.send(Buffer.from("\x1b[32mmock shell\x1b[0m $ "));
    let n = 0;
    ws.on("message", (raw) => {
      const msg = JSON.parse(String(raw));
      if (msg.type === "input") {
        ws.send(Buffer.from(msg.data.replace(/\r/g, "\r\n")));
        if (/\r/.test(msg.data)) {
          console.log("baseline", msg.baseline_source, msg.baseline_render_epoch, msg.baseline_anchor_guard_line, msg.baseline_cursor_line);
          // The split wide character of the tests: two messages, one character.
          ws.send(Buffer.from([0xe4, 0xb8]));
          setTimeout(() => ws.send(Buffer.from([0xad, 0x0d, 0x0a, 0x24, 0x20])), 50);
          setTimeout(() => ws.send(JSON.stringify({ purpose: "input_baseline", request_id: `snapshot-x-${++n}`, type: "snapshot_request" })), 200);
        }
      } else if (msg.type === "snapshot") {
        console.log("snapshot", msg.request_id, msg.source, msg.render_epoch, msg.buffer_type, msg.anchor_guard_line, msg.cursor_line, JSON.stringify(msg.data.slice(-40)));
      } else {
        console.log("message", msg.type, msg.cols, msg.rows);
      }
    });
  });
});

server.listen(port, "127.0.0.1", () => console.log(`mock on http://127.0.0.1:${port}/`));
