// Launches Debian's chromium through playwright-core with a fresh profile and
// no network beyond loopback: the page's xterm.js files come from the service.
import { chromium } from "playwright-core";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

const CHROMIUM = process.env.KIVO_TEST_CHROMIUM || "/usr/bin/chromium";

function isLoopback(url) {
  try {
    const { protocol, hostname } = new URL(url);
    if (protocol === "data:" || protocol === "blob:" || protocol === "about:") return true;
    return hostname === "127.0.0.1" || hostname === "localhost" || hostname === "[::1]";
  } catch {
    return false;
  }
}

export async function launchBrowser({ viewport = { width: 1440, height: 900 } } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "kivo-browser-test-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    locale: "zh-CN",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const blocked = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  return {
    context,
    blocked,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Collects what a page reports as broken: uncaught errors and console errors.
// The browser's own line for an HTTP error answer is left out: the tests
// provoke refusals (a wrong password, a bad setting) on purpose.
export function watchPage(page, problems = []) {
  page.on("pageerror", (err) => problems.push(`pageerror: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    if (/^Failed to load resource: the server responded with a status of (4\d\d)/.test(msg.text())) return;
    problems.push(`console: ${msg.text()}`);
  });
  return problems;
}
