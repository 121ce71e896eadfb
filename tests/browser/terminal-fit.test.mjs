// The console's terminal follows its box: when the window shrinks, the
// emulator refits, the session gets the new size, and the prompt row stays
// inside the box.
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
const PASSWORD = "kivo-fit-密码";

function terminalSize(page) {
  return page.evaluate(() => ({ cols: window.kivoApp.state.term.cols, rows: window.kivoApp.state.term.rows }));
}

// The emulator's last row and the cursor's row, against the visible part of
// the terminal's box (a sideways scroll bar, when there is one, excluded).
function rowsInBox(page) {
  return page.evaluate(() => {
    const term = window.kivoApp.state.term;
    const box = document.getElementById("terminal");
    const rect = box.getBoundingClientRect();
    const rows = document.querySelectorAll("#terminal .xterm-rows > div");
    const cursor = rows[term.buffer.active.cursorY].getBoundingClientRect();
    const last = rows[rows.length - 1].getBoundingClientRect();
    return {
      boxBottom: rect.top + box.clientHeight,
      cursorBottom: cursor.bottom,
      lastBottom: last.bottom,
      renderedRows: rows.length,
    };
  });
}

// Asks the session's shell for its size; the answer line is "<rows> <cols>".
async function sttySize(page, marker) {
  await page.evaluate((m) => window.kivoApp.queueTerminalInput(`echo ${m}-$(stty size | tr ' ' x)\r`), marker);
  const line = await page.waitForFunction(
    (m) => window.kivoApp.terminalVisibleSnapshot().split("\n").find((l) => new RegExp(`^${m}-\\d+x\\d+$`).test(l)),
    marker,
    WAIT
  );
  const [rows, cols] = (await line.jsonValue()).slice(marker.length + 1).split("x").map(Number);
  return { rows, cols };
}

describe("the console's terminal box", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let offline;
  let page;
  const problems = [];

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    page = await browser.context.newPage();
    watchPage(page, problems);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("refits when the window shrinks and gives the session the new size", async () => {
    await setFirstPassword(page, kivo.url, PASSWORD);
    const id = await createShellSession(page, "适配");
    // Opened afresh, the page no longer shows the first-use dialog over the terminal.
    await page.goto(`${kivo.url}/?session=${encodeURIComponent(id)}`);
    await page.waitForFunction(
      (sid) => window.kivoApp.state.active === sid && window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1,
      id,
      WAIT
    );
    await waitForScreenLine(page, "agent-ready");
    const wide = await terminalSize(page);
    assert.deepEqual(await sttySize(page, "wide"), wide);
    await page.screenshot({ path: path.join(artifacts, "terminal-fit-1280x800.png") });

    await page.setViewportSize({ width: 900, height: 600 });
    await page.waitForFunction(
      (before) => {
        const term = window.kivoApp.state.term;
        return term.cols < before.cols && term.rows < before.rows;
      },
      wide,
      WAIT
    );
    const narrow = await terminalSize(page);
    assert.ok(narrow.cols >= 80 && narrow.rows >= 20, JSON.stringify(narrow));
    assert.deepEqual(await sttySize(page, "narrow"), narrow);
    const box = await rowsInBox(page);
    assert.equal(box.renderedRows, narrow.rows);
    assert.ok(box.cursorBottom <= box.boxBottom + 0.5, `prompt row below the box: ${JSON.stringify(box)}`);
    assert.ok(box.lastBottom <= box.boxBottom + 0.5, `last row below the box: ${JSON.stringify(box)}`);
    await page.screenshot({ path: path.join(artifacts, "terminal-fit-900x600.png") });
    assert.deepEqual(problems, []);
  });
});
