// The editors of the session-name presets and the start presets.

import { state } from "./state.js";
import { $, el, setStatus } from "./page.js";
import { editorsChanged } from "./startup-json.js";

const DEFAULT_AGENT_PRESET_CODE = "999999";

function fill(template, key, keyName, index) {
  var out = template.split("${" + keyName + "}").join(key);
  if (index !== undefined) out = out.split("${index + 1}").join(String(index + 1));
  return out;
}

function compareStartCodes(a, b) {
  var na = /^-?\d+$/.test(a) ? Number(a) : NaN;
  var nb = /^-?\d+$/.test(b) ? Number(b) : NaN;
  if (Number.isSafeInteger(na) && Number.isSafeInteger(nb) && na !== nb) return na - nb;
  if (a.length !== b.length) return a.length - b.length;
  return a.localeCompare(b);
}

export const PRESET_EDITORS = {
  name: {
    field: "cfg-session-name-presets",
    input: "cfg-name-preset-name",
    status: "cfg-name-preset-status",
    list: "cfg-name-preset-list",
    keyName: "name",
    label: "会话名预设",
    emptyCommandError: "会话名预设命令不能为空",
    msg: {
      badJsonAdd: "会话名预设 JSON 格式不正确，先修正后再添加会话名。",
      badJsonList: "会话名预设 JSON 格式不正确，列表无法同步。",
      emptyKey: "请填写会话名。",
      exists: "“${name}”已存在，可以直接在下方添加命令。",
      added: "已添加会话名“${name}”。",
      deleted: "已删除会话名“${name}”。",
      deleteKey: "删除会话名",
      none: "还没有会话名预设。",
      emptyCommand: "请填写“${name}”要添加的命令。",
      commandAdded: "已为“${name}”添加命令。",
      editing: "正在编辑“${name}”第 ${index + 1} 条命令。",
      updated: "已更新“${name}”第 ${index + 1} 条命令。",
      commandDeleted: "已删除“${name}”的第 ${index + 1} 条命令。",
      placeholder: "给“${name}”添加命令",
    },
    validate: function (key) {
      return key ? "" : "请填写会话名。";
    },
    sort: function (a, b) {
      return a.localeCompare(b);
    },
    title: function (key) {
      return key;
    },
  },
  start: {
    field: "cfg-session-start-presets",
    input: "cfg-start-preset-code",
    status: "cfg-start-preset-status",
    list: "cfg-start-preset-list",
    keyName: "code",
    label: "启动指令预设",
    emptyCommandError: "启动指令预设命令不能为空",
    msg: {
      badJsonAdd: "启动指令预设 JSON 格式不正确，先修正后再添加标识。",
      badJsonList: "启动指令预设 JSON 格式不正确，列表无法同步。",
      emptyKey: "请填写标识。",
      exists: "“${code}”已存在，可以直接在下方添加命令。",
      added: "已添加“${code}”启动指令预设。",
      deleted: "已删除“${code}”启动指令预设。",
      deleteKey: "删除编号",
      none: "还没有启动指令预设。",
      emptyCommand: "请填写“${code}”要添加的命令。",
      commandAdded: "已为“${code}”添加命令。",
      editing: "正在编辑“${code}”第 ${index + 1} 条命令。",
      updated: "已更新“${code}”第 ${index + 1} 条命令。",
      commandDeleted: "已删除“${code}”的第 ${index + 1} 条命令。",
      placeholder: "给“${code}”添加命令",
    },
    validate: function (key) {
      if (!key) return "请填写标识。";
      if (/\s/.test(key)) return "标识不能包含空格。";
      if (/[,+，＋]/.test(key)) return "标识不能包含逗号或加号；这些符号用于组合多个预设。";
      if (key === "0") return "0 保留为仅进入目录，不需要配置命令。";
      return "";
    },
    sort: compareStartCodes,
    title: function (key) {
      return key === DEFAULT_AGENT_PRESET_CODE ? "${code}（默认 Agent）".split("${code}").join(key) : key;
    },
  },
};

