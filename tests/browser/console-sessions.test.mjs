// The console's session list, header line, search, delete buttons and image
// paste, in Debian's chromium against the real kivo executable.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, configureShellAgent, createShellSession, pageFetch, setFirstPassword } from "./lib/console.mjs";

const executable = process.env.KIVO_EXECUTABLE;

// A 1 x 1 PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAghpZ0QAAAABJRU5ErkJggg==";

// The JSON text frames the page sends on its terminal sockets.
function recordSentFrames(page, into) {
  page.on("websocket", (ws) => {
    ws.on("framesent", (frame) => {
      if (typeof frame.payload !== "string") return;
      try {
        into.push(JSON.parse(frame.payload));
      } catch {
        /* not JSON */
      }
    });
  });
}

// Dispatches a paste event on the element the selector names, holding an image
// file (name and type given) or a text; tells whether the page took it over.
function paste(page, selector, { image = false, name = "shot.png", type = "image/png", text = "" }) {
  return page.evaluate(
    ([sel, png, withImage, fileName, fileType, plain]) => {
      const data = new DataTransfer();
      if (withImage) {
        const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
        data.items.add(new File([bytes], fileName, { type: fileType }));
      }
      if (plain) data.setData("text/plain", plain);
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.querySelector(sel).dispatchEvent(event);
      return event.defaultPrevented;
    },
    [selector, PNG_BASE64, image, name, type, text]
  );
}

function waitForSocketClosed(page, handle) {
  return page.waitForFunction((name) => window[name].readyState === WebSocket.CLOSED, handle, WAIT);
}

function listedNames(page) {
  return page.$$eval("#sessions article.session .session-name", (nodes) => nodes.map((n) => n.textContent));
}

async function waitForListed(page, names) {
  const want = [...names].sort();
  await page.waitForFunction(
    (w) => {
      const got = Array.from(document.querySelectorAll("#sessions article.session .session-name")).map((n) => n.textContent);
      return JSON.stringify(got.sort()) === JSON.stringify(w);
    },
    want,
    WAIT
  );
}

function waitForActive(page, id) {
  return page.waitForFunction(
    (want) => {
      const app = window.kivoApp;
      return app.state.active === want && app.state.socket && app.state.socket.readyState === 1;
    },
    id,
    WAIT
  );
}

function screenIncludes(page, text) {
  return page.waitForFunction((t) => window.kivoApp.terminalVisibleSnapshot().includes(t), text, WAIT);
}

async function listedSessions(page) {
  return (await pageFetch(page, "GET", "/api/sessions")).json;
}

