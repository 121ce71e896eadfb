// Launches Debian's chromium through playwright-core with a fresh profile and
// no network beyond loopback. The page's xterm.js files (a public CDN in
// production) are answered from the npm packages of the same versions, so the
// page's Subresource Integrity digests are checked against the published files.
import { chromium } from "playwright-core";
import { mkdtemp, rm, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, "..", "node_modules");

export const CDN_FILES = {
  "https://cdn.jsdelivr.net/npm/@xterm/xterm@5.5.0/lib/xterm.js": {
    file: path.join(modules, "@xterm/xterm/lib/xterm.js"),
    type: "application/javascript; charset=utf-8",
  },
  "https://cdn.jsdelivr.net/npm/@xterm/xterm@5.5.0/css/xterm.css": {
    file: path.join(modules, "@xterm/xterm/css/xterm.css"),
    type: "text/css; charset=utf-8",
  },
  "https://cdn.jsdelivr.net/npm/@xterm/addon-fit@0.10.0/lib/addon-fit.js": {
    file: path.join(modules, "@xterm/addon-fit/lib/addon-fit.js"),
    type: "application/javascript; charset=utf-8",
  },
};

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
  // Registered first, so it runs last: anything the CDN route below does not take.
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  const cdnBodies = new Map();
  for (const [url, entry] of Object.entries(CDN_FILES)) {
    cdnBodies.set(url, { body: await readFile(entry.file), type: entry.type });
  }
  await context.route(/^https:\/\/cdn\.jsdelivr\.net\//, (route) => {
    const hit = cdnBodies.get(route.request().url());
    if (!hit) {
      blocked.push(route.request().url());
      return route.abort("blockedbyclient");
    }
    return route.fulfill({
      status: 200,
      body: hit.body,
      headers: {
        "Content-Type": hit.type,
        "Access-Control-Allow-Origin": "*",
        "Cache-Control": "public, max-age=31536000",
      },
    });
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
