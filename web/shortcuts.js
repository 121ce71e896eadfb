// The editor of the Feishu custom shortcuts.

import { $, el } from "./page.js";
import { readJSONList } from "./drop-rules.js";

export function renderShortcuts(focusLast) {
  var list = $("cfg-shortcut-list");
  var items = readJSONList("cfg-lark-custom-shortcuts");
  if (items === null) {
    list.replaceChildren(el("p", { className: "editor-empty status-error", text: "自定义快捷键 JSON 格式不正确。" }));
    return;
  }
  if (!items.length) {
    list.replaceChildren(el("p", { className: "editor-empty", text: "还没有自定义快捷键。" }));
    return;
  }
  function write(index, key, value) {
    var current = readJSONList("cfg-lark-custom-shortcuts") || items;
    current[index] = Object.assign({}, current[index], { [key]: value });
    $("cfg-lark-custom-shortcuts").value = JSON.stringify(current, null, 2);
  }
  var nodes = items.map(function (item, index) {
    item = item || {};
    var label = el("input", {
      type: "text",
      placeholder: "按钮名称",
      value: String(item.label || ""),
      oninput: function () {
        write(index, "label", label.value);
      },
    });
    var command = el("input", {
      type: "text",
      placeholder: "要提交的指令",
      value: String(item.command || ""),
      spellcheck: "false",
      oninput: function () {
        write(index, "command", command.value);
      },
    });
    return el("div", { className: "shortcut-row" }, [
      label,
      command,
      el("button", {
        type: "button",
        className: "button button-quiet row-delete",
        text: "删除",
        onclick: function () {
          var current = readJSONList("cfg-lark-custom-shortcuts") || items;
          current.splice(index, 1);
          $("cfg-lark-custom-shortcuts").value = JSON.stringify(current, null, 2);
          renderShortcuts();
        },
      }),
    ]);
  });
  list.replaceChildren.apply(list, nodes);
  if (focusLast && nodes.length) nodes[nodes.length - 1].querySelector("input").focus();
}

export function addShortcut() {
  var items = readJSONList("cfg-lark-custom-shortcuts");
  if (items === null) {
    renderShortcuts();
    return;
  }
  items.push({ label: "", command: "" });
  $("cfg-lark-custom-shortcuts").value = JSON.stringify(items, null, 2);
  renderShortcuts(true);
}
