// Starts the real kivo executable on a free loopback port with a throw-away
// KIVO_HOME and HOME, and stops it again.
import { spawn } from "node:child_process";
import { mkdtemp, rm, mkdir } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Waits until the port accepts connections or the process has ended.
async function waitForPort(port, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (await portOpen(port)) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// prepare, when given, runs with the data root and the port before the start
// (for a configuration file written in advance).
export async function startKivo(executable, { env = {}, prepare = null } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), "kivo-e2e-"));
  const home = path.join(root, "home");
  const kivoHome = path.join(root, "kivo");
  await mkdir(home, { recursive: true });
  await mkdir(kivoHome, { recursive: true });
  const port = await freePort();
  if (prepare) await prepare(kivoHome, port);
  const output = [];
  const child = spawn(executable, ["--port", String(port), "--no-open"], {
    cwd: root,
    env: {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      LC_ALL: "C.UTF-8",
      TERM: "xterm-256color",
      SHELL: "/bin/bash",
      ...env,
      HOME: home,
      KIVO_HOME: kivoHome,
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  child.stdout.on("data", (d) => output.push(String(d)));
  child.stderr.on("data", (d) => output.push(String(d)));
  const up = await waitForPort(port, child, 90_000);
  const kivo = {
    port,
    root,
    home,
    kivoHome,
    url: `http://127.0.0.1:${port}`,
    output: () => output.join(""),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once("exit", r));
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          /* gone */
        }
        const timer = setTimeout(() => {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {
            /* gone */
          }
        }, 5000);
        await ended;
        clearTimeout(timer);
      }
      await rm(root, { recursive: true, force: true });
    },
  };
  if (!up) {
    const log = kivo.output();
    await kivo.stop();
    throw new Error(`kivo did not open port ${port}:\n${log}`);
  }
  return kivo;
}
