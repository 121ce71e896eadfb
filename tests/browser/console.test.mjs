// The browser console driven in Debian's chromium against the real kivo executable.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, pageFetch, setFirstPassword, waitForScreenLine } from "./lib/console.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "kivo-e2e-密码-2024";

function screenLines(page) {
  return page.evaluate(() => window.kivoApp.terminalVisibleSnapshot().split("\n"));
}

async function waitForDialogClosed(page, id) {
  try {
    await page.waitForFunction((dialogId) => !document.getElementById(dialogId).open, id, WAIT);
  } catch (err) {
    const shown = await page.evaluate(() =>
      ["config-error", "onboarding-agent-status", "bot-status"].map((i) => `${i}: ${document.getElementById(i).textContent}`).join("; ")
    );
    throw new Error(`${id} stayed open (${shown}): ${err.message}`);
  }
}

// Every JSON text frame of the page's terminal sockets, in both directions.
function recordFrames(page, into) {
  page.on("websocket", (ws) => {
    const keep = (dir) => (frame) => {
      if (typeof frame.payload !== "string") return;
      try {
        into.push({ dir, message: JSON.parse(frame.payload) });
      } catch {
        /* plain text output */
      }
    };
    ws.on("framereceived", keep("in"));
    ws.on("framesent", keep("out"));
  });
}

// The page's danger colour (#b24c55): an error must look like one, not only carry a class.
const DANGER = "rgb(178, 76, 85)";
function shownColor(page, selector) {
  return page.$eval(selector, (node) => getComputedStyle(node).color);
}

