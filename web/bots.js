// Bot selector and bot dialog of the console. The headless renderer has neither.

import { BOT_BASE, HEADLESS, state } from "./state.js";
import { $, errorMessage } from "./page.js";
import { api } from "./api.js";
import { ensureSettingsAccess } from "./settings-access.js";
import { renderAgentSelect, visibleAgents } from "./agents.js";
import { larkAppConsoleURL } from "./lark-registration.js";

var CREATED_APP_ID = /^cli_[a-zA-Z0-9]+$/;

var kivoBots = [];
var editingId = "";
var pending = false;
var creationBlocked = false;
var mode = "add"; // "add", "manual" or "edit"
var listedApps = [];

function pageBotId() {
  return BOT_BASE ? BOT_BASE.split("/")[2] : "default";
}

function botPageURL(id) {
  return !id || id === "default" ? "/" : "/bots/" + encodeURIComponent(id) + "/";
}

// ---- selector ---------------------------------------------------------------

function loadBots() {
  return api("/api/bots")
    .then(function (list) {
      kivoBots = Array.isArray(list) ? list : [];
      renderBotSelect();
      return kivoBots;
    })
    .catch(function (err) {
      kivoBots = [];
      renderBotSelect();
      throw err;
    });
}

function renderBotSelect() {
  var select = $("bot-select");
  var settings = $("bot-settings");
  var current = pageBotId();
  select.replaceChildren.apply(
    select,
    kivoBots.map(function (bot) {
      var option = document.createElement("option");
      option.value = String(bot.id || "");
      option.textContent = String(bot.name || bot.id || "");
      return option;
    })
  );
  var listed = kivoBots.some(function (bot) {
    return bot.id === current;
  });
  if (listed) select.value = current;
  settings.disabled = !listed;
  var empty = kivoBots.length === 0;
  select.hidden = empty;
  settings.hidden = empty;
  if (!empty && !listed) window.location.replace(botPageURL(kivoBots[0].id));
}

// ---- dialog -----------------------------------------------------------------

function setBotStatus(text, kind) {
  var status = $("bot-status");
  status.textContent = text || "";
  status.classList.toggle("is-pending", kind === "pending");
  status.classList.toggle("status-error", kind === "error");
  status.classList.toggle("status-ok", kind === "ok");
  status.setAttribute("aria-busy", kind === "pending" ? "true" : "false");
}

// A bot request that failed: the dialog is usable again and says why.
function failBotRequest(err) {
  setPending(false);
  setBotStatus(errorMessage(err), "error");
  return false;
}

function setPending(on) {
  pending = on;
  var form = $("bot-form");
  Array.from(form.querySelectorAll("input, select, textarea, button")).forEach(function (node) {
    if (on) {
      node.dataset.wasDisabled = node.disabled ? "1" : "";
      node.disabled = true;
    } else {
      node.disabled = node.dataset.wasDisabled === "1";
      delete node.dataset.wasDisabled;
    }
  });
  if (!on) $("bot-create").disabled = creationBlocked;
}

function showMode(next) {
  mode = next;
  var adding = mode === "add";
  var editing = mode === "edit";
  $("bot-app-fields").hidden = adding;
  $("bot-save").hidden = adding;
  $("bot-delete").hidden = !editing;
  $("bot-create").hidden = !adding;
  $("bot-connect").hidden = !adding;
  $("bot-manual").hidden = !adding;
}

function resetDialogExtras() {
  setBotStatus("", "");
  var link = $("bot-app-link");
  link.hidden = true;
  link.textContent = "";
  link.removeAttribute("href");
  $("bot-app-chooser").hidden = true;
  $("bot-select-app").replaceChildren();
  listedApps = [];
  creationBlocked = false;
  $("bot-create").disabled = false;
}

