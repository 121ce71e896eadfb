// Development aid: loads the console from the mock server and takes screenshots.
//   node dev/mock-server.mjs 8099 & node dev/smoke.mjs 8099
import { launchBrowser, watchPage } from "../lib/browser.mjs";
import { mkdir } from "node:fs/promises";

const port = Number(process.argv[2] || 8099);
const out = new URL("../artifacts/", import.meta.url).pathname;
await mkdir(out, { recursive: true });
const browser = await launchBrowser();
const page = await browser.context.newPage();
const problems = watchPage(page);
await page.goto(`http://127.0.0.1:${port}/`);
await page.waitForFunction(() => window.kivoApp && window.kivoApp.state.term && window.kivoApp.state.socket && window.kivoApp.state.socket.readyState === 1);
await page.locator("#terminal").click();
await page.keyboard.type("echo hello");
await page.keyboard.press("Enter");
await page.waitForFunction(() => window.kivoApp.terminalVisibleSnapshot().includes("中"));
console.log(JSON.stringify(await page.evaluate(() => window.kivoApp.terminalVisibleSnapshot())));
console.log(JSON.stringify(await page.evaluate(() => window.kivoApp.terminalSnapshotMetadata())));
await page.screenshot({ path: out + "mock-console.png" });
await page.click("#config-open");
await page.waitForSelector("#config-dialog[open]");
await page.screenshot({ path: out + "mock-settings-security.png" });
for (const tab of ["config-session", "config-workspaces"]) {
  await page.click(`.config-tab[data-tab="${tab}"]`);
  await page.screenshot({ path: out + `mock-settings-${tab}.png` });
}
// hidden panels, forced visible to look at their editors
for (const panel of ["config-notify", "config-startup", "config-lark"]) {
  await page.evaluate((id) => {
    document.querySelectorAll(".config-panel").forEach((p) => (p.hidden = p.id !== id));
  }, panel);
  await page.screenshot({ path: out + `mock-settings-${panel}.png`, fullPage: true });
}
console.log("blocked:", browser.blocked);
console.log("problems:", problems);
await browser.close();
