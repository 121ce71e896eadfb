// The editor of the notification drop-line rules.

import { $, el } from "./page.js";

const DROP_RULE_KINDS = [
  { value: "line", label: "行过滤" },
  { value: "block_head", label: "块首行过滤" },
  { value: "line_group", label: "行内分组过滤" },
];
const DROP_BLOCK_ACTIONS = [
  { value: "drop_block", label: "隐藏整个块" },
  { value: "keep_head", label: "只保留首行" },
];

function normalizeDropGroups(groups) {
  var items;
  if (Array.isArray(groups)) items = groups;
  else if (groups === undefined || groups === null) items = [];
  else items = String(groups).split(/[\s,，、]+/);
  var seen = [];
  items.forEach(function (item) {
    if (typeof item === "string" && !item.trim()) return;
    var n = Number(item);
    if (Number.isInteger(n) && n > 0 && seen.indexOf(n) === -1) seen.push(n);
  });
  return seen;
}

export function normalizeDropRule(rule) {
  if (typeof rule === "string") {
    return { title: "", kind: "line", pattern: rule.trim(), action: "", groups: [] };
  }
  rule = rule && typeof rule === "object" ? rule : {};
  var kind = DROP_RULE_KINDS.some(function (k) {
    return k.value === rule.kind;
  })
    ? rule.kind
    : "line";
  var action = "";
  if (kind === "block_head") {
    action = DROP_BLOCK_ACTIONS.some(function (a) {
      return a.value === rule.action;
    })
      ? rule.action
      : "drop_block";
  }
  return {
    title: String(rule.title || "").trim(),
    kind: kind,
    pattern: String(rule.pattern || "").trim(),
    action: action,
    groups: kind === "line_group" ? normalizeDropGroups(rule.groups) : [],
  };
}

export function readJSONList(fieldId) {
  try {
    var parsed = JSON.parse($(fieldId).value || "[]");
    return Array.isArray(parsed) ? parsed : null;
  } catch (err) {
    return null;
  }
}

function writeDropRules(rules) {
  $("cfg-drop-patterns").value = JSON.stringify(rules, null, 2);
}

export function renderDropRules() {
  var list = $("cfg-drop-rule-list");
  var rules = readJSONList("cfg-drop-patterns");
  if (rules === null) {
    list.replaceChildren(el("p", { className: "editor-empty status-error", text: "通知过滤规则 JSON 格式不正确。" }));
    return;
  }
  if (!rules.length) {
    list.replaceChildren(el("p", { className: "editor-empty", text: "还没有过滤规则。" }));
    return;
  }
  var normalised = rules.map(normalizeDropRule);
  function update(index, patch, redraw) {
    var current = readJSONList("cfg-drop-patterns") || normalised;
    current = current.map(normalizeDropRule);
    current[index] = normalizeDropRule(Object.assign({}, current[index], patch));
    writeDropRules(current);
    if (redraw) renderDropRules();
  }
  var nodes = normalised.map(function (rule, index) {
    var kindSelect = el(
      "select",
      {
        title: "过滤类型",
        onchange: function () {
          update(index, { kind: kindSelect.value }, true);
        },
      },
      DROP_RULE_KINDS.map(function (k) {
        return el("option", { value: k.value, text: k.label });
      })
    );
    kindSelect.value = rule.kind;
    var title = el("input", {
      type: "text",
      placeholder: "标题",
      title: "规则标题",
      value: rule.title,
      oninput: function () {
        update(index, { title: title.value }, false);
      },
    });
    var pattern = el("input", {
      type: "text",
      placeholder: "正则表达式",
      title: "正则表达式",
      value: rule.pattern,
      spellcheck: "false",
      oninput: function () {
        update(index, { pattern: pattern.value }, false);
      },
    });
    var extra;
    if (rule.kind === "block_head") {
      extra = el(
        "select",
        {
          title: "块匹配后的展示方式",
          onchange: function () {
            update(index, { action: extra.value }, false);
          },
        },
        DROP_BLOCK_ACTIONS.map(function (a) {
          return el("option", { value: a.value, text: a.label });
        })
      );
      extra.value = rule.action;
    } else if (rule.kind === "line_group") {
      extra = el("input", {
        type: "text",
        placeholder: "分组 1,2",
        title: "要隐藏的捕获分组编号",
        value: rule.groups.join(","),
        oninput: function () {
          update(index, { groups: extra.value }, false);
        },
      });
    } else {
      extra = el("span", { className: "rule-hint", text: "整行隐藏" });
    }
    return el("div", { className: "rule-row" }, [
      kindSelect,
      title,
      pattern,
      extra,
      el("button", {
        type: "button",
        className: "button button-quiet row-delete",
        text: "删除",
        onclick: function () {
          var current = (readJSONList("cfg-drop-patterns") || normalised).map(normalizeDropRule);
          current.splice(index, 1);
          writeDropRules(current);
          renderDropRules();
        },
      }),
    ]);
  });
  list.replaceChildren.apply(list, nodes);
}

export function addDropRule() {
  var rules = readJSONList("cfg-drop-patterns");
  if (rules === null) {
    renderDropRules();
    return;
  }
  rules = rules.map(normalizeDropRule);
  rules.push({ title: "", kind: "line", pattern: "", action: "", groups: [] });
  writeDropRules(rules);
  renderDropRules();
}
