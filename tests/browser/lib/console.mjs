// Steps and reads on the console page that several test files share.
export const WAIT = { timeout: 30_000 };

// Requests from inside the page, so they carry the page's settings cookie.
export function pageFetch(page, method, url, body) {
  return page.evaluate(
    async ([m, u, b]) => {
      const res = await fetch(u, {
        method: m,
        headers: { "Content-Type": "application/json" },
        body: b === null ? undefined : JSON.stringify(b),
      });
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {
        json = null;
      }
      return { status: res.status, text, json };
    },
    [method, url, body === undefined ? null : body]
  );
}

// A fresh service sends the console to the password set-up page first.
export async function setFirstPassword(page, baseURL, password) {
  await page.goto(baseURL + "/");
  await page.waitForURL(/\/setup-password\?next=%2F$/, WAIT);
  await page.fill("#auth-password", password);
  await page.fill("#auth-confirm-password", password);
  await page.click("#auth-submit");
  await page.waitForURL(baseURL + "/", WAIT);
}

export function waitForScreenLine(page, line, wait = WAIT) {
  return page.waitForFunction((want) => window.kivoApp.terminalVisibleSnapshot().split("\n").includes(want), line, wait);
}

// Sessions start the configured agent: a shell command stands in for one, and
// the first-use set-up counts as done.
export async function configureShellAgent(page) {
  const config = (await pageFetch(page, "GET", "/api/config")).json;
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
  if (saved.status !== 200) throw new Error(`configuration not saved: ${saved.status} ${saved.text}`);
}

// A session of the shell agent above.
export async function createShellSession(page, name) {
  await configureShellAgent(page);
  const created = await pageFetch(page, "POST", "/api/sessions", { name });
  if (created.status !== 201) throw new Error(`session not created: ${created.status} ${created.text}`);
  return created.json.id;
}

// Signs in on the sign-in page of a service whose password is already set.
export async function signIn(page, baseURL, password) {
  await page.goto(baseURL + "/");
  await page.waitForURL(/\/login\?next=%2F$/, WAIT);
  await page.fill("#auth-password", password);
  await page.click("#auth-submit");
  await page.waitForURL(baseURL + "/", WAIT);
}