function fillBotForm(bot) {
  var config = state.config || {};
  bot = bot || {};
  $("bot-name").value = bot.name || "";
  var visible = visibleAgents(config);
  var wanted = String(bot.default_agent_id || "").toLowerCase();
  var isVisible = visible.some(function (agent) {
    return agent.id === wanted;
  });
  renderAgentSelect($("bot-agent"), isVisible ? wanted : config.default_agent_id, config);
  $("bot-workspace").value = bot.default_workspace_dir || config.default_workspace_dir || "";
  $("bot-system-prompt").value = bot.system_prompt || "";
  $("bot-app-name").value = bot.app_name || "";
  $("bot-app-id").value = bot.app_id || "";
  // The service never sends a stored secret back: the field only says that
  // one is set, and a save that leaves it empty keeps it.
  var secret = $("bot-app-secret");
  secret.value = "";
  secret.placeholder = bot.app_secret_set ? "已设置，留空则保持不变" : "";
  secret.type = "password";
  $("bot-secret-toggle").textContent = "显示 Secret";
  $("bot-receive-id").value = bot.receive_id || "";
}

function openBotEditor(adding) {
  if (pending) return Promise.resolve(false);
  return ensureSettingsAccess()
    .then(function (ok) {
      if (!ok) return false;
      return loadBots()
        .catch(function () {
          return kivoBots;
        })
        .then(function () {
          var bot = null;
          if (adding) {
            editingId = "";
          } else {
            var selected = $("bot-select").value || pageBotId() || "default";
            bot =
              kivoBots.find(function (b) {
                return b.id === selected;
              }) ||
              kivoBots.find(function (b) {
                return b.id === "default";
              }) ||
              null;
            editingId = bot ? String(bot.id) : "default";
          }
          $("bot-dialog-title").textContent = adding ? "添加机器人" : "机器人设置";
          resetDialogExtras();
          fillBotForm(bot);
          showMode(adding ? "add" : "edit");
          var dialog = $("bot-dialog");
          if (!dialog.open) dialog.showModal();
          $("bot-name").focus();
          return true;
        });
    })
    .catch(function (err) {
      if (window.console) console.warn("bot dialog unavailable:", errorMessage(err));
      return false;
    });
}

function closeBotEditor() {
  if (pending) return;
  var dialog = $("bot-dialog");
  if (dialog.open) dialog.close();
}

function readBotForm(options) {
  var name = $("bot-name").value.trim();
  var agent = $("bot-agent").value;
  if (!(options && options.skipChecks)) {
    if (!name) throw new Error("请填写机器人名称");
    if (!agent) throw new Error("请选择可用的 Agent");
  }
  return {
    id: editingId,
    name: name,
    default_agent_id: agent,
    default_workspace_dir: $("bot-workspace").value.trim(),
    system_prompt: $("bot-system-prompt").value,
    app_id: $("bot-app-id").value.trim(),
    app_secret: $("bot-app-secret").value.trim(),
    receive_id: $("bot-receive-id").value.trim(),
  };
}

// The form's record, or null after the dialog said what is missing.
function readBotFormOrSay() {
  try {
    return readBotForm();
  } catch (err) {
    setBotStatus(errorMessage(err), "error");
    return null;
  }
}

function saveBot() {
  if (pending) return Promise.resolve(false);
  var record = readBotFormOrSay();
  if (!record) return Promise.resolve(false);
  var editing = mode === "edit";
  setPending(true);
  setBotStatus(editing ? "正在保存…" : "正在验证连接和权限…", "pending");
  return api("/api/bots", { method: editing ? "PATCH" : "POST", body: JSON.stringify(record) })
    .then(function (saved) {
      setPending(false);
      closeBotEditor();
      window.location.assign(botPageURL(saved && saved.id));
      return true;
    })
    .catch(failBotRequest);
}

// ---- the creation stream ------------------------------------------------------

