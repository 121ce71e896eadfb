// A fake accounts service for QR app registration on loopback: the begin
// action hands out a device code, polls stay pending until confirm() is
// called, then answer with the new app. Every form it receives is recorded.
import { createServer } from "node:http";

export async function startFakeAccounts() {
  const forms = [];
  let confirmed = false;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const form = Object.fromEntries(new URLSearchParams(body));
      forms.push({ path: req.url, contentType: req.headers["content-type"], form });
      let reply = { error: "invalid_request", error_description: "unknown action" };
      if (req.method === "POST" && req.url === "/oauth/v1/app/registration") {
        if (form.action === "begin") {
          reply = { device_code: "dev-qr-1", user_code: "KIVO-QR", verification_uri: "https://accounts.example/verify", expires_in: 600, interval: 1 };
        } else if (form.action === "poll" && form.device_code === "dev-qr-1") {
          reply = confirmed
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
    confirm() {
      confirmed = true;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