describe("browser console", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let page;
  let offline = null;
  const problems = [];
  const frames = [];
  let sessionId = "";

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    // The service starts its own headless Chrome for snapshots when no page
    // answers; it reaches loopback and no other network.
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { KIVO_E2E_DEBUG: "1", CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    watchPage(page, problems);
    recordFrames(page, frames);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("the first password set on the setup page lands on the console", async () => {
    await setFirstPassword(page, kivo.url, PASSWORD);
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
    const security = await page.evaluate(() => window.kivoApp.state.security);
    assert.equal(security.configured, true);
    assert.equal(security.authenticated, true);
    assert.equal(await page.textContent("#brand"), "kivo");
    assert.deepEqual(browser.blocked, [], "the page asked for nothing outside loopback");
    assert.equal(await page.evaluate(() => typeof window.Terminal), "function", "xterm.js loaded and passed its integrity check");
    // The emulator's three files came from the service's own origin.
    const loaded = await page.evaluate(() => ({
      fit: !!(window.FitAddon && window.FitAddon.FitAddon),
      css: !!document.getElementById("xterm-css").sheet,
      resources: performance.getEntriesByType("resource").map((e) => e.name),
    }));
    assert.ok(loaded.fit && loaded.css, JSON.stringify(loaded));
    for (const file of ["/xterm.js", "/xterm.css", "/addon-fit.js"]) {
      assert.ok(loaded.resources.includes(kivo.url.replace(/\/$/, "") + file), `${file} in ${loaded.resources.join(", ")}`);
    }
    assert.doesNotMatch(kivo.output(), /could not load the terminal emulator/);
  });

  test("the first-use dialog adds a custom agent and completes the set-up", async (t) => {
    const before = await pageFetch(page, "GET", "/api/config");
    assert.equal(before.status, 200);
    if (before.json.onboarding_completed) {
      t.skip("this machine's agents completed the first use on their own");
      return;
    }
    await page.waitForSelector("#onboarding-dialog[open]", WAIT);
    await page.click("#onboarding-config");
    assert.equal(await page.textContent("#onboarding-agent-status"), "请先选择或添加一个 Agent。");
    await page.click("#onboarding-agent-add");
    assert.equal(await page.textContent("#onboarding-agent-status"), "请填写自定义 Agent 名称和启动命令。");
    await page.fill("#onboarding-agent-custom-name", "Shell");
    await page.fill("#onboarding-agent-custom-command", "echo kivo-agent-ready");
    await page.click("#onboarding-agent-add");
    assert.equal(await page.textContent("#onboarding-agent-status"), "已添加：Shell");
    assert.equal(await page.$eval("#onboarding-agent-preset", (s) => s.selectedOptions[0].textContent), "Shell");
    await page.fill("#onboarding-default-session-name", "开发会话");
    await page.click("#onboarding-config");
    await waitForDialogClosed(page, "onboarding-dialog");
    const saved = (await pageFetch(page, "GET", "/api/config")).json;
    assert.equal(saved.onboarding_completed, true);
    assert.equal(saved.lark_default_session_name, "开发会话");
    assert.equal(saved.agent_kind, "custom");
    assert.equal(saved.agent_name, "Shell");
    assert.equal(saved.agent_command, "echo kivo-agent-ready");
    assert.match(saved.default_agent_id, /^custom-[0-9a-f-]+$/);
    const status = (await pageFetch(page, "GET", "/api/settings/security/status")).json;
    assert.equal(status.onboarding_required, false);
  });

  test("settings are saved through the configuration API, errors shown, and read back", async () => {
    const workDir = path.join(kivo.home, "work");
    const docsDir = path.join(kivo.home, "docs");
    await mkdir(workDir, { recursive: true });
    await mkdir(docsDir, { recursive: true });
    const before = (await pageFetch(page, "GET", "/api/config")).json;

    await page.click("#config-open");
    await page.waitForSelector("#config-dialog[open]", WAIT);
    // Opens on the security tab; the hidden tabs are never offered.
    assert.equal(await page.isVisible("#config-security"), true);
    assert.equal(await page.$eval('.config-tab[data-tab="config-security"]', (b) => b.classList.contains("active")), true);
    const visibleTabs = await page.$$eval(".config-tab", (tabs) => tabs.filter((b) => !b.hidden).map((b) => b.textContent));
    assert.deepEqual(visibleTabs, ["Agent", "安全", "工作目录"]);

    await page.click('.config-tab[data-tab="config-session"]');
    await page.click("#cfg-agent-add");
    assert.equal(await page.isVisible("#cfg-agent-status"), true, "an agent without name and command is flagged");
    const row = page.locator("#cfg-agent-list .agent-row").last();
    await row.locator("input").nth(0).fill("Second");
    await row.locator("input").nth(1).fill("echo second-agent");
    assert.equal(await page.isVisible("#cfg-agent-status"), false);

    await page.click('.config-tab[data-tab="config-workspaces"]');
    await page.fill("#cfg-default-workspace-dir", workDir);
    await page.click("#cfg-workspace-add");
    const ws = page.locator("#cfg-workspace-list .workspace-row").last();
    await ws.locator("input").nth(0).fill("文档");
    await ws.locator("input").nth(1).fill("docs");

    await page.click("#config-save");
    // The service refuses a relative workspace path; the dialog stays open with its text.
    await page.waitForFunction(() => document.getElementById("config-error").textContent.length > 0, null, WAIT);
    assert.equal(await page.textContent("#config-error"), "工作目录必须使用绝对路径");
    assert.equal(await shownColor(page, "#config-error"), DANGER);
    assert.equal(await page.$eval("#config-dialog", (d) => d.open), true);

    await ws.locator("input").nth(1).fill(docsDir);
    await page.click('.config-tab[data-tab="config-security"]');
    await page.screenshot({ path: path.join(artifacts, "settings-security.png") });
    await page.click('.config-tab[data-tab="config-session"]');
    await page.screenshot({ path: path.join(artifacts, "settings-agent.png") });
    await page.click('.config-tab[data-tab="config-workspaces"]');
    await page.screenshot({ path: path.join(artifacts, "settings-workspaces.png") });
    await page.click("#config-save");
    await waitForDialogClosed(page, "config-dialog");

    const saved = (await pageFetch(page, "GET", "/api/config")).json;
    assert.equal(saved.default_workspace_dir, workDir);
    assert.deepEqual(
      saved.workspace_options.map((o) => [o.label, o.value]),
      [["文档", docsDir]]
    );
    assert.equal(saved.agent_name, "Second");
    assert.equal(saved.agent_kind, "custom");
    assert.equal(saved.agent_command, "echo second-agent");
    // Values of the hidden panels went back unchanged.
    for (const key of [
      "fast_waiting_transition_ms",
      "conservative_waiting_transition_ms",
      "lark_auto_refresh_interval_ms",
      "headless_snapshot_timeout_ms",
      "lark_notify_max_lines",
      "lark_notify_fallback_tail_lines",
      "lark_notify_merge_wrapped_lines",
      "lark_default_session_name",
      "lark_session_chat_prefix",
      "lark_auto_summary_prompt",
      "session_pre_start_command",
      "onboarding_completed",
    ]) {
      assert.deepEqual(saved[key], before[key], key);
    }
    assert.deepEqual(saved.lark_notify_drop_line_patterns, before.lark_notify_drop_line_patterns);

    // A fresh page shows what was stored.
    await page.reload();
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
    await page.click("#config-open");
    await page.waitForSelector("#config-dialog[open]", WAIT);
    await page.click('.config-tab[data-tab="config-workspaces"]');
    assert.equal(await page.inputValue("#cfg-default-workspace-dir"), workDir);
    const rows = await page.$$eval("#cfg-workspace-list .workspace-row", (list) =>
      list.map((r) => Array.from(r.querySelectorAll("input")).map((i) => i.value))
    );
    assert.deepEqual(rows, [["文档", docsDir]]);
    await page.click('.config-tab[data-tab="config-session"]');
    const names = await page.$$eval("#cfg-agent-list .agent-row input:first-of-type", (list) => list.map((i) => i.value));
    assert.ok(names.includes("Second"), `custom agents listed: ${names}`);
    await page.click("#config-cancel");
    await waitForDialogClosed(page, "config-dialog");
  });

  test("the editors of the hidden panels show, check and save their values", async () => {
    const before = (await pageFetch(page, "GET", "/api/config")).json;
    await page.click("#config-open");
    await page.waitForSelector("#config-dialog[open]", WAIT);
    // These tabs are hidden in this build; their panels are shown here only to drive the editors.
    const reveal = (id) =>
      page.evaluate((panel) => {
        document.querySelectorAll(".config-panel").forEach((p) => (p.hidden = p.id !== panel));
      }, id);

    await reveal("config-notify");
    await page.evaluate(() => {
      document.getElementById("cfg-drop-patterns").value = JSON.stringify([
        "^plain$",
        { title: "块", kind: "block_head", pattern: "^Tip", action: "bogus" },
        { title: "组", kind: "line_group", pattern: "(a)(b)(c)", groups: "2，3 3" },
      ]);
    });
    // Redraw from the hidden text as the dialog does when it opens.
    await page.click("#cfg-drop-rule-add");
    const drawn = await page.$$eval("#cfg-drop-rule-list .rule-row", (rows) =>
      rows.map((r) => ({
        kind: r.querySelector("select").value,
        pattern: r.querySelectorAll("input")[1].value,
        extra: r.children[3].tagName === "SPAN" ? r.children[3].textContent : r.children[3].value,
      }))
    );
    assert.deepEqual(drawn.slice(0, 3), [
      { kind: "line", pattern: "^plain$", extra: "整行隐藏" },
      { kind: "block_head", pattern: "^Tip", extra: "drop_block" },
      { kind: "line_group", pattern: "(a)(b)(c)", extra: "2,3" },
    ]);
    // A group rule without groups stops the save.
    const groupInput = page.locator("#cfg-drop-rule-list .rule-row").nth(2).locator("input").nth(2);
    await groupInput.fill("");
    await page.click("#config-save");
    assert.equal(await page.textContent("#config-error"), "行内分组过滤需要填写分组编号");
    await groupInput.fill("2");

    await page.fill("#cfg-lark-max-lines", "0");
    await page.click("#config-save");
    assert.equal(await page.textContent("#config-error"), "配置里存在无效数字");
    await page.fill("#cfg-lark-max-lines", "");
    await page.fill("#cfg-fast-waiting", "1750");

    await reveal("config-session");
    await page.evaluate(() => {
      document.querySelector("#config-session > div[hidden]").hidden = false;
    });
    await page.click("#cfg-shortcut-add");
    const shortcut = page.locator("#cfg-shortcut-list .shortcut-row").last();
    await shortcut.locator("input").nth(0).fill("状态");
    await shortcut.locator("input").nth(1).fill("/status");

    await reveal("config-startup");
    await page.fill("#cfg-start-preset-code", "a b");
    await page.click("#cfg-start-preset-add");
    assert.equal(await page.textContent("#cfg-start-preset-status"), "标识不能包含空格。");
    await page.fill("#cfg-start-preset-code", "0");
    await page.click("#cfg-start-preset-add");
    assert.equal(await page.textContent("#cfg-start-preset-status"), "0 保留为仅进入目录，不需要配置命令。");
    for (const code of ["10", "9", "codex", "ab", "999999"]) {
      await page.fill("#cfg-start-preset-code", code);
      await page.click("#cfg-start-preset-add");
      assert.equal(await page.textContent("#cfg-start-preset-status"), `已添加“${code}”启动指令预设。`);
    }
    const order = await page.$$eval("#cfg-start-preset-list .preset-key", (keys) => keys.map((k) => k.textContent));
    assert.deepEqual(order, ["9", "10", "ab", "codex", "999999（默认 Agent）"]);
    const codex = page.locator('#cfg-start-preset-list .preset-entry[data-preset-key="codex"]');
    await codex.locator(".preset-add-row button").click();
    assert.equal(await page.textContent("#cfg-start-preset-status"), "请填写“codex”要添加的命令。");
    await codex.locator(".preset-add-row input").fill("codex --full-auto");
    await codex.locator(".preset-add-row button").click();
    assert.equal(await page.textContent("#cfg-start-preset-status"), "已为“codex”添加命令。");

    await page.fill("#cfg-name-preset-name", "默认会话");
    await page.click("#cfg-name-preset-add");
    assert.equal(await page.textContent("#cfg-name-preset-status"), "已添加会话名“默认会话”。");
    await page.click("#cfg-name-preset-add");
    assert.equal(await page.textContent("#cfg-name-preset-status"), "请填写会话名。");
    const named = page.locator('#cfg-name-preset-list .preset-entry[data-preset-key="默认会话"]');
    await named.locator(".preset-add-row input").fill("cd ~/src");
    await named.locator(".preset-add-row button").click();
    await named.locator(".preset-command button", { hasText: "编辑" }).click();
    assert.equal(await page.textContent("#cfg-name-preset-status"), "正在编辑“默认会话”第 1 条命令。");
    // A pending inline edit is applied by the save itself.
    await named.locator(".preset-command.editing input").fill("cd ~/project");

    // The start-up JSON refuses what is not an object and changes nothing.
    await page.click("#cfg-startup-json-toggle");
    assert.equal(await page.textContent("#cfg-startup-json-toggle"), "隐藏启动配置 JSON");
    const jsonBefore = await page.inputValue("#cfg-session-start-presets");
    await page.fill("#cfg-startup-json", "[]");
    assert.equal(await page.textContent("#config-error"), "启动配置 JSON 必须是对象");
    assert.equal(await page.inputValue("#cfg-session-start-presets"), jsonBefore);
    // Typing valid JSON again takes effect, and editing through the editors clears the mark.
    await page.evaluate(() => {
      const area = document.getElementById("cfg-startup-json");
      area.value = JSON.stringify({
        session_pre_start_command: document.getElementById("cfg-prestart-command").value,
        session_name_presets: JSON.parse(document.getElementById("cfg-session-name-presets").value),
        session_start_presets: JSON.parse(document.getElementById("cfg-session-start-presets").value),
      });
      area.dispatchEvent(new Event("input"));
    });
    assert.equal(await page.textContent("#config-error"), "");

    await page.click("#config-save");
    await waitForDialogClosed(page, "config-dialog");
    const saved = (await pageFetch(page, "GET", "/api/config")).json;
    assert.equal(saved.fast_waiting_transition_ms, 1750);
    assert.equal(saved.lark_notify_max_lines, before.lark_notify_max_lines, "an empty number field keeps the stored value");
    const rules = saved.lark_notify_drop_line_patterns.map((r) => [r.kind || "line", r.pattern, r.action || "", r.groups || []]);
    for (const want of [
      ["line", "^plain$", "", []],
      ["block_head", "^Tip", "drop_block", []],
      ["line_group", "(a)(b)(c)", "", [2]],
    ]) {
      assert.ok(rules.some((r) => JSON.stringify(r) === JSON.stringify(want)), `${JSON.stringify(want)} in ${JSON.stringify(rules)}`);
    }
    assert.deepEqual(
      saved.lark_custom_shortcuts.map((s) => [s.label, s.command]),
      [["状态", "/status"]]
    );
    assert.deepEqual(saved.session_start_presets.codex.commands, ["codex --full-auto"]);
    assert.ok(saved.session_start_presets["999999"]);
    assert.deepEqual(saved.session_name_presets["默认会话"].commands, ["cd ~/project"]);
  });

  test("the bot dialog checks its form before any request", async () => {
    await page.click("#bot-add");
    await page.waitForSelector("#bot-dialog[open]", WAIT);
    assert.equal(await page.textContent("#bot-dialog-title"), "添加机器人");
    for (const id of ["#bot-create", "#bot-connect", "#bot-manual"]) assert.equal(await page.isVisible(id), true, id);
    assert.equal(await page.isVisible("#bot-save"), false);
    assert.equal(await page.isVisible("#bot-app-fields"), false);
    await page.click("#bot-create");
    assert.equal(await page.textContent("#bot-status"), "请填写机器人名称");
    assert.equal(await shownColor(page, "#bot-status"), DANGER);
    await page.click("#bot-manual");
    assert.equal(await page.isVisible("#bot-app-fields"), true);
    assert.equal(await page.isVisible("#bot-save"), true);
    await page.click("#bot-secret-toggle");
    assert.equal(await page.getAttribute("#bot-app-secret", "type"), "text");
    assert.equal(await page.textContent("#bot-secret-toggle"), "隐藏 Secret");
    await page.screenshot({ path: path.join(artifacts, "bot-dialog.png") });
    await page.click("#bot-cancel");
    await waitForDialogClosed(page, "bot-dialog");
  });

  test("a created session opens in the terminal and typed commands run in it", async () => {
    const created = await pageFetch(page, "POST", "/api/sessions", { name: "e2e 会话" });
    assert.equal(created.status, 201, created.text);
    sessionId = created.json.id;
    // The list poll picks the new session up and selects it, opening its socket.
    await page.waitForFunction(
      (id) => {
        const app = window.kivoApp;
        return app.state.active === id && app.state.socket && app.state.socket.readyState === 1;
      },
      sessionId,
      WAIT
    );
    const status = await page.textContent("#session-status");
    assert.ok(status, "the header shows the session's status");
    assert.equal(await page.textContent("#active-title"), `e2e 会话（${status}）`);
    await page.waitForSelector(`#sessions article.session.active[data-session-id="${sessionId}"]`, WAIT);
    // Wait for the agent line of the new shell before typing, so the echo is ours alone.
    await waitForScreenLine(page, "second-agent");
    await page.locator("#terminal").click();
    await page.keyboard.type("echo kivo-$((6*7))");
    await page.keyboard.press("Enter");
    await waitForScreenLine(page, "kivo-42");
    await page.waitForFunction(() => document.querySelector("#terminal .xterm-rows").textContent.includes("kivo-42"), null, WAIT);
    await page.screenshot({ path: path.join(artifacts, "console-session.png") });
  });

  test("the service's snapshot request is answered with the screen text and its continuity fields", async () => {
    assert.ok(sessionId, "needs the session of the previous test");
    const mark = frames.length;
    const fresh = await pageFetch(page, "GET", `/api/sessions/${sessionId}/current-round`);
    assert.equal(fresh.status, 200, fresh.text);
    // The request reached the page, and the page answered it under the same id.
    const asked = frames.slice(mark).filter((f) => f.dir === "in" && f.message.type === "snapshot_request");
    assert.ok(asked.length > 0, "the service asked the page for its screen");
    const requestId = asked[asked.length - 1].message.request_id;
    assert.match(requestId, new RegExp(`^snapshot-${sessionId}-\\d+$`));
    const reply = frames.find((f) => f.dir === "out" && f.message.type === "snapshot" && f.message.request_id === requestId);
    assert.ok(reply, `no snapshot reply for ${requestId}`);
    const r = reply.message;
    assert.deepEqual(Object.keys(r).sort(), [
      "anchor_guard_active",
      "anchor_guard_line",
      "buffer_at_capacity",
      "buffer_type",
      "continuity_version",
      "cursor_line",
      "data",
      "render_epoch",
      "request_id",
      "source",
      "type",
    ]);
    assert.equal(r.source, "buffer");
    assert.equal(r.continuity_version, 2);
    assert.equal(r.buffer_type, "normal");
    assert.equal(r.buffer_at_capacity, false);
    assert.ok(r.data.split("\n").includes("kivo-42"), r.data);
    assert.equal(r.cursor_line, r.data.split("\n").length - 1, "cursor on the prompt, the last line");
    assert.equal(r.anchor_guard_active, true);
    assert.equal(r.anchor_guard_line, 0, "fewer than 64 lines: the guard is on the first line");
    // The typed Enter carried its baseline in the nine keys.
    const typed = frames.filter((f) => f.dir === "out" && f.message.type === "input" && /[\r\n]/.test(f.message.data));
    assert.ok(typed.length > 0);
    const baseline = typed[typed.length - 1].message;
    assert.equal(baseline.baseline_source, "buffer");
    assert.equal(baseline.baseline_continuity_version, 2);
    assert.equal(baseline.baseline_buffer_type, "normal");
    // Taken before the Enter went out: the screen up to the typed line, not its answer.
    assert.ok(baseline.baseline_snapshot.split("\n").includes("second-agent"), baseline.baseline_snapshot);
    assert.ok(!baseline.baseline_snapshot.split("\n").includes("kivo-42"), baseline.baseline_snapshot);
    assert.ok(baseline.baseline_render_epoch > 0);
    const debug = (await pageFetch(page, "GET", `/api/sessions/${sessionId}/current-round?debug=1`)).json;
    assert.ok(debug.current_snapshot.split("\n").includes("kivo-42"), debug.current_snapshot);
    const match =
      /^browser:buffer;continuity_version=2;render_epoch=(\d+);buffer_type=normal;buffer_at_capacity=false;anchor_guard_active=(true|false);anchor_guard_line=(-?\d+);cursor_line=(-?\d+)$/.exec(
        debug.current_source
      );
    assert.ok(match, debug.current_source);
    const lines = debug.current_snapshot.split("\n");
    // The cursor sits on the prompt after the output: the last line of the text.
    assert.equal(Number(match[4]), lines.length - 1);
    // The guard set at Enter stays on the first line while the buffer holds fewer than 64 lines.
    assert.equal(match[2], "true");
    assert.equal(Number(match[3]), 0);
    // The typed line's baseline came from the same page and epoch scheme.
    assert.match(debug.previous_source, /^browser:buffer;continuity_version=2;render_epoch=\d+;buffer_type=normal;/);
    const page2 = await page.evaluate(() => window.kivoApp.terminalSnapshotMetadata());
    assert.equal(page2.renderEpoch, Number(match[1]), "the page is still in the epoch it reported");
  });

  test("a wide character split across two output messages renders whole", async () => {
    assert.ok(sessionId, "needs the session of the previous test");
    await page.evaluate(() => {
      window.__kivoFrames = [];
      window.kivoApp.state.socket.addEventListener("message", (event) => {
        if (typeof event.data !== "string") window.__kivoFrames.push(Array.from(new Uint8Array(event.data)));
      });
    });
    await page.locator("#terminal").click();
    await page.keyboard.type("printf '\\xe4\\xb8'; sleep 0.3; printf '\\xad\\n'; echo wide-$((2+3))");
    await page.keyboard.press("Enter");
    await waitForScreenLine(page, "wide-5");
    const frames = await page.evaluate(() => window.__kivoFrames);
    assert.ok(
      frames.some((f) => f.length >= 2 && f[f.length - 2] === 0xe4 && f[f.length - 1] === 0xb8),
      "one output message ended inside the character"
    );
    const lines = await screenLines(page);
    assert.ok(lines.includes("中"), lines.join("\n"));
    assert.ok(!lines.join("\n").includes("\ufffd"), "no replacement character");
    const rendered = await page.$$eval("#terminal .xterm-rows > div", (rows) => rows.map((r) => r.textContent.trim()));
    assert.ok(rendered.includes("中"), "the rendered rows show the character");
    assert.ok(!rendered.join("\n").includes("\ufffd"));
    await page.screenshot({ path: path.join(artifacts, "console-wide-character.png") });
  });

  test("the headless page keeps the session's size and answers snapshots as headless", async () => {
    assert.ok(sessionId, "needs the session of the previous test");
    const size = await page.evaluate(() => ({ cols: window.kivoApp.state.term.cols, rows: window.kivoApp.state.term.rows }));
    const headless = await browser.context.newPage();
    const headlessProblems = watchPage(headless);
    watchPage(headless, problems);
    const sent = [];
    headless.on("websocket", (ws) => ws.on("framesent", (frame) => sent.push(String(frame.payload))));
    await headless.goto(`${kivo.url}/?session=${encodeURIComponent(sessionId)}&headless=1`);
    await headless.waitForFunction(
      () => window.kivoApp && window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1,
      null,
      WAIT
    );
    assert.equal(
      await headless.evaluate(() => window.kivoApp.terminalWebSocketURL(window.kivoApp.state.active)),
      `ws://127.0.0.1:${kivo.port}/api/sessions/${sessionId}/ws?headless=1`
    );
    // The service's size message sets the emulator to the session's size.
    await headless.waitForFunction(
      (want) => window.kivoApp.state.term.cols === want.cols && window.kivoApp.state.term.rows === want.rows,
      size,
      WAIT
    );
    await headless.waitForFunction(() => window.kivoApp.terminalVisibleSnapshot().includes("kivo-42"), null, WAIT);
    // With the owner's tab gone, the headless page is the one asked.
    await page.close();
    page = headless;
    // The closed tab's socket may still be registered, or its last reply still
    // in flight, for a moment after the close: ask again until the service's
    // fresh snapshot comes from the headless page. Each try is one fresh
    // request and one read of what the service took as the round's screen.
    let debug = null;
    const deadline = Date.now() + WAIT.timeout;
    while (Date.now() < deadline) {
      const fresh = await pageFetch(headless, "GET", `/api/sessions/${sessionId}/current-round`);
      assert.equal(fresh.status, 200, fresh.text);
      debug = (await pageFetch(headless, "GET", `/api/sessions/${sessionId}/current-round?debug=1`)).json;
      if (typeof debug.current_source === "string" && debug.current_source.startsWith("headless:")) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.match(debug.current_source, /^headless:buffer;continuity_version=2;render_epoch=\d+;buffer_type=normal;/);
    assert.ok(debug.current_snapshot.includes("kivo-42"), debug.current_snapshot);
    const kinds = sent.map((p) => {
      try {
        return JSON.parse(p).type;
      } catch {
        return "?";
      }
    });
    assert.ok(!kinds.includes("input") && !kinds.includes("resize"), `headless page sent: ${kinds}`);
    assert.ok(kinds.includes("snapshot"), `headless page sent: ${kinds}`);
    assert.deepEqual(headlessProblems, []);
  });

  test("a wrong password shows its error, on the settings card and on the sign-in page", async () => {
    await page.goto(kivo.url + "/");
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
    await page.click("#config-open");
    await page.waitForSelector("#config-dialog[open]", WAIT);
    await page.fill("#settings-current-password", "not-the-password");
    await page.fill("#settings-new-password", "new-password-1");
    await page.fill("#settings-confirm-password", "new-password-2");
    assert.equal(await page.textContent("#settings-password-match"), "两次输入的新密码不一致。");
    await page.click("#settings-password-submit");
    assert.equal(await page.textContent("#settings-password-status"), "两次输入的新密码不一致。");
    await page.fill("#settings-confirm-password", "new-password-1");
    assert.equal(await page.textContent("#settings-password-match"), "两次输入一致。");
    await page.click("#settings-password-submit");
    await page.waitForFunction(() => document.getElementById("settings-password-status").textContent.length > 0, null, WAIT);
    assert.equal(await page.textContent("#settings-password-status"), "当前密码错误");
    assert.equal(await shownColor(page, "#settings-password-status"), DANGER);
    await page.click("#config-cancel");

    const out = await pageFetch(page, "POST", "/api/settings/security/logout");
    assert.equal(out.status, 204);
    await page.goto(kivo.url + "/");
    await page.waitForURL(/\/login\?next=%2F$/, WAIT);
    await page.fill("#auth-password", "wrong-password");
    await page.click("#auth-submit");
    await page.waitForFunction(() => document.getElementById("auth-error").textContent.length > 0, null, WAIT);
    assert.equal(await page.textContent("#auth-error"), "密码错误");
    await page.fill("#auth-password", PASSWORD);
    await page.click("#auth-submit");
    await page.waitForURL(kivo.url + "/", WAIT);
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security && window.kivoApp.state.security.authenticated, null, WAIT);
  });

  test("no page reported a script error", () => {
    assert.deepEqual(problems, []);
  });
});