function streamBotCreation(body, onLine) {
  return fetch("/api/bots/create", {
    method: "POST",
    credentials: "same-origin",
    cache: "no-store",
    headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
    body: JSON.stringify(body),
  }).then(function (res) {
    if (!res.ok) {
      return res
        .json()
        .catch(function () {
          return null;
        })
        .then(function (data) {
          throw new Error(data && typeof data.error === "string" && data.error ? data.error : "请求失败");
        });
    }
    var decoder = new TextDecoder("utf-8");
    var rest = "";
    var stopped = false;
    function handle(line) {
      if (stopped || !line.trim()) return;
      var message;
      try {
        message = JSON.parse(line);
      } catch (err) {
        return;
      }
      if (onLine(message || {}) === false) stopped = true;
    }
    function consume(text) {
      rest += text;
      var at;
      while (!stopped && (at = rest.indexOf("\n")) !== -1) {
        var line = rest.slice(0, at);
        rest = rest.slice(at + 1);
        handle(line);
      }
    }
    if (!res.body || typeof res.body.getReader !== "function") {
      return res.text().then(function (text) {
        consume(text);
        handle(rest);
      });
    }
    var reader = res.body.getReader();
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) {
          consume(decoder.decode());
          handle(rest);
          return;
        }
        consume(decoder.decode(chunk.value, { stream: true }));
        if (stopped) {
          reader.cancel().catch(function () {});
          return;
        }
        return pump();
      });
    }
    return pump();
  });
}

function showCreatedApp(appId, connecting) {
  creationBlocked = true;
  $("bot-create").disabled = true;
  var link = $("bot-app-link");
  link.href = larkAppConsoleURL(appId);
  link.textContent = connecting ? "查看应用 ↗" : "查看已创建的应用 ↗";
  link.hidden = false;
  $("bot-app-id").value = appId;
}

function createBot(connectAppId) {
  if (pending) return Promise.resolve(false);
  var connecting = typeof connectAppId === "string";
  if (!connecting && creationBlocked) return Promise.resolve(false);
  if (connecting && !connectAppId) {
    setBotStatus("请选择已有应用", "error");
    return Promise.resolve(false);
  }
  var record = readBotFormOrSay();
  if (!record) return Promise.resolve(false);
  record.app_id = connecting ? connectAppId : "";
  var failure = "";
  var botId = "";
  setPending(true);
  setBotStatus("正在检查登录状态…", "pending");
  return streamBotCreation(record, function (line) {
    if (typeof line.app_id === "string" && CREATED_APP_ID.test(line.app_id)) showCreatedApp(line.app_id, connecting);
    if (line.stage === "error") {
      failure = String(line.error || "请求失败");
      return false;
    }
    if (line.stage === "done") botId = String(line.bot_id || "");
    if (line.message) setBotStatus(String(line.message), "pending");
    return true;
  })
    .then(function () {
      if (failure) throw new Error(failure);
      if (!botId) throw new Error("连接已中断，创建结果尚未确认，请先查看应用后台，勿重复创建。");
      setPending(false);
      setBotStatus(connecting ? "关联完成" : "创建完成", "ok");
      window.location.assign(botPageURL(botId));
      return true;
    })
    .catch(failBotRequest);
}

function listAppsToConnect() {
  if (pending) return Promise.resolve(false);
  var record = readBotForm({ skipChecks: true });
  record.list_apps = true;
  var failure = "";
  var apps = null;
  setPending(true);
  setBotStatus("正在检查登录状态…", "pending");
  return streamBotCreation(record, function (line) {
    if (line.stage === "error") {
      failure = String(line.error || "请求失败");
      return false;
    }
    if (line.message) setBotStatus(String(line.message), "pending");
    if (line.stage === "apps") apps = Array.isArray(line.apps) ? line.apps : [];
    return true;
  })
    .then(function () {
      if (failure) throw new Error(failure);
      if (apps === null) throw new Error("连接已中断，请重试读取应用列表");
      var used = kivoBots.map(function (bot) {
        return String(bot.app_id || "");
      });
      listedApps = apps.filter(function (item) {
        return item && item.app_id && used.indexOf(String(item.app_id)) === -1;
      });
      var select = $("bot-select-app");
      select.replaceChildren.apply(
        select,
        listedApps.map(function (item) {
          var option = document.createElement("option");
          option.value = String(item.app_id);
          option.textContent = String(item.name || "") + "（" + String(item.app_id) + "）";
          return option;
        })
      );
      setPending(false);
      if (listedApps.length) {
        $("bot-app-chooser").hidden = false;
        setBotStatus("请选择要关联的应用", "");
      } else {
        $("bot-app-chooser").hidden = true;
        setBotStatus("当前账号没有可关联的新应用", "");
      }
      return true;
    })
    .catch(failBotRequest);
}

