// The terminal emulator's files come from the service itself; when one did not
// load (a proxy in the way, a damaged copy), the service is told once per page
// load why, because a page without it shows a blank terminal and a renderer
// without it answers no snapshot.

import { HEADLESS } from "./state.js";
import { $ } from "./page.js";
import { api, jsonBody } from "./api.js";

var TERMINAL_LIBRARY_FILES = [
  { id: "xterm-js", file: "xterm.js", attr: "src", loaded: function () {
    return typeof window.Terminal === "function";
  } },
  { id: "xterm-css", file: "xterm.css", attr: "href", loaded: function (el) {
    return !!el.sheet;
  } },
  { id: "xterm-fit-js", file: "addon-fit.js", attr: "src", loaded: function () {
    return !!(window.FitAddon && typeof window.FitAddon.FitAddon === "function");
  } },
];

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

// Loads the file again to tell a refused answer, an unreachable service and a
// copy that fails its digest apart.
function whyNotLoaded(url, integrity) {
  return fetch(url, { credentials: "same-origin", cache: "no-store" })
    .then(function (res) {
      if (!res.ok) return "HTTP " + res.status;
      if (!integrity) return "loaded, but it did not take effect";
      return fetch(url, { credentials: "same-origin", cache: "no-store", integrity: integrity }).then(
        function () {
          return "loaded, but it did not take effect";
        },
        function () {
          return "its content does not match the integrity digest " + integrity;
        }
      );
    })
    .catch(function (err) {
      return "request failed: " + errorText(err);
    });
}

export function reportMissingTerminalLibrary() {
  var missing = TERMINAL_LIBRARY_FILES.filter(function (entry) {
    var el = $(entry.id);
    return el && !entry.loaded(el);
  });
  if (missing.length === 0) return Promise.resolve(false);
  return Promise.all(
    missing.map(function (entry) {
      var el = $(entry.id);
      return whyNotLoaded(el.getAttribute(entry.attr), el.getAttribute("integrity")).then(function (reason) {
        return { file: entry.file, reason: reason };
      });
    })
  )
    .then(function (problems) {
      var page = HEADLESS ? "renderer" : "console";
      return api("/api/terminal-library-problem", jsonBody("POST", { page: page, problems: problems }));
    })
    .then(
      function () {
        return true;
      },
      function (err) {
        if (window.console) console.warn("terminal library report failed:", errorText(err));
        return true;
      }
    );
}
