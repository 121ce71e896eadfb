// The workspace panel of the settings dialog.

import { $, el } from "./page.js";

function workspaceRowsFromField() {
  try {
    var parsed = JSON.parse($("cfg-workspace-options").value || "[]");
    return Array.isArray(parsed) ? parsed : [];
  } catch (err) {
    return [];
  }
}

export function writeWorkspaceRows(rows) {
  $("cfg-workspace-options").value = JSON.stringify(rows, null, 2);
}

export function renderWorkspaceRows(focusLast) {
  var rows = workspaceRowsFromField();
  var list = $("cfg-workspace-list");
  var nodes = rows.map(function (row, index) {
    row = row || {};
    var label = el("input", {
      type: "text",
      value: String(row.label || ""),
      autocomplete: "off",
      oninput: function () {
        var all = workspaceRowsFromField();
        if (all[index]) all[index].label = label.value;
        writeWorkspaceRows(all);
      },
    });
    var value = el("input", {
      type: "text",
      value: String(row.value || ""),
      autocomplete: "off",
      spellcheck: "false",
      oninput: function () {
        var all = workspaceRowsFromField();
        if (all[index]) all[index].value = value.value;
        writeWorkspaceRows(all);
      },
    });
    return el("div", { className: "workspace-row" }, [
      el("label", { className: "field" }, [el("span", { className: "field-label", text: "名称" }), label]),
      el("label", { className: "field field-wide" }, [el("span", { className: "field-label", text: "绝对路径" }), value]),
      el("button", {
        type: "button",
        className: "button button-quiet row-delete",
        text: "删除",
        "aria-label": "删除目录",
        onclick: function () {
          var all = workspaceRowsFromField();
          all.splice(index, 1);
          writeWorkspaceRows(all);
          renderWorkspaceRows();
        },
      }),
    ]);
  });
  list.replaceChildren.apply(list, nodes);
  if (focusLast && nodes.length) nodes[nodes.length - 1].querySelector("input").focus();
}

export function addWorkspaceRow() {
  var rows = workspaceRowsFromField();
  rows.push({ label: "", value: "" });
  writeWorkspaceRows(rows);
  renderWorkspaceRows(true);
}

export function renderWorkspaceSummary() {
  var dir = $("cfg-default-workspace-dir").value.trim();
  $("cfg-workspace-summary").textContent = dir
    ? "新会话会在当前默认目录中启动 Agent：" + dir
    : "新会话会在默认目录中启动 Agent：~/Kivo_Workspace/default_dir";
}
