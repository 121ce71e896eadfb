// A console that stops reading while its session floods: the service closes it
// for an overflowing backlog, and the page reconnects by itself and shows the
// tail of the output whole. Nothing sits between the page and the service here:
// the page's own socket falls behind because its main thread is kept busy.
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
const PASSWORD = "kivo-slow-viewer-密码";
const OVERFLOW_CODE = 4001;

describe("a console that falls behind its session", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let offline = null;
  const problems = [];

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("is closed for its backlog, reconnects and shows the flood's tail", async () => {
    const page = await browser.context.newPage();
    watchPage(page, problems);
    // Every close code the page's sockets see, in order.
    await page.addInitScript(() => {
      const Native = window.WebSocket;
      window.__kivoCloseCodes = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener("close", (e) => window.__kivoCloseCodes.push(e.code));
        }
      };
    });
    await setFirstPassword(page, kivo.url, PASSWORD);
    const sessionId = await createShellSession(page, "洪水会话");
    await page.waitForFunction((id) => window.kivoApp.state.active === id, sessionId, WAIT);
    await page.waitForFunction(() => window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1, null, WAIT);
    const generation = await page.evaluate(() => window.kivoApp.state.generation);

    // About 64 MiB of output, then a line the tail must show.
    await page.evaluate(() =>
      window.kivoApp.queueTerminalInput(
        "yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz | head -c 67108864; echo; echo flood-$((40+2))-done\r"
      )
    );
    await page.waitForFunction(() => window.kivoApp.terminalVisibleSnapshot().includes("0123456789abcdef"), null, WAIT);
    // The page reads nothing for a while: its socket falls far behind.
    await page.evaluate(() => {
      const end = Date.now() + 6000;
      while (Date.now() < end) {
        // busy: no event of the page runs
      }
    });

    await page.waitForFunction((code) => window.__kivoCloseCodes.includes(code), OVERFLOW_CODE, WAIT);
    await page.waitForFunction((n) => window.kivoApp.state.generation > n, generation, WAIT);
    // The whole flood passes through the service and its store first: on a
    // small or busy machine that takes a while.
    await waitForScreenLine(page, "flood-42-done", { timeout: 180_000 });
    assert.equal(await page.evaluate(() => window.kivoApp.state.active), sessionId, "the session stays selected");
    await page.waitForFunction(() => window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1, null, WAIT);
    // The reconnected terminal takes input again.
    await page.evaluate(() => window.kivoApp.queueTerminalInput("echo after-$((20+3))\r"));
    await waitForScreenLine(page, "after-23");
    await page.screenshot({ path: path.join(artifacts, "console-after-overflow.png") });
    await page.close();
  });

  test("no page reported a script error", () => {
    assert.deepEqual(problems, []);
  });
});