describe("console session list and terminal page", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let page;
  let offline;
  const problems = [];
  const sent = [];
  const dialogs = [];
  const ids = {};

  before(async () => {
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    watchPage(page, problems);
    recordSentFrames(page, sent);
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    await setFirstPassword(page, kivo.url, "kivo-list-密码-2024");
    // With the first use done before the page loads, no first-use dialog covers the console.
    await configureShellAgent(page);
    await page.reload();
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
    assert.equal(await page.evaluate(() => document.getElementById("onboarding-dialog").open), false);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("the header line names the active session, its status, agent and directory", async () => {
    ids.main = await createShellSession(page, "头部 会话");
    await waitForActive(page, ids.main);
    await screenIncludes(page, "agent-ready");
    const record = (await listedSessions(page)).find((s) => s.id === ids.main);
    assert.ok(record, "the new session is listed");
    for (const id of ["#session-header", "#session-context", "#terminal-shell"]) assert.equal(await page.isVisible(id), true, id);
    await page.waitForFunction(
      (want) => document.getElementById("active-title").textContent === want,
      `头部 会话（${record.status}）`,
      WAIT
    );
    // Read at one moment: the status may move on with the next list.
    const header = await page.evaluate((id) => {
      const entry = document.querySelector(`#sessions article.session[data-session-id="${id}"]`);
      return {
        title: document.getElementById("active-title").textContent,
        status: document.getElementById("session-status").textContent,
        statusClass: document.getElementById("session-status").className,
        entryClass: entry.className,
        pressed: entry.querySelector(".session-select").getAttribute("aria-pressed"),
      };
    }, ids.main);
    const status = header.status;
    assert.ok(status);
    assert.equal(header.title, `头部 会话（${status}）`);
    assert.equal(header.statusClass, `session-status status-${status}`);
    assert.equal(header.entryClass, `session session-${status} active`);
    assert.equal(header.pressed, "true");
    // The session records the agent it started: the configured agent's name.
    assert.equal(await page.textContent("#session-agent"), "Shell");
    assert.equal(await page.isVisible("#session-agent"), true);
    // No chat yet: no link to one.
    assert.equal(await page.isVisible("#session-feishu"), false);

    // The directory the session started in, as text and as tooltip.
    const dir = path.join(kivo.home, "Kivo_Workspace", "default_dir");
    assert.equal(record.last_cwd, dir);
    assert.equal(await page.textContent("#session-directory"), dir);
    assert.equal(await page.getAttribute("#session-directory", "title"), dir);
    assert.equal(await page.isVisible("#session-directory"), true);
  });

  test("the header's agent label, directory and chat link follow the record", async () => {
    assert.ok(ids.main, "needs the session of the previous test");
    const cases = [
      { name: "the record's agent name", record: { agent_name: "我的 Agent", last_agent_id: "codex" }, agent: "我的 Agent" },
      { name: "a configured agent by id", record: { last_agent_id: " Custom-Shell " }, agent: "Shell" },
      { name: "a built-in id", record: { last_agent_id: "aiden-claude" }, agent: "Viruz X Claude Code" },
      { name: "a built-in kind", record: { last_agent_id: "unknown-x", last_agent_kind: "traecli" }, agent: "TRAE CLI" },
      { name: "an unknown id as it is", record: { last_agent_id: "Unknown-X" }, agent: "Unknown-X" },
      { name: "nothing known", record: {}, agent: "" },
    ];
    for (const c of cases) {
      const shown = await page.evaluate(
        ([record, chat]) => {
          const app = window.kivoApp;
          const kept = { sessions: app.state.sessions, active: app.state.active, config: app.state.config };
          app.state.config = { agents: [{ id: "custom-shell", name: "Shell", kind: "custom", command: "echo agent-ready" }] };
          const session = Object.assign(
            { id: "sess-header-case", name: '<b class="injected">名</b>', status: "waiting", live: true, last_cwd: "", lark_chat_id: chat },
            record
          );
          app.state.sessions = [session];
          app.state.active = session.id;
          app.renderSessions();
          const agent = document.getElementById("session-agent");
          const dir = document.getElementById("session-directory");
          const link = document.getElementById("session-feishu");
          const out = {
            title: document.getElementById("active-title").textContent,
            injected: document.querySelectorAll(".injected").length,
            listName: document.querySelector("#sessions .session-name").textContent,
            agent: agent.textContent,
            agentHidden: agent.hidden,
            dirHidden: dir.hidden,
            linkHidden: link.hidden,
            href: link.getAttribute("href"),
            target: link.getAttribute("target"),
          };
          app.state.sessions = kept.sessions;
          app.state.active = kept.active;
          app.state.config = kept.config;
          app.renderSessions();
          return out;
        },
        [c.record, "oc_chat/1?&"]
      );
      assert.equal(shown.agent, c.agent, c.name);
      assert.equal(shown.agentHidden, c.agent === "", c.name);
      assert.equal(shown.title, '<b class="injected">名</b>（waiting）', c.name);
      assert.equal(shown.listName, '<b class="injected">名</b>', c.name);
      assert.equal(shown.injected, 0, "a name is text, never markup");
      assert.equal(shown.dirHidden, true, "an empty directory is hidden");
      assert.equal(shown.linkHidden, false, "a session with a chat links to it");
      const link = new URL(shown.href);
      assert.equal(link.pathname, "/client/chat/open");
      assert.equal(link.searchParams.get("openChatId"), "oc_chat/1?&");
      assert.equal(shown.target, "_blank");
    }
    // The real session is shown again.
    await page.waitForFunction((id) => window.kivoApp.state.active === id && !document.getElementById("session-header").hidden, ids.main, WAIT);
  });

  test("a pasted image is uploaded and its path typed into the session", async () => {
    assert.ok(ids.main, "needs the session of the first test");
    const uploads = [];
    const onRequest = (req) => {
      if (req.url().endsWith(`/api/sessions/${ids.main}/uploads`)) uploads.push(req);
    };
    page.on("request", onRequest);
    try {
      // The focus is elsewhere; the paste gives it back to the terminal.
      await page.focus("#session-search");
      let mark = sent.length;
      const answered = page.waitForResponse((res) => res.url().endsWith("/uploads"), WAIT);
      assert.equal(await paste(page, "#terminal", { image: true }), true, "the default paste is prevented");
      const res = await answered;
      assert.equal(res.status(), 201);
      const { path: stored } = await res.json();
      assert.equal(await readFile(stored, "base64"), PNG_BASE64, "the file holds the pasted bytes");
      const body = res.request().postDataBuffer().toString("latin1");
      assert.match(body, /name="file"; filename="shot\.png"\r\nContent-Type: image\/png/);
      assert.match(body, /name="mime_type"\r\n\r\nimage\/png\r\n/);
      await page.waitForFunction(
        () => window.kivoApp.state.term && document.activeElement === window.kivoApp.state.term.textarea,
        null,
        WAIT
      );
      await screenIncludes(page, stored);
      const typed = sent.slice(mark).filter((m) => m.type === "input");
      assert.deepEqual(typed, [{ type: "input", data: " " + stored + " " }], "a space, the path and a space; no baseline, no line end");

      // A paste inside the emulator reaches both listeners and still uploads once;
      // an image without a name goes up as paste.png.
      mark = sent.length;
      const second = page.waitForResponse((r) => r.url().endsWith("/uploads"), WAIT);
      assert.equal(await paste(page, "#terminal textarea", { image: true, name: "", type: "image/gif" }), true);
      const secondRes = await second;
      assert.equal(secondRes.status(), 201);
      const secondPath = (await secondRes.json()).path;
      assert.match(secondRes.request().postDataBuffer().toString("latin1"), /name="file"; filename="paste\.png"\r\nContent-Type: image\/gif/);
      await screenIncludes(page, secondPath);
      assert.equal(uploads.length, 2);

      // A failed upload types nothing: the session's upload folder is made a file.
      const folder = path.dirname(stored);
      await rm(folder, { recursive: true, force: true });
      await writeFile(folder, "not a folder");
      mark = sent.length;
      const reported = problems.length;
      const failed = page.waitForResponse((r) => r.url().endsWith("/uploads"), WAIT);
      assert.equal(await paste(page, "#terminal", { image: true }), true);
      assert.equal((await failed).status(), 500);
      await rm(folder, { force: true });
      // The next paste goes through, and only its path was typed since.
      const after = page.waitForResponse((r) => r.url().endsWith("/uploads"), WAIT);
      await paste(page, "#terminal", { image: true });
      const afterPath = (await (await after).json()).path;
      await screenIncludes(page, afterPath);
      assert.deepEqual(
        sent.slice(mark).filter((m) => m.type === "input"),
        [{ type: "input", data: " " + afterPath + " " }]
      );
      // The browser's own line for the refused upload is the only thing reported meanwhile.
      const meanwhile = problems.splice(reported);
      assert.ok(meanwhile.every((p) => /status of 500/.test(p)), meanwhile.join("\n"));

      // A paste of text is left to the emulator: it types the text itself.
      mark = sent.length;
      assert.equal(await paste(page, "#terminal textarea", { text: "kivo-plain-text" }), false);
      await screenIncludes(page, "kivo-plain-text");
      assert.ok(sent.slice(mark).some((m) => m.type === "input" && m.data.includes("kivo-plain-text")));
      assert.equal(uploads.length, 4, "no upload for a text");
    } finally {
      page.off("request", onRequest);
    }
  });

  test("the search shows the sessions whose name, id and status hold the text", async () => {
    ids.alpha = await createShellSession(page, "Alpha 构建");
    ids.beta = await createShellSession(page, "beta 测试");
    await waitForListed(page, ["头部 会话", "Alpha 构建", "beta 测试"]);
    const records = await listedSessions(page);
    const alpha = records.find((s) => s.id === ids.alpha);
    const cases = [
      { text: "alpha", shown: ["Alpha 构建"] },
      { text: "  BETA  ", shown: ["beta 测试"] },
      { text: ids.beta.toUpperCase(), shown: ["beta 测试"] },
      // name, a space, id, a space, status
      { text: `构建 ${ids.alpha}`, shown: ["Alpha 构建"] },
      { text: `${ids.alpha} ${alpha.status}`, shown: ["Alpha 构建"] },
      { text: "无此会话", shown: [] },
      { text: "", shown: ["头部 会话", "Alpha 构建", "beta 测试"] },
    ];
    for (const c of cases) {
      await page.fill("#session-search", c.text);
      assert.deepEqual((await listedNames(page)).sort(), [...c.shown].sort(), JSON.stringify(c.text));
      assert.equal(await page.textContent("#session-count"), String(c.shown.length), JSON.stringify(c.text));
    }
    // A search that hides the active session hides its header too.
    await page.fill("#session-search", "beta");
    assert.equal(await page.evaluate(() => window.kivoApp.state.active), ids.main);
    assert.equal(await page.isVisible("#session-header"), false);
    assert.equal(await page.isVisible("#terminal-shell"), false);
    // The list poll keeps the filter: the next list replaces the old one and is drawn filtered.
    await page.evaluate(() => (window.__kivoList = window.kivoApp.state.sessions));
    await page.waitForFunction(() => window.kivoApp.state.sessions !== window.__kivoList, null, WAIT);
    assert.deepEqual(await listedNames(page), ["beta 测试"]);
    assert.equal(await page.textContent("#session-count"), "1");
    await page.fill("#session-search", "");
    assert.equal(await page.isVisible("#session-header"), true);
  });

  test("the delete button removes a session without asking, the active one included", async () => {
    assert.ok(ids.main && ids.alpha && ids.beta, "needs the sessions of the earlier tests");
    await waitForActive(page, ids.main);
    const labels = await page.$$eval("#sessions article.session .session-delete", (buttons) =>
      buttons.map((b) => [b.textContent, b.getAttribute("aria-label")])
    );
    assert.deepEqual(
      labels.sort(),
      [
        ["删除", "删除会话：Alpha 构建"],
        ["删除", "删除会话：beta 测试"],
        ["删除", "删除会话：头部 会话"],
      ]
    );
    const deleteButton = (id) => `#sessions article.session[data-session-id="${id}"] .session-delete`;

    // Another session: the active one stays, on its socket.
    await page.evaluate(() => (window.__kivoSocketBefore = window.kivoApp.state.socket));
    await page.click(deleteButton(ids.beta));
    await waitForListed(page, ["头部 会话", "Alpha 构建"]);
    assert.ok(!(await listedSessions(page)).some((s) => s.id === ids.beta), "gone from the service");
    assert.equal(await page.evaluate(() => window.kivoApp.state.socket === window.__kivoSocketBefore), true);
    assert.equal(await page.evaluate(() => window.kivoApp.state.socket.readyState), 1);
    assert.equal(await page.evaluate(() => window.kivoApp.state.active), ids.main);

    // The active one: its socket is closed, and the list's next live session is taken.
    await page.click(deleteButton(ids.main));
    await waitForListed(page, ["Alpha 构建"]);
    await waitForSocketClosed(page, "__kivoSocketBefore");
    await waitForActive(page, ids.alpha);
    assert.ok(!(await listedSessions(page)).some((s) => s.id === ids.main), "gone from the service");

    // The last one: nothing is active and nothing of a session is shown.
    await page.evaluate(() => (window.__kivoSocketBefore = window.kivoApp.state.socket));
    await page.click(deleteButton(ids.alpha));
    await waitForListed(page, []);
    assert.equal(await page.evaluate(() => window.kivoApp.state.active), "");
    await waitForSocketClosed(page, "__kivoSocketBefore");
    for (const id of ["#session-header", "#session-context", "#terminal-shell"]) assert.equal(await page.isVisible(id), false, id);
    assert.equal(await page.textContent("#session-count"), "0");
    assert.deepEqual(dialogs, [], "no confirmation was asked");

    // With no session active a pasted image is left alone (the upload would
    // come after the default paste was prevented).
    assert.equal(await paste(page, "body", { image: true }), false);
  });

  test("no page reported a script error", () => {
    assert.deepEqual(problems, []);
  });
});
