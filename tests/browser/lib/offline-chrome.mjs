// For the service's own headless Chrome (which the tests do not drive): a
// CHROME_BIN wrapper whose browser resolves every host but loopback to
// nothing, so the renderer's page works only with what the service serves.
import { mkdtemp, writeFile, chmod, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

export async function startOfflineChrome({ chromium = "/usr/bin/chromium" } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "kivo-offline-chrome-"));
  const wrapper = path.join(dir, "chrome");
  await writeFile(
    wrapper,
    "#!/bin/sh\n" +
      `exec ${chromium} --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1" ` +
      "--disable-background-networking --disable-component-update \"$@\"\n"
  );
  await chmod(wrapper, 0o755);
  return {
    chromeBin: wrapper,
    async close() {
      await rm(dir, { recursive: true, force: true });
    },
  };
}
