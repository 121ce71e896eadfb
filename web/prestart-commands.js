// The editor of the commands typed into every new session before anything else.

import { $, el } from "./page.js";
import { editorsChanged } from "./startup-json.js";

function preStartLines() {
  return $("cfg-prestart-command")
    .value.split(/\r?\n/)
    .map(function (line) {
      return line.trim();
    })
    .filter(Boolean);
}

function syncPreStartFromRows() {
  var values = Array.from($("cfg-prestart-list").querySelectorAll("input"))
    .map(function (input) {
      return input.value.trim();
    })
    .filter(Boolean);
  $("cfg-prestart-command").value = values.join("\n");
  editorsChanged();
}

function preStartRow(value) {
  var input = el("input", {
    type: "text",
    placeholder: "codex",
    value: value,
    spellcheck: "false",
    oninput: syncPreStartFromRows,
  });
  return el("div", { className: "prestart-row" }, [
    input,
    el("button", {
      type: "button",
      className: "button button-quiet row-delete",
      text: "删除",
      onclick: function (event) {
        var row = event.currentTarget.parentElement;
        row.remove();
        if (!$("cfg-prestart-list").children.length) $("cfg-prestart-list").appendChild(preStartRow(""));
        syncPreStartFromRows();
      },
    }),
  ]);
}

export function renderPreStartRows() {
  var lines = preStartLines();
  if (!lines.length) lines = [""];
  var list = $("cfg-prestart-list");
  list.replaceChildren.apply(list, lines.map(preStartRow));
}

export function addPreStartCommandRow() {
  var row = preStartRow("");
  $("cfg-prestart-list").appendChild(row);
  row.querySelector("input").focus();
  return row;
}
