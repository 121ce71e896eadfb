// A fake accounts service for QR app registration on loopback: the begin
// action hands out a device code, polls stay pending until confirm() is
// called, then answer with the new app. Every form it receives is recorded.
// setBegin() changes what the next begin answers (a new device code, other
// timing numbers); polls for any code handed out stay pending until confirmed.
import { createServer } from "node:http";

const FIRST_BEGIN = { device_code: "dev-qr-1", user_code: "KIVO-QR", verification_uri: "https://accounts.example/verify", expires_in: 600, interval: 1 };

export async function startFakeAccounts() {
  const forms = [];
  const handedOut = new Set();
  const confirmed = new Set();
  let begin = { ...FIRST_BEGIN };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const form = Object.fromEntries(new URLSearchParams(body));
      forms.push({ path: req.url, contentType: req.headers["content-type"], form });
      let reply = { error: "invalid_request", error_description: "unknown action" };
      if (req.method === "POST" && req.url === "/oauth/v1/app/registration") {
        if (form.action === "begin") {
          reply = begin;
          handedOut.add(begin.device_code);
        } else if (form.action === "poll" && handedOut.has(form.device_code)) {
          reply = confirmed.has(form.device_code)
            ? { client_id: "cli_qrapp01", client_secret: "qr-secret", user_info: { open_id: "ou_qr_owner" } }
            : { error: "authorization_pending" };
        }
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    forms,
    confirm(deviceCode = FIRST_BEGIN.device_code) {
      confirmed.add(deviceCode);
    },
    setBegin(changes) {
      begin = { ...FIRST_BEGIN, ...changes };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
