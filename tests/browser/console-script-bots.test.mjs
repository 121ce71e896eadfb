// The bot dialog's automatic paths end to end: "创建" runs the developer-console
// automation in the service's own Chromium against the stand-in console and
// streams its stages; "关联已有机器人" lists the stand-in's apps.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, pageFetch, setFirstPassword } from "./lib/console.mjs";

const executable = process.env.KIVO_EXECUTABLE;
const LONG = { timeout: 90_000 };

// The stand-in console (also the open platform) as a program beside the executable's build.
function startStandIn() {
  const program = path.join(path.dirname(executable), "..", "..", "tests", "fake_devconsole");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    createInterface({ input: child.stdout }).once("line", (url) => resolve({ url, close: () => child.stdin.end() }));
  });
}

describe("bot creation through the developer console", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let page;
  let offline;
  let standIn;
  const problems = [];

  before(async () => {
    standIn = await startStandIn();
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, {
      env: {
        CHROME_BIN: offline.chromeBin,
        KIVO_LARK_CONSOLE_BASE_URL: standIn.url,
        KIVO_LARK_LOGIN_HOSTS: "localhost",
        KIVO_LARK_OPEN_BASE_URL: standIn.url,
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    watchPage(page, problems);
    await setFirstPassword(page, kivo.url, "kivo-bots-密码-2024");
    // The first-use set-up counts as done, so its dialog stays closed.
    const config = (await pageFetch(page, "GET", "/api/config")).json;
    // A shell command stands in for the bots' agent.
    const agent = { id: "custom-shell", name: "Shell", kind: "custom", command: "echo agent-ready" };
    const saved = await pageFetch(page, "PATCH", "/api/config", {
      ...config,
      agents: [agent],
      default_agent_id: agent.id,
      agent_kind: agent.kind,
      agent_name: agent.name,
      agent_command: agent.command,
      onboarding_completed: true,
    });
    assert.equal(saved.status, 200, saved.text);
    await page.goto(kivo.url + "/");
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
    if (standIn) standIn.close();
  });

  // Every text the dialog's status line shows, kept on this side so that the
  // page's move to the new bot loses none.
  const statusTexts = [];
  async function recordStatus() {
    await page.evaluate(() => {
      const node = document.getElementById("bot-status");
      // Each record names the text node its change put in: two stages that
      // land in one task are both seen, where reading the node's text once
      // per callback would see only the later one.
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === "characterData") window.kivoStatusSeen(r.target.data);
          for (const added of r.addedNodes) window.kivoStatusSeen(added.textContent);
        }
      }).observe(node, {
        childList: true,
        characterData: true,
        subtree: true,
      });
      // The created app's link, shown as soon as the stream names the app.
      const link = document.getElementById("bot-app-link");
      new MutationObserver(() => {
        if (!link.hidden) window.kivoStatusSeen("link " + document.getElementById("bot-app-id").value);
      }).observe(link, { attributes: true });
    });
  }

  // Whether want appears in seen in its order (other texts may come between).
  function inOrder(seen, want) {
    let i = 0;
    for (const text of seen) if (i < want.length && text === want[i]) i++;
    return i === want.length;
  }

  async function openAddDialog() {
    await page.click("#bot-add");
    await page.waitForSelector("#bot-dialog[open]", WAIT);
  }

  // Waits until the dialog's request has ended, then returns how it ended.
  // A success moves the page on to the bot.
  async function requestOutcome() {
    const moved = page.waitForEvent("load", LONG).then(() => ({ text: "", ok: true }));
    const ended = page
      .waitForFunction(() => document.getElementById("bot-status").getAttribute("aria-busy") === "false", null, LONG)
      .then(() => page.$eval("#bot-status", (n) => ({ text: n.textContent, ok: n.classList.contains("status-ok") })));
    return Promise.race([moved, ended.catch(() => moved)]);
  }

  // The rest of the creation (the bot's own checks and its save) belongs to
  // the bot service: either the bot is saved, or its failure names the app
  // so that the owner does not create it twice.
  async function expectSavedOrNamed(outcome, appId, name) {
    if (outcome.ok) {
      const bots = await pageFetch(page, "GET", "/api/bots");
      const list = Array.isArray(bots.json) ? bots.json : bots.json.bots;
      const saved = list.find((b) => b.app_id === appId);
      assert.ok(saved, JSON.stringify(bots.json));
      assert.equal(saved.name, name);
    } else {
      assert.ok(outcome.text.includes(appId), outcome.text);
    }
  }

  test("创建 streams the run's stages and shows the new app", async () => {
    await page.exposeFunction("kivoStatusSeen", (text) => statusTexts.push(text));
    await openAddDialog();
    await page.fill("#bot-name", "自动助理");
    await recordStatus();
    await page.click("#bot-create");
    const outcome = await requestOutcome();
    const want = [
      "正在检查登录状态…",
      "登录完成，正在创建应用…",
      "应用已创建，正在配置权限与消息事件…",
      "权限配置完成，正在发布应用…",
      "已提交发布，正在确认上线状态…",
      "应用已上线，正在获取接入配置…",
    ];
    assert.ok(statusTexts.includes("link cli_newapp01"), JSON.stringify(statusTexts));
    assert.ok(inOrder(statusTexts, want), JSON.stringify(statusTexts));
    await expectSavedOrNamed(outcome, "cli_newapp01", "自动助理");
  });

  test("关联已有机器人 lists the console's apps and connects the chosen one", async () => {
    await page.goto(kivo.url + "/");
    await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.security, null, WAIT);
    await openAddDialog();
    await page.click("#bot-connect");
    await page.waitForSelector("#bot-app-chooser:not([hidden])", LONG).catch(async (err) => {
      throw new Error(`${err.message}: ${await page.textContent("#bot-status")}`);
    });
    const options = await page.$$eval("#bot-select-app option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [["cli_exist01", "已有应用（cli_exist01）"]]);
    statusTexts.length = 0;
    await recordStatus();
    await page.click("#bot-connect-confirm");
    const outcome = await requestOutcome();
    assert.ok(inOrder(statusTexts, ["登录完成，正在验证已有应用…", "正在读取已有应用的接入配置…"]), JSON.stringify(statusTexts));
    await expectSavedOrNamed(outcome, "cli_exist01", "已有应用");
  });
});
