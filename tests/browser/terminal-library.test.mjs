// The terminal emulator's files come from the service; a page that still
// cannot load them (here a proxy that damages one, or refuses another) tells
// the service, which logs it once with the reason.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, createShellSession, setFirstPassword } from "./lib/console.mjs";

const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "kivo-library-密码";

function reported(page) {
  return page.waitForResponse((res) => res.url().endsWith("/api/terminal-library-problem"), WAIT);
}

function count(text, pattern) {
  return (text.match(new RegExp(pattern, "g")) || []).length;
}

describe("a page without its terminal emulator", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let offline;
  let sessionId = "";

  before(async () => {
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await setFirstPassword(page, kivo.url, PASSWORD);
    sessionId = await createShellSession(page, "无终端");
    await page.close();
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("is logged once, with the file and the reason", async () => {
    assert.doesNotMatch(kivo.output(), /could not load the terminal emulator/);
    // The renderer's page gets a damaged xterm.js: it fails its integrity digest.
    const renderer = await browser.context.newPage();
    await renderer.route(/\/xterm\.js$/, async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, body: (await res.text()) + "\n// changed on the way\n" });
    });
    const first = reported(renderer);
    await renderer.goto(`${kivo.url}/?session=${encodeURIComponent(sessionId)}&headless=1`);
    assert.equal((await first).status(), 204);
    assert.equal(await renderer.evaluate(() => typeof window.Terminal), "undefined");
    const line = /headless renderer could not load the terminal emulator \(xterm\.js: its content does not match the integrity digest sha384-M169f14mRZOXm3hD\/v2Ti0ThIT\/RnAQagXA9nlE15yHAtrW19gdePJh\/HaTzUOe\/\)/;
    assert.match(kivo.output(), line);

    // A console page refused its fit add-on reports too, and is not logged again.
    const consolePage = await browser.context.newPage();
    await consolePage.route(/\/addon-fit\.js$/, (route) => route.fulfill({ status: 503, body: "busy" }));
    const second = reported(consolePage);
    await consolePage.goto(kivo.url + "/");
    assert.equal((await second).status(), 204);
    const log = kivo.output();
    assert.equal(count(log, "could not load the terminal emulator"), 1, log);
    assert.doesNotMatch(log, /addon-fit\.js: HTTP 503/);
    await renderer.close();
    await consolePage.close();
  });
});
