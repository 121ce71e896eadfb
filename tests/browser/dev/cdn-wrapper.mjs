// Prints the path of a CHROME_BIN wrapper whose browser gets the xterm.js files
// from the npm packages (and no other network), and keeps serving them until
// stopped. For running the service's headless renderer offline by hand or in
// bench_headless_renderer:
//   node tests/browser/dev/cdn-wrapper.mjs
import { startCdnForService } from "../lib/cdn.mjs";

const cdn = await startCdnForService();
console.log(cdn.chromeBin);
const stop = async () => {
  await cdn.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
