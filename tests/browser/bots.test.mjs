// The console's bots against the real kivo executable and the fake Feishu/Lark
// platform: the bot select, a further bot's own page and sessions, its
// deletion with a backup, and adding a bot by hand in the dialog.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { WAIT, pageFetch, setFirstPassword } from "./lib/console.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const executable = process.env.KIVO_EXECUTABLE;
const fakeProgram = executable && path.join(path.dirname(executable), "../../tests/fake_lark_platform");
const PASSWORD = "kivo-bots-密码-2024";
const SECOND = "bot-00112233445566778899aabb";
const SHELL = { id: "custom-shell", name: "Shell", kind: "custom", command: "echo agent-ready" };

// The fake platform as a program: its first line is its base address.
function startFake() {
  const child = spawn(fakeProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    createInterface({ input: child.stdout }).once("line", (url) =>
      resolve({ url: url.trim(), close: () => child.stdin.end() })
    );
  });
}

// Polls fn in the page until it holds; an evaluation cut by a navigation is tried again.
async function untilTrue(page, fn) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    try {
      if (await page.evaluate(fn)) return;
    } catch {
      /* the page was navigating */
    }
    if (Date.now() > deadline) throw new Error(`page never reached: ${fn}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function bot(id, name, appId) {
  return { id, name, app_name: "", app_id: appId, app_secret: `${appId}-secret`, receive_id: "ou_owner",
           default_agent_id: SHELL.id, default_workspace_dir: "", system_prompt: "" };
}

describe("bots in the console", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let fake;
  let kivo;
  let browser;
  let page;
  let instance = "";
  let sessionId = "";
  const problems = [];

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    fake = await startFake();
    kivo = await startKivo(executable, {
      env: { KIVO_LARK_OPEN_BASE_URL: fake.url },
      prepare: async (kivoHome, port) => {
        instance = path.join(kivoHome, "instances", String(port));
        await mkdir(path.join(instance, "conf"), { recursive: true });
        const config = {
          lark_app_id: "cli_main", lark_app_secret: "cli_main-secret", lark_notify_receive_id: "ou_owner",
          bots: [bot("default", "Main", "cli_main"), bot(SECOND, "Second", "cli_second")],
          agents: [SHELL], default_agent_id: SHELL.id, onboarding_completed: true,
        };
        await writeFile(path.join(instance, "conf", "config.local.json"), JSON.stringify(config, null, 2));
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    watchPage(page, problems);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (fake) fake.close();
  });

  test("the bot select lists every bot and leads to a bot's own page and sessions", async () => {
    await setFirstPassword(page, kivo.url, PASSWORD);
    await page.waitForFunction(() => document.getElementById("bot-select").options.length === 2, null, WAIT);
    const options = await page.$$eval("#bot-select option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [["default", "Main"], [SECOND, "Second"]]);

    await Promise.all([page.waitForURL(`${kivo.url}/bots/${SECOND}/`, WAIT), page.selectOption("#bot-select", SECOND)]);
    await page.waitForFunction((id) => document.getElementById("bot-select").value === id, SECOND, WAIT);
    const created = await pageFetch(page, "POST", `/bots/${SECOND}/api/sessions`, { name: "second-bot-session" });
    assert.equal(created.status, 201, created.text);
    sessionId = created.json.id;
    await page.reload();
    await page.waitForFunction((name) => document.getElementById("sessions").textContent.includes(name),
      "second-bot-session", WAIT);

    const own = await pageFetch(page, "GET", `/bots/${SECOND}/api/sessions`);
    assert.deepEqual(own.json.map((s) => s.id), [sessionId]);
    const main = await pageFetch(page, "GET", "/api/sessions");
    assert.deepEqual(main.json, []);
    assert.equal(existsSync(path.join(instance, "bots", SECOND, "kivo.db")), true);

    // An upload of the session, to be found in the backup later.
    const uploaded = await page.evaluate(async ({ id, sid }) => {
      const form = new FormData();
      form.append("file", new Blob(["PNG"], { type: "image/png" }), "shot.png");
      const r = await fetch(`/bots/${id}/api/sessions/${sid}/uploads`, { method: "POST", body: form });
      return r.status;
    }, { id: SECOND, sid: sessionId });
    assert.equal(uploaded, 201);
    await page.screenshot({ path: path.join(artifacts, "bots-second.png") });
  });

  test("the settings dialog shows only that a secret is set, and deleting the bot leaves a backup", async () => {
    await page.click("#bot-settings");
    await page.waitForSelector("#bot-dialog[open]", WAIT);
    assert.equal(await page.textContent("#bot-dialog-title"), "机器人设置");
    assert.equal(await page.inputValue("#bot-app-secret"), "");
    assert.equal(await page.getAttribute("#bot-app-secret", "placeholder"), "已设置，留空则保持不变");
    assert.equal(await page.inputValue("#bot-app-id"), "cli_second");

    page.once("dialog", (d) => {
      assert.match(d.message(), /删除机器人「Second」？/);
      assert.match(d.message(), /共 1 个会话/);
      d.accept();
    });
    await page.click("#bot-delete");
    // The page replaces itself once the bot is gone; the wait survives the navigations.
    await untilTrue(page, () => location.pathname === "/" && document.readyState === "complete" &&
      document.getElementById("bot-select").options.length === 1);

    const backups = readdirSync(path.join(instance, "deleted-bots"));
    assert.equal(backups.length, 1);
    assert.ok(backups[0].startsWith(`${SECOND}-`), backups[0]);
    const archive = path.join(instance, "deleted-bots", backups[0], "files.tar.gz");
    const names = execFileSync("tar", ["-tzf", archive], { encoding: "utf8" }).split("\n").filter(Boolean);
    assert.ok(names.some((n) => n.startsWith(`uploads/${sessionId}/`)), names.join(", "));
    const left = await pageFetch(page, "GET", `/bots/${SECOND}/api/sessions`);
    assert.equal(left.status, 404);
  });

  test("a bot added by hand passes the configuration test and appears in the bot select", async () => {
    await page.click("#bot-add");
    await page.waitForSelector("#bot-dialog[open]", WAIT);
    await page.fill("#bot-name", "Manual");
    await page.click("#bot-manual");
    await page.fill("#bot-app-id", "cli_manual");
    await page.fill("#bot-app-secret", "manual-secret");
    await page.fill("#bot-receive-id", "ou_owner");
    await page.click("#bot-save");
    // The save runs the configuration test (its card goes to the fake) and then the page moves to the new bot.
    await untilTrue(page, () => /^\/bots\/bot-[0-9a-f]{24}\/$/.test(location.pathname) &&
      [...document.getElementById("bot-select").options].some((o) => o.textContent === "Manual" && o.selected));
    const listed = await pageFetch(page, "GET", "/api/bots");
    const manual = listed.json.find((b) => b.name === "Manual");
    assert.equal(manual.app_id, "cli_manual");
    assert.equal(manual.app_name, "Fake Bot");
    assert.equal("app_secret" in manual, false);
    const own = await pageFetch(page, "GET", `/bots/${manual.id}/api/sessions`);
    assert.equal(own.status, 200);
    assert.equal(existsSync(path.join(instance, "bots", manual.id, "kivo.db")), true);
  });
});
