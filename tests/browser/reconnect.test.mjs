// The console's terminal socket after the service closes it: a viewer closed for
// an overflowing output backlog reconnects and redraws, any other close stays closed.
// The page's sockets go through Playwright's WebSocket routing to the real service,
// so a test can close the page's side with the code it wants.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, createShellSession, setFirstPassword, waitForScreenLine } from "./lib/console.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "kivo-reconnect-密码";
const OVERFLOW = { code: 4001, reason: "output backlog overflow" };
// The line the session printed before any test; every fresh emulator must show it again.
const TAIL = "tail-42";
const TERMINAL_SOCKET = /\/api\/sessions\/[^/]+\/ws(\?|$)/;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function socketOpen(page) {
  return page.waitForFunction(() => window.kivoApp && window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1, null, WAIT);
}

function pageSocket(page) {
  return page.evaluate(() => ({
    active: window.kivoApp.state.active,
    generation: window.kivoApp.state.generation,
    readyState: window.kivoApp.state.socket ? window.kivoApp.state.socket.readyState : -1,
  }));
}

describe("terminal socket closed by the service", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let offline = null;
  const problems = [];
  // Every terminal socket a page opened: its route, its address and when it came.
  const connections = [];
  // How many of the next connections are closed for overflow 200 ms after they came.
  let closeNext = 0;
  let sessionId = "";

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
    await browser.context.routeWebSocket(TERMINAL_SOCKET, (route) => {
      connections.push({ route, url: route.url(), at: Date.now() });
      route.connectToServer();
      if (closeNext > 0) {
        closeNext -= 1;
        setTimeout(() => route.close(OVERFLOW).catch(() => {}), 200);
      }
    });
    const page = await browser.context.newPage();
    watchPage(page, problems);
    await setFirstPassword(page, kivo.url, PASSWORD);
    sessionId = await createShellSession(page, "重连会话");
    await page.waitForFunction((id) => window.kivoApp.state.active === id, sessionId, WAIT);
    await socketOpen(page);
    await page.evaluate(() => window.kivoApp.queueTerminalInput("echo tail-$((40+2))\r"));
    await waitForScreenLine(page, TAIL);
    await page.close();
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  // Opens the console (or the headless page) on the session.
  async function openOnSession(query) {
    const page = await browser.context.newPage();
    watchPage(page, problems);
    await page.goto(`${kivo.url}/?session=${encodeURIComponent(sessionId)}${query}`);
    await page.waitForFunction((id) => window.kivoApp && window.kivoApp.state.active === id, sessionId, WAIT);
    await socketOpen(page);
    await waitForScreenLine(page, TAIL);
    return page;
  }

  const reconnecting = [
    { name: "the console", query: "" },
    { name: "the headless page", query: "&headless=1" },
  ];
  for (const c of reconnecting) {
    test(`${c.name} reconnects after an overflow close and shows the output tail again`, async () => {
      const page = await openOnSession(c.query);
      const before = await pageSocket(page);
      const mark = connections.length;
      await connections[mark - 1].route.close(OVERFLOW);
      await page.waitForFunction((n) => window.kivoApp.state.generation > n, before.generation, WAIT);
      await socketOpen(page);
      const after = await pageSocket(page);
      assert.equal(after.active, sessionId, "the same session stays selected");
      assert.equal(connections.length, mark + 1, "one new connection");
      assert.equal(connections[mark].url, connections[mark - 1].url, "to the same session's socket");
      // A fresh emulator holds only what the new connection brought: the output snapshot.
      await waitForScreenLine(page, TAIL);
      if (!c.query) {
        await page.evaluate(() => window.kivoApp.queueTerminalInput("echo after-$((20+3))\r"));
        await waitForScreenLine(page, "after-23");
        await page.screenshot({ path: path.join(artifacts, "console-reconnected.png") });
      }
      await page.close();
    });
  }

  test("a close with any other code is not reconnected and reloads the list", async () => {
    const cases = [
      { code: 1000, reason: "" },
      { code: 1011, reason: "internal error" },
      { code: 4000, reason: "output backlog overflow" },
    ];
    for (const c of cases) {
      const page = await openOnSession("");
      const before = await pageSocket(page);
      const mark = connections.length;
      const listLoads = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/sessions") listLoads.push(Date.now());
      });
      const closedAt = Date.now();
      await connections[mark - 1].route.close(c);
      await page.waitForFunction(() => window.kivoApp.state.socket.readyState === 3, null, WAIT);
      // Well past the immediate reconnect an overflow close would get, and the list reload.
      await sleep(1500);
      const after = await pageSocket(page);
      assert.equal(connections.length, mark, `code ${c.code}: no new connection`);
      assert.equal(after.generation, before.generation, `code ${c.code}: the emulator was kept`);
      assert.equal(after.active, sessionId, `code ${c.code}: the session stays selected`);
      assert.ok(
        listLoads.some((t) => t - closedAt >= 250),
        `code ${c.code}: the list was loaded again after the close (${listLoads.map((t) => t - closedAt)})`
      );
      await page.close();
    }
  });

  test("a session that keeps overflowing reconnects a few times at once, then backs off", async () => {
    const page = await openOnSession("");
    const mark = connections.length;
    // The next four connections overflow again; the fifth holds.
    closeNext = 4;
    const closedAt = Date.now();
    await connections[mark - 1].route.close(OVERFLOW);
    const deadline = Date.now() + 15_000;
    while (connections.length < mark + 5 && Date.now() < deadline) await sleep(50);
    assert.equal(connections.length, mark + 5, "five reconnects within the wait");
    const times = [closedAt, ...connections.slice(mark, mark + 5).map((c) => c.at)];
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    // After the first, each gap includes the 200 ms the connection was held open.
    for (const gap of gaps.slice(0, 3)) assert.ok(gap < 800, `three reconnects at once: ${gaps}`);
    assert.ok(gaps[3] >= 1150, `the fourth waits about 1 s: ${gaps}`);
    assert.ok(gaps[4] >= 2150, `the fifth about 2 s: ${gaps}`);
    // The last connection was left open: the page is connected and whole again.
    await socketOpen(page);
    await waitForScreenLine(page, TAIL);
    await sleep(500);
    assert.equal(connections.length, mark + 5, "no further connection once one holds");
    await page.close();
  });

  test("no page reported a script error", () => {
    assert.deepEqual(problems, []);
  });
});
