// A page of another local server in the owner's browser: the browser sends it
// the owner's cookie (every port of 127.0.0.1 is one site), and its simple
// requests need no preflight. In Debian's chromium against the real kivo
// executable, the owner's own console still works and that page changes nothing.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { launchBrowser } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { createShellSession, pageFetch, setFirstPassword } from "./lib/console.mjs";

const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "origin browser pw";

// What a page of another origin can send without a preflight (POST with a
// plain-text body), each with the cookie; the answers are opaque to it, so it
// reports only that it sent them.
const ATTACKER_PAGE = (target) => `<!doctype html><meta charset="utf-8"><script>
window.sent = (async () => {
  const base = ${JSON.stringify(target)};
  const send = (method, path, body) => fetch(base + path, {
    method, mode: "no-cors", credentials: "include", headers: { "Content-Type": "text/plain" }, body,
  }).then(() => "sent", (e) => String(e));
  return Promise.all([
    send("POST", "/api/sessions", JSON.stringify({ name: "intruder" })),
    send("POST", "/api/bots", JSON.stringify({ name: "intruder", app_id: "cli_evil", app_secret: "s" })),
    send("POST", "/api/quick-commands", JSON.stringify({ name: "evil", text: "rm -rf ~" })),
  ]);
})();
</script>`;

describe("requests from a page of another origin", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let offline = null;
  let browser;
  let other;
  let otherURL = "";

  before(async () => {
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { CHROME_BIN: offline.chromeBin } });
    browser = await launchBrowser();
    other = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(ATTACKER_PAGE(kivo.url));
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    otherURL = `http://127.0.0.1:${other.address().port}/`;
  });

  after(async () => {
    if (browser) await browser.close();
    if (other) await new Promise((r) => other.close(r));
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  test("the owner's console sets the first password and starts a session; the other page changes nothing", async () => {
    const page = await browser.context.newPage();
    await setFirstPassword(page, kivo.url, PASSWORD);
    const id = await createShellSession(page, "owned");
    assert.match(id, /^sess-/);
    const read = async () => ({
      sessions: (await pageFetch(page, "GET", "/api/sessions")).json.map((s) => s.id),
      config: (await pageFetch(page, "GET", "/api/config")).json,
      bots: (await pageFetch(page, "GET", "/api/bots")).json,
      commands: (await pageFetch(page, "GET", "/api/quick-commands")).json,
    });
    const before = await read();
    assert.deepEqual(before.sessions, [id]);

    const attacker = await browser.context.newPage();
    await attacker.goto(otherURL);
    const sent = await attacker.evaluate(() => window.sent);
    assert.deepEqual(sent, ["sent", "sent", "sent"], "the browser sent every request");
    assert.deepEqual(await read(), before, "nothing changed");
    assert.match(kivo.output(), /refused a request from a page of another origin/);
    await attacker.close();

    // The owner's page goes on working as before.
    const renamed = await pageFetch(page, "PATCH", "/api/config", { ...before.config, lark_default_session_name: "自己的" });
    assert.equal(renamed.status, 200, renamed.text);
    await page.close();
  });
});
