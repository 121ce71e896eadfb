// Starts the fake platform program, reads its base address from its first
// line and drives it through its control routes; ending it closes its input.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

export const APP_ID = 'cli_a1b2c3d4e5f60718';
export const APP_SECRET = 'referee-secret';

export async function startFakePlatform() {
  const exe = process.env.KIVO_FAKE_LARK_PLATFORM;
  if (!exe) throw new Error('KIVO_FAKE_LARK_PLATFORM names no program');
  const child = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake platform printed no address')), 10000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the fake platform ended with ${code} before its address`));
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(base)) {
    child.kill();
    throw new Error(`the fake platform is not on loopback: ${base}`);
  }
  return new FakePlatform(child, base);
}

class FakePlatform {
  constructor(child, base) {
    this.child = child;
    this.base = base;
  }

  async call(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (answer.code !== 0) throw new Error(`${method} ${path}: ${res.status} ${answer.code} ${answer.msg}`);
    return answer.data;
  }

  // The client's frames, decoded; those of one connection when it is named.
  async frames(connection) {
    const { frames } = await this.call('GET', '/fake/frames');
    return connection === undefined ? frames : frames.filter((f) => f.connection === connection);
  }

  async replies(seqIDs) {
    const frames = await this.frames();
    return frames.filter((f) => f.method === 1 && seqIDs.includes(f.SeqID));
  }

  async requests(method, path) {
    const { requests } = await this.call('GET', '/fake/requests');
    return requests.filter((r) => r.method === method && r.target.split('?')[0] === path);
  }

  push(type, payload, parts = 1) {
    return this.call('POST', '/fake/push', { type, payload, parts }).then((d) => d.SeqIDs);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = once(this.child, 'exit');
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

// Polls until the check gives a truthy value and returns it; the bound
// only keeps a fault from hanging the run.
export async function waitFor(what, check, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The SDK's log lines, kept for the assertions instead of printed.
export function collectingLogger() {
  const lines = [];
  const keep = (level) => (...args) => lines.push(`${level} ${args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ')}`);
  return {
    lines,
    logger: { error: keep('error'), warn: keep('warn'), info: keep('info'), debug: keep('debug'), trace: keep('trace') },
  };
}

export function header(frame, key) {
  return frame.headers.find((h) => h.key === key)?.value;
}
