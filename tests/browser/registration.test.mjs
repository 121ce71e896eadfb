// The settings' QR registration and environment check in Debian's chromium,
// against the real kivo executable and a fake accounts service on loopback.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, watchPage } from "./lib/browser.mjs";
import { startKivo } from "./lib/kivo.mjs";
import { startOfflineChrome } from "./lib/offline-chrome.mjs";
import { WAIT, pageFetch, setFirstPassword, signIn } from "./lib/console.mjs";
import { startFakeAccounts } from "../fakes/devconsole/fake-accounts.mjs";

const executable = process.env.KIVO_EXECUTABLE;
const PASSWORD = "kivo-qr-密码-2024";

describe("QR registration and environment check", { skip: executable ? false : "KIVO_EXECUTABLE not set" }, () => {
  let kivo;
  let browser;
  let page;
  let offline;
  let accounts;
  const problems = [];

  before(async () => {
    accounts = await startFakeAccounts();
    offline = await startOfflineChrome();
    kivo = await startKivo(executable, {
      env: {
        CHROME_BIN: offline.chromeBin,
        KIVO_LARK_ACCOUNTS_BASE_URL: accounts.url,
        KIVO_LARK_OPEN_BASE_URL: accounts.url,
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    watchPage(page, problems);
    await setFirstPassword(page, kivo.url, PASSWORD);
    await page.goto(kivo.url + "/?settings=1");
    await page.waitForSelector("#config-dialog[open]", WAIT);
  });

  after(async () => {
    if (browser) await browser.close();
    if (kivo) await kivo.stop();
    if (offline) await offline.close();
    if (accounts) await accounts.close();
  });

  test("scanning fills the app's credentials into the settings form", async () => {
    await page.evaluate(() => document.getElementById("lark-register-start").click());
    await page.waitForFunction(() => document.getElementById("lark-register-user-code").textContent === "用户码：KIVO-QR", null, WAIT);
    const link = await page.getAttribute("#lark-register-link", "href");
    assert.equal(link, accounts.url + "/page/cli?tp=default&user_code=KIVO-QR");
    // The QR image is the service's PNG of that address.
    await page.waitForFunction(() => {
      const img = document.getElementById("lark-register-qr");
      return !img.hidden && img.complete && img.naturalWidth > 0;
    }, null, WAIT);
    const size = await page.$eval("#lark-register-qr", (img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [256, 256]);
    // Pending until the owner confirms in the client.
    await page.waitForFunction(() => /等待扫码确认/.test(document.getElementById("lark-register-status").textContent), null, WAIT);
    accounts.confirm();
    await page.waitForFunction(() => document.getElementById("cfg-lark-app-id").value === "cli_qrapp01", null, WAIT);
    assert.equal(await page.inputValue("#cfg-lark-app-secret"), "qr-secret");
    assert.equal(await page.inputValue("#cfg-lark-receive-id"), "ou_qr_owner");
    const begin = accounts.forms.find((f) => f.form.action === "begin");
    assert.equal(begin.contentType, "application/x-www-form-urlencoded");
    assert.equal(begin.form.archetype, "PersonalAgent");
    assert.equal(begin.form.callbacks, "card.action.trigger");
    assert.ok(accounts.forms.filter((f) => f.form.action === "poll").every((f) => f.form.device_code === "dev-qr-1"));
  });

  test("a code valid for 0 s is polled for a minute, an interval of 0 paced at 2 s", async () => {
    accounts.setBegin({ device_code: "dev-qr-2", user_code: "KIVO-QR-2", expires_in: 0, interval: 0 });
    const pollsOf = (code) => accounts.forms.filter((f) => f.form.action === "poll" && f.form.device_code === code).length;
    // A browser of its own: the page's clock is driven by hand here.
    const timed = await launchBrowser();
    try {
      const p = await timed.context.newPage();
      watchPage(p, problems);
      await p.clock.install();
      await signIn(p, kivo.url, PASSWORD);
      await p.goto(kivo.url + "/?settings=1");
      await p.waitForSelector("#config-dialog[open]", WAIT);
      // The service floors the interval at 1 s; the page's own handling of a 0
      // is reached by handing it the service's answer with the interval set to 0.
      let served = null;
      await p.route("**/api/lark-app-registration", async (route) => {
        const response = await route.fetch();
        served = await response.json();
        await route.fulfill({ response, json: { ...served, interval: 0 } });
      });
      await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
      await p.evaluate(() => document.getElementById("lark-register-start").click());
      await p.waitForFunction(() => document.getElementById("lark-register-user-code").textContent === "用户码：KIVO-QR-2", null, WAIT);
      assert.equal(served.expires_in, 0);
      assert.equal(served.interval, 1);
      assert.equal(pollsOf("dev-qr-2"), 0);

      // The first poll comes 2 s after the start, and the minute's window is counted from the start.
      await p.clock.runFor(2000);
      await p.waitForFunction(() => /等待扫码确认/.test(document.getElementById("lark-register-status").textContent), null, WAIT);
      assert.equal(await p.textContent("#lark-register-status"), "等待扫码确认，剩余 58 秒...");
      assert.equal(pollsOf("dev-qr-2"), 1);
      assert.equal(await p.$eval("#lark-register-start", (b) => b.disabled), true);

      // Past the minute the next turn ends the registration without asking again.
      await p.clock.fastForward(60_000);
      await p.waitForFunction(() => document.getElementById("lark-register-status").textContent === "二维码已过期，请重新开始。", null, WAIT);
      assert.equal(await p.$eval("#lark-register-start", (b) => b.disabled), false);
      assert.equal(pollsOf("dev-qr-2"), 1);
    } finally {
      await timed.close();
    }
  });

  test("the environment check lists its steps", async () => {
    const reply = await page.evaluate(async () => {
      const res = await fetch("/api/environment-check", { method: "POST" });
      return { status: res.status, json: await res.json() };
    });
    assert.equal(reply.status, 200);
    const ids = reply.json.steps.map((s) => s.id);
    assert.deepEqual(ids.slice(0, 7), ["service", "node", "headless_browser", "data_directory", "feishu_network", "feishu_app", "agent_command"]);
    assert.equal(reply.json.steps[0].message, "服务运行正常");
    assert.match(reply.json.checked_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    // The settings page shows the same steps as rows.
    await page.evaluate(() => {
      const button = document.getElementById("env-check-button");
      button.scrollIntoView();
      button.click();
    });
    await page.waitForFunction(() => document.getElementById("env-check-results").children.length >= 7, null, WAIT);
    const text = await page.textContent("#env-check-results");
    assert.match(text, /Kivo 服务/);
    assert.match(text, /数据目录/);
  });

  test("a blank secret is kept for the stored app only, and the form says when one is needed", async () => {
    const secretHint = () => page.getAttribute("#cfg-lark-app-secret", "placeholder");
    const typeAppId = (value) =>
      page.evaluate((v) => {
        const field = document.getElementById("cfg-lark-app-id");
        field.value = v;
        field.dispatchEvent(new Event("input"));
      }, value);
    const saveAndReopen = async () => {
      await page.click("#config-save");
      await page.waitForFunction(() => !document.getElementById("config-dialog").open, null, WAIT);
      await page.click("#config-open");
      await page.waitForSelector("#config-dialog[open]", WAIT);
    };

    // The scanned app is stored with its secret, which never comes back to the form.
    await typeAppId("cli_qrapp01");
    await page.evaluate(() => (document.getElementById("cfg-lark-app-secret").value = "qr-secret"));
    await saveAndReopen();
    let stored = (await pageFetch(page, "GET", "/api/config")).json;
    assert.equal(stored.lark_app_id, "cli_qrapp01");
    assert.equal(stored.lark_app_secret, "");
    assert.equal(stored.lark_app_secret_set, true);
    assert.equal(await page.inputValue("#cfg-lark-app-secret"), "");
    assert.equal(await secretHint(), "已设置，留空则保持不变");

    // Another app in the field: the stored secret is not its secret.
    await typeAppId("cli_other");
    assert.equal(await secretHint(), "请填写 App Secret");
    await typeAppId("cli_qrapp01");
    assert.equal(await secretHint(), "已设置，留空则保持不变");

    // Saved so with the secret left blank: the new app has none, and the form says so.
    await typeAppId("cli_other");
    await saveAndReopen();
    stored = (await pageFetch(page, "GET", "/api/config")).json;
    assert.equal(stored.lark_app_id, "cli_other");
    assert.equal(stored.lark_app_secret_set, false);
    assert.equal(await page.inputValue("#cfg-lark-app-id"), "cli_other");
    assert.equal(await secretHint(), "请填写 App Secret");
  });

  test("no page reported a script error", () => {
    assert.deepEqual(problems, []);
  });
});