export function readPresetObject(editor) {
  try {
    var parsed = JSON.parse($(editor.field).value || "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return parsed;
    return null;
  } catch (err) {
    return null;
  }
}

function presetCommands(entry) {
  return entry && Array.isArray(entry.commands)
    ? entry.commands.map(function (c) {
        return String(c);
      })
    : [];
}

function writePresetObject(editor, value) {
  $(editor.field).value = JSON.stringify(value, null, 2);
  editorsChanged();
}

function presetStatus(editor, text, kind) {
  setStatus($(editor.status), text, kind);
}

export function savePresetFromForm(which) {
  var editor = PRESET_EDITORS[which];
  var presets = readPresetObject(editor);
  if (presets === null) {
    presetStatus(editor, editor.msg.badJsonAdd, "error");
    return false;
  }
  var key = $(editor.input).value.trim();
  var problem = editor.validate(key);
  if (problem) {
    presetStatus(editor, problem, "error");
    return false;
  }
  if (Object.prototype.hasOwnProperty.call(presets, key)) {
    presetStatus(editor, fill(editor.msg.exists, key, editor.keyName), "");
    return false;
  }
  presets[key] = { commands: [] };
  writePresetObject(editor, presets);
  $(editor.input).value = "";
  renderPresets(which);
  presetStatus(editor, fill(editor.msg.added, key, editor.keyName), "ok");
  return true;
}

export function clearPresetForm(which) {
  var editor = PRESET_EDITORS[which];
  $(editor.input).value = "";
  if (state.presetEdit && state.presetEdit.which === which) {
    state.presetEdit = null;
    renderPresets(which);
  }
  presetStatus(editor, "", "");
}

function changePresets(which, mutate) {
  var editor = PRESET_EDITORS[which];
  var presets = readPresetObject(editor);
  if (presets === null) {
    presetStatus(editor, editor.msg.badJsonList, "error");
    return false;
  }
  var result = mutate(presets);
  if (result === false) return false;
  writePresetObject(editor, presets);
  renderPresets(which);
  return true;
}

export function renderPresets(which) {
  var editor = PRESET_EDITORS[which];
  var list = $(editor.list);
  var presets = readPresetObject(editor);
  if (presets === null) {
    list.replaceChildren();
    presetStatus(editor, editor.msg.badJsonList, "error");
    return;
  }
  var keys = Object.keys(presets).sort(editor.sort);
  if (!keys.length) {
    list.replaceChildren(el("p", { className: "editor-empty", text: editor.msg.none }));
    return;
  }
  var nodes = keys.map(function (key) {
    var commands = presetCommands(presets[key]);
    var commandNodes = commands.map(function (command, index) {
      var editing = state.presetEdit && state.presetEdit.which === which && state.presetEdit.key === key && state.presetEdit.index === index;
      if (editing) {
        // A redraw (the start-up JSON applied, another entry changed) keeps what was typed.
        var typed = typeof state.presetEdit.value === "string" ? state.presetEdit.value : command;
        var input = el("input", { type: "text", value: typed, spellcheck: "false" });
        state.presetEdit.input = input;
        input.addEventListener("input", function () {
          if (state.presetEdit && state.presetEdit.input === input) state.presetEdit.value = input.value;
        });
        input.addEventListener("keydown", function (event) {
          if (event.key === "Enter") {
            event.preventDefault();
            commitPresetEdit(which);
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            state.presetEdit = null;
            renderPresets(which);
          }
        });
        return el("li", { className: "preset-command editing" }, [
          input,
          el("button", { type: "button", className: "button button-primary button-small", text: "保存", onclick: function () { commitPresetEdit(which); } }),
          el("button", {
            type: "button",
            className: "button button-quiet button-small",
            text: "取消",
            onclick: function () {
              state.presetEdit = null;
              renderPresets(which);
              presetStatus(editor, "", "");
            },
          }),
        ]);
      }
      return el("li", { className: "preset-command" }, [
        el("code", { text: command }),
        el("button", {
          type: "button",
          className: "button button-quiet button-small",
          text: "编辑",
          onclick: function () {
            state.presetEdit = { which: which, key: key, index: index, input: null, value: null };
            renderPresets(which);
            presetStatus(editor, fill(editor.msg.editing, key, editor.keyName, index), "");
            if (state.presetEdit && state.presetEdit.input) state.presetEdit.input.focus();
          },
        }),
        el("button", {
          type: "button",
          className: "button button-quiet button-small",
          text: "删除",
          onclick: function () {
            var changed = changePresets(which, function (all) {
              var entry = all[key];
              var list2 = presetCommands(entry);
              list2.splice(index, 1);
              all[key] = Object.assign({}, entry, { commands: list2 });
            });
            if (changed) presetStatus(editor, fill(editor.msg.commandDeleted, key, editor.keyName, index), "ok");
          },
        }),
      ]);
    });
    var addInput = el("input", {
      type: "text",
      placeholder: fill(editor.msg.placeholder, key, editor.keyName),
      spellcheck: "false",
    });
    function addCommand() {
      var command = addInput.value.trim();
      if (!command) {
        presetStatus(editor, fill(editor.msg.emptyCommand, key, editor.keyName), "error");
        return;
      }
      var changed = changePresets(which, function (all) {
        var entry = all[key];
        var list2 = presetCommands(entry);
        list2.push(command);
        all[key] = Object.assign({}, entry, { commands: list2 });
      });
      if (changed) presetStatus(editor, fill(editor.msg.commandAdded, key, editor.keyName), "ok");
    }
    addInput.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        addCommand();
      }
    });
    var entry = el("div", { className: "preset-entry" }, [
      el("div", { className: "preset-entry-head" }, [
        el("strong", { className: "preset-key", text: editor.title(key) }),
        el("button", {
          type: "button",
          className: "button button-quiet button-small",
          text: editor.msg.deleteKey,
          onclick: function () {
            var changed = changePresets(which, function (all) {
              delete all[key];
            });
            if (state.presetEdit && state.presetEdit.which === which && state.presetEdit.key === key) state.presetEdit = null;
            if (changed) presetStatus(editor, fill(editor.msg.deleted, key, editor.keyName), "ok");
          },
        }),
      ]),
      commands.length
        ? el("ol", { className: "preset-commands" }, commandNodes)
        : el("p", { className: "editor-empty", text: "未配置命令" }),
      el("div", { className: "preset-add-row" }, [
        addInput,
        el("button", { type: "button", className: "button button-small", text: "添加命令", onclick: addCommand }),
      ]),
    ]);
    entry.dataset.presetKey = key;
    return entry;
  });
  list.replaceChildren.apply(list, nodes);
}

// Applies a pending inline command edit; returns an error text or "".
export function commitPresetEdit(which, quiet) {
  var edit = state.presetEdit;
  if (!edit || (which && edit.which !== which)) return "";
  var editor = PRESET_EDITORS[edit.which];
  var value = edit.input ? edit.input.value.trim() : "";
  if (!value) {
    if (!quiet) presetStatus(editor, "命令不能为空。", "error");
    return editor.emptyCommandError;
  }
  var changed = changePresets(edit.which, function (all) {
    var entry = all[edit.key];
    var list2 = presetCommands(entry);
    if (edit.index < list2.length) list2[edit.index] = value;
    all[edit.key] = Object.assign({}, entry, { commands: list2 });
    state.presetEdit = null;
  });
  if (changed && !quiet) presetStatus(editor, fill(editor.msg.updated, edit.key, editor.keyName, edit.index), "ok");
  return "";
}

export function saveNamePresetFromForm() {
  return savePresetFromForm("name");
}
export function saveStartPresetFromForm() {
  return savePresetFromForm("start");
}
export function renderNamePresets() {
  renderPresets("name");
}
export function renderStartPresets() {
  renderPresets("start");
}