function connectChosenApp() {
  var id = $("bot-select-app").value;
  var chosen = listedApps.find(function (item) {
    return String(item.app_id) === id;
  });
  if (chosen && !$("bot-name").value.trim()) $("bot-name").value = String(chosen.name || "");
  return createBot(id || "");
}

function deleteBot() {
  if (pending) return Promise.resolve(false);
  var bot = kivoBots.find(function (b) {
    return b.id === editingId;
  });
  if (!bot) {
    setBotStatus("机器人已删除，请刷新页面", "error");
    return Promise.resolve(false);
  }
  setPending(true);
  return api("/api/bots?delete_id=" + encodeURIComponent(bot.id))
    .then(function (preview) {
      preview = preview || {};
      var text =
        "删除机器人「" +
        String(bot.name || bot.id) +
        "」？\n\n共 " +
        String(preview.sessions || 0) +
        " 个会话，" +
        String(preview.running || 0) +
        " 个运行中任务。所有所属会话将停止，群和话题绑定将移除。\n\n本地会话数据会先备份；项目文件、飞书应用、群聊及聊天记录不受影响。";
      if (!window.confirm(text)) {
        setPending(false);
        return false;
      }
      setBotStatus("正在备份并删除…", "pending");
      return api("/api/bots", { method: "DELETE", body: JSON.stringify({ id: bot.id }) }).then(function (result) {
        if (result && result.warning) window.alert(String(result.warning));
        return loadBots()
          .catch(function () {
            return [];
          })
          .then(function (remaining) {
            setPending(false);
            var first = remaining && remaining.length ? remaining[0].id : "";
            window.location.replace(botPageURL(first));
            return true;
          });
      });
    })
    .catch(failBotRequest);
}

function bind() {
  $("bot-select").addEventListener("change", function (event) {
    var id = event.target.value;
    if (id && id !== pageBotId()) window.location.assign(botPageURL(id));
  });
  $("bot-add").addEventListener("click", function () {
    openBotEditor(true);
  });
  $("bot-settings").addEventListener("click", function () {
    openBotEditor(false);
  });
  $("bot-cancel").addEventListener("click", closeBotEditor);
  $("bot-save").addEventListener("click", saveBot);
  $("bot-delete").addEventListener("click", deleteBot);
  $("bot-create").addEventListener("click", function () {
    createBot();
  });
  $("bot-connect").addEventListener("click", listAppsToConnect);
  $("bot-connect-confirm").addEventListener("click", connectChosenApp);
  $("bot-manual").addEventListener("click", function () {
    showMode("manual");
    $("bot-app-id").focus();
  });
  $("bot-secret-toggle").addEventListener("click", function () {
    var secret = $("bot-app-secret");
    var show = secret.type === "password";
    secret.type = show ? "text" : "password";
    $("bot-secret-toggle").textContent = show ? "隐藏 Secret" : "显示 Secret";
  });
  $("bot-dialog").addEventListener("cancel", function (event) {
    if (pending) event.preventDefault();
  });
  $("bot-form").addEventListener("submit", function (event) {
    event.preventDefault();
  });
  $("bot-form").addEventListener("keydown", function (event) {
    if (event.key !== "Enter" || event.isComposing) return;
    var target = event.target;
    if (target && (target.tagName === "TEXTAREA" || target.tagName === "BUTTON" || target.tagName === "A")) return;
    event.preventDefault();
    if (pending) return;
    if (!$("bot-save").hidden) saveBot();
    else if (!$("bot-app-chooser").hidden) connectChosenApp();
    else if (!creationBlocked) createBot();
  });
}

// The console's own page only: the headless renderer shows no bots.
if (!HEADLESS) {
  bind();
  loadBots().catch(function () {
    // No bot service on this front: the selector stays hidden.
  });
  if (window.kivoApp) {
    window.kivoApp.loadBots = loadBots;
    window.kivoApp.openBotEditor = openBotEditor;
    Object.defineProperty(window.kivoApp, "kivoBots", {
      get: function () {
        return kivoBots;
      },
    });
  }
}
