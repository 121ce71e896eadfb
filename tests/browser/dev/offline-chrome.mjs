// Prints the path of a CHROME_BIN wrapper whose browser reaches loopback only,
// and removes it when stopped. For running the service's headless renderer
// without any other network by hand or in bench_headless_renderer:
//   node tests/browser/dev/offline-chrome.mjs
import { startOfflineChrome } from "../lib/offline-chrome.mjs";

const chrome = await startOfflineChrome();
console.log(chrome.chromeBin);
const stop = async () => {
  await chrome.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
// Nothing else keeps the program running until it is stopped.
setInterval(() => {}, 1 << 30);
