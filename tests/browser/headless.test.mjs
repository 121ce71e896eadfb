// The service's own headless renderer: with no console open, a snapshot request
// is answered by the session's page running in Debian's chromium that the
// service started itself (through a CHROME_BIN wrapper that reaches loopback
// only, so the xterm.js files can only come from the service).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, stat } from "node:fs/promises";
import { launchBrowser } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { createShellSession, setFirstPassword } from "./lib/console.mjs";

const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "kivo-headless-密码";

async function exists(file) {
  try {
    await stat(file);
    return true;
  } catch {
    return false;
  }
}

// The command line of a running process, as its arguments.
async function commandLine(pid) {
  return (await readFile(`/proc/${pid}/cmdline`, "utf8")).split("\0").filter(Boolean);
}

describe("the service's headless renderer", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let offline = null;
  let cookie = "";
  let sessionId = "";
  let profile = "";

  before(async () => {
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, { env: { KIVO_E2E_DEBUG: "1", CHROME_BIN: offline.chromeBin } });
    // The owner sets the password and creates a session in a console, then
    // closes it: from here on no browser viewer is open.
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      await setFirstPassword(page, kivo.url, PASSWORD);
      sessionId = await createShellSession(page, "无人值守");
      const cookies = await browser.context.cookies(kivo.url);
      cookie = cookies.map((c) => `${c.name}=${c.value}`).join("; ");
    } finally {
      await browser.close();
    }
  });

  after(async () => {
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
  });

  function get(path) {
    return fetch(kivo.url + path, { headers: { Cookie: cookie } });
  }

  test("answers a snapshot request with the session's visible lines and a headless source", async () => {
    assert.ok(sessionId.startsWith("sess-"), sessionId);
    let debug = null;
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
      // A fresh snapshot: with no viewer the service starts its renderer and waits for it.
      const round = await get(`/api/sessions/${sessionId}/current-round`);
      assert.equal(round.status, 200);
      debug = await (await get(`/api/sessions/${sessionId}/current-round?debug=1`)).json();
      if (debug.current_source.startsWith("headless:") && debug.current_snapshot.split("\n").includes("agent-ready")) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(debug.current_source.startsWith("headless:buffer"), `source ${debug.current_source}`);
    assert.ok(debug.current_snapshot.split("\n").includes("agent-ready"), `screen:\n${debug.current_snapshot}`);
    // The renderer signed in with its launch token and, reaching nothing but
    // loopback, read the screen with the service's own copy of xterm.js.
    const log = kivo.output();
    assert.doesNotMatch(log, /could not load the terminal emulator/);
    const started = log.match(/headless browser started for terminal snapshots \(pid=(\d+), session=(sess-\d+)\)/);
    assert.ok(started, log);
    assert.equal(started[2], sessionId);
    assert.doesNotMatch(log, /headless browser unavailable/);

    // The page address carries a token of this launch only, already used up.
    const args = await commandLine(started[1]);
    profile = args.find((a) => a.startsWith("--user-data-dir=")).slice("--user-data-dir=".length);
    assert.ok(await exists(profile), `profile ${profile}`);
    // (Chromium reorders its own command line: the page address is found by its form.)
    const address = new URL(args.find((a) => a.startsWith("http://localhost:")));
    assert.equal(address.port, String(kivo.port));
    assert.equal(address.searchParams.get("session"), sessionId);
    assert.equal(address.searchParams.get("headless"), "1");
    const token = address.searchParams.get("headless_token");
    assert.equal(token.length, 43);
    const again = await fetch(`${kivo.url}/?session=${sessionId}&headless=1&headless_token=${encodeURIComponent(token)}`, {
      redirect: "manual",
    });
    assert.equal(again.status, 303);
    assert.match(again.headers.get("location"), /^\/login\?next=/);
    assert.equal(again.headers.get("set-cookie"), null, "a used launch token signs nobody in");
  });

  test("stops with its session and leaves no profile behind", async () => {
    const res = await fetch(kivo.url + `/api/sessions/${sessionId}`, { method: "DELETE", headers: { Cookie: cookie } });
    assert.ok(res.status < 300, `delete answered ${res.status}`);
    const deadline = Date.now() + 15_000;
    while (Date.now() < deadline && (await exists(profile))) await new Promise((r) => setTimeout(r, 200));
    assert.equal(await exists(profile), false, `profile ${profile} removed after the renderer's exit`);
    assert.match(kivo.output(), /headless browser stopped \(pid=\d+, session=sess-\d+\)/);
  });
});
