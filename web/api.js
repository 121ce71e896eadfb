// Requests to the service, all through one helper.

import { BOT_BASE } from "./state.js";

export function api(path, options) {
  var opts = Object.assign({ credentials: "same-origin", cache: "no-store" }, options || {});
  var url = path.indexOf("/api/sessions") === 0 ? BOT_BASE + path : path;
  var headers = new Headers(opts.headers || {});
  var multipart = typeof FormData !== "undefined" && opts.body instanceof FormData;
  if (!multipart && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
  opts.headers = headers;
  return fetch(url, opts).then(function (res) {
    if (!res.ok) {
      return res
        .json()
        .catch(function () {
          return null;
        })
        .then(function (body) {
          var message = body && typeof body.error === "string" && body.error ? body.error : res.statusText;
          var err = new Error(message || String(res.status));
          err.status = res.status;
          throw err;
        });
    }
    if (res.status === 204) return null;
    return res.json();
  });
}

export function jsonBody(method, value) {
  return { method: method, body: JSON.stringify(value) };
}
