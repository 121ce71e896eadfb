// For the service's own headless Chrome (which the tests do not drive): a
// local HTTPS server holding the npm copies of the xterm.js files, and a
// CHROME_BIN wrapper that resolves the CDN host to it and every other host
// but loopback to nothing.
import https from "node:https";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdtemp, readFile, writeFile, chmod, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { CDN_FILES } from "./browser.mjs";

const run = promisify(execFile);

export async function startCdnForService({ chromium = "/usr/bin/chromium" } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "kivo-cdn-"));
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  await run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
    "-subj", "/CN=cdn.jsdelivr.net",
    "-addext", "subjectAltName=DNS:cdn.jsdelivr.net",
    "-keyout", key, "-out", cert,
  ]);
  const files = new Map();
  for (const [url, entry] of Object.entries(CDN_FILES)) {
    files.set(new URL(url).pathname, { body: await readFile(entry.file), type: entry.type });
  }
  const requests = [];
  const server = https.createServer({ key: await readFile(key), cert: await readFile(cert) }, (req, res) => {
    requests.push(req.url);
    const hit = files.get(new URL(req.url, "https://cdn.jsdelivr.net").pathname);
    if (!hit) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": hit.type, "Access-Control-Allow-Origin": "*" });
    res.end(hit.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  const wrapper = path.join(dir, "chrome");
  await writeFile(
    wrapper,
    "#!/bin/sh\n" +
      `exec ${chromium} --host-resolver-rules="MAP cdn.jsdelivr.net 127.0.0.1:${port}, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1" --ignore-certificate-errors "$@"\n`
  );
  await chmod(wrapper, 0o755);
  return {
    chromeBin: wrapper,
    requests,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      await rm(dir, { recursive: true, force: true });
    },
  };
}
