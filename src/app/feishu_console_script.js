// Runs inside the logged-in Feishu developer console page and talks to the
// console's own same-origin JSON interface with the owner's session: lists the
// owner's apps, reads an existing released app's credentials, or creates,
// configures and publishes a new bot app. Failures are thrown as sentences
// for the owner; the automation shows their first line.
var KIVO_CONSOLE_HOSTS = __KIVO_CONSOLE_HOSTS__;

async function kivoCreateFeishuApp(name, mode, existingID, options) {
  mode = mode || "create";
  existingID = existingID || "";
  options = options || {};
  var pollPauseMs = typeof options.pollPauseMs === "number" ? options.pollPauseMs : 2000;
  var APP_ID = /^cli_[a-zA-Z0-9]+$/;

  if (KIVO_CONSOLE_HOSTS.indexOf(location.host) < 0 || !window.csrfToken || !window.user || !window.user.id) {
    throw new Error("请先完成飞书开放平台登录");
  }

  function progress(stage, message, appID) {
    if (typeof window.kivoSetupProgress !== "function") return;
    window.kivoSetupProgress(JSON.stringify({ stage: stage, message: message, app_id: appID || "" }));
  }

  function firstPresent(obj, keys) {
    if (!obj || typeof obj !== "object") return undefined;
    for (var i = 0; i < keys.length; i++) {
      var v = obj[keys[i]];
      if (v !== undefined && v !== null && v !== "") return v;
    }
    return undefined;
  }

  async function request(path, body) {
    var init = {
      method: "POST",
      credentials: "include",
      headers: { "x-csrf-token": String(window.csrfToken) },
    };
    if (typeof FormData !== "undefined" && body instanceof FormData) {
      init.body = body;
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body === undefined ? {} : body);
    }
    var resp = await fetch(location.origin + path, init);
    if (!resp.ok) {
      throw new Error("开放平台请求失败：" + path + "（HTTP " + resp.status + "，结果可能未知，请勿重复创建）");
    }
    var reply = await resp.json();
    if (reply && reply.code !== undefined && reply.code !== 0) {
      throw new Error("开放平台请求失败：" + path + "（code " + reply.code + "）");
    }
    return reply && reply.data !== undefined ? reply.data : reply;
  }

  function ownerEmail() {
    var email = window.user && window.user.email;
    return typeof email === "string" ? email : "";
  }

  async function listApps() {
    var apps = [];
    for (var cursor = 0; cursor < 500; cursor += 100) {
      var value = await request("/developers/v1/app/list", { Count: 100, Cursor: cursor, QueryFilter: {} });
      var rows = (value && value.apps) || [];
      for (var i = 0; i < rows.length; i++) {
        var id = firstPresent(rows[i], ["clientId", "client_id", "appId", "app_id", "appID"]);
        if (typeof id !== "string" || !APP_ID.test(id)) continue;
        var appName = firstPresent(rows[i], ["name", "appName", "app_name"]);
        apps.push({ app_id: id, name: appName === undefined ? id : String(appName) });
      }
      var total = value && typeof value.totalCount === "number" ? value.totalCount : undefined;
      if (rows.length < 100 || (total !== undefined && cursor + 100 >= total)) return { apps: apps };
    }
    throw new Error("应用数量超过 500，请使用手动填写接入");
  }

  function hasReleasedVersion(value) {
    var versions = (value && value.versions) || [];
    for (var i = 0; i < versions.length; i++) {
      if (versions[i] && versions[i].versionStatus === 2) return true;
    }
    return false;
  }

  async function connectApp() {
    if (!APP_ID.test(existingID)) throw new Error("无效的 App ID");
    progress("verifying", "正在读取已有应用的接入配置…", existingID);
    var versions = await request("/developers/v1/app_version/list/" + existingID);
    if (!hasReleasedVersion(versions)) throw new Error("该应用尚未上线，请先在应用后台确认发布状态");
    var secret = await request("/developers/v1/secret/" + existingID);
    if (!secret || !secret.secret) throw new Error("未能读取应用凭证，请确认当前账号有该应用的管理权限");
    return { app_id: existingID, app_secret: String(secret.secret), app_name: name, owner_email: ownerEmail() };
  }

  function drawIcon() {
    var canvas = document.createElement("canvas");
    canvas.width = 512;
    canvas.height = 512;
    var g = canvas.getContext("2d");
    g.fillStyle = "#42694c";
    g.fillRect(0, 0, 512, 512);
    g.fillStyle = "#ffffff";
    g.font = "italic 180px Georgia";
    g.textAlign = "center";
    g.textBaseline = "alphabetic";
    g.fillText("kivo", 256, 306);
    return new Promise(function (resolve, reject) {
      canvas.toBlob(function (blob) {
        if (blob) resolve(blob);
        else reject(new Error("图标生成失败"));
      }, "image/png");
    });
  }

  var REQUIRED_SCOPES = [
    "im:message",
    "im:message:send_as_bot",
    "im:message.group_msg",
    "im:resource",
    "im:chat:create",
    "im:chat:read",
    "im:chat:update",
    "im:chat.members:read",
    "im:chat.members:write_only",
    "im:chat.members:bot_access",
    "cardkit:card:read",
    "cardkit:card:write",
    "contact:user.base:readonly",
    "contact:user.id:readonly",
  ];
  var APP_EVENTS = [
    "im.message.receive_v1",
    "im.chat.member.bot.added_v1",
    "im.message.reaction.created_v1",
    "im.message.reaction.deleted_v1",
  ];

  // Scope names to ids, from a catalogue whose shape varies: objects anywhere
  // in the tree, with user-identity scopes kept apart by their keys.
  function walkScopes(node, bucket, found) {
    if (!node || typeof node !== "object") return;
    if (!Array.isArray(node)) {
      var scopeName = firstPresent(node, ["scope_name", "scopeName", "name", "key", "scopeKey"]);
      var scopeID = firstPresent(node, ["id", "scope_id", "scopeId", "scopeID"]);
      if (scopeName !== undefined && scopeID !== undefined && bucket !== "user") {
        found[String(scopeName)] = String(scopeID);
      }
    }
    for (var key in node) {
      if (!Object.prototype.hasOwnProperty.call(node, key)) continue;
      var child = node[key];
      if (!child || typeof child !== "object") continue;
      var lower = String(key).toLowerCase();
      var childBucket = bucket;
      if (lower.indexOf("user") >= 0) childBucket = "user";
      else if (lower.indexOf("app") >= 0 || lower.indexOf("tenant") >= 0 || lower.indexOf("client") >= 0) childBucket = "app";
      walkScopes(child, childBucket, found);
    }
  }

  function parseJSON(text) {
    if (typeof text !== "string") return undefined;
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  // A required staff-data range narrowed to the people the app is available
  // to, never the whole organisation; null when the entry is left alone.
  function narrowPrivilege(entry) {
    if (!entry || !entry.isRequired || entry.schemaType !== 1 || entry.organizationType !== 1) return null;
    var schema = entry.schemaContent;
    if (!schema && entry.schema) {
      var parsed = parseJSON(entry.schema);
      schema = parsed && parsed.schema_content;
    }
    if (typeof schema === "string") schema = parseJSON(schema);
    var selection = schema && (schema.selectionExpressionSchemaContent || schema.SelectionExpressionSchemaContent);
    var fields = (selection && selection.fields) || [];
    if (!fields.length) return null;
    for (var i = 0; i < fields.length; i++) {
      var f = fields[i] || {};
      if (!f.id) return null;
      if (f.data_source && f.data_source.type !== "select_staff") return null;
      if (!Array.isArray(f.operators) || f.operators.indexOf("in") < 0) return null;
    }
    var current = parseJSON(entry.content);
    if (current && current.mode === "part" && Array.isArray(current.filters) && current.filters.length) return null;
    var filters = [];
    var numbers = [];
    for (var j = 0; j < fields.length; j++) {
      filters.push({
        field: fields[j].id,
        value: JSON.stringify([{ mode: "availability_of_app", members: [], departments: [], groups: [] }]),
        operator: "in",
      });
      numbers.push(String(j + 1));
    }
    var copy = Object.assign({}, entry);
    copy.content = JSON.stringify({
      biz_id: entry.bizId,
      mode: "part",
      resource: entry.resource || "",
      filters: filters,
      expression: numbers.join(" and "),
    });
    return copy;
  }

  function eventIDs(value) {
    var ids = [];
    function add(item) {
      if (typeof item === "string") ids.push(item);
      else if (item && typeof item === "object" && item.id !== undefined) ids.push(String(item.id));
    }
    [(value && value.events) || [], (value && value.appEvents) || []].forEach(function (list) {
      list.forEach(add);
    });
    ((value && value.appEventDetails) || []).forEach(function (group) {
      ((group && group.items) || []).forEach(add);
    });
    return ids;
  }

  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  async function configureAndPublish(appID) {
    progress("configuring", "应用已创建，正在配置权限与消息事件…", appID);

    var catalogue = await request("/developers/v1/scope/all/" + appID);
    var found = {};
    walkScopes(catalogue, "", found);
    var missing = REQUIRED_SCOPES.filter(function (s) {
      return found[s] === undefined;
    });
    if (missing.length) throw new Error("权限目录中缺少：" + missing.join("、"));
    await request("/developers/v1/scope/update/" + appID, {
      clientId: appID,
      appScopeIDs: REQUIRED_SCOPES.map(function (s) {
        return found[s];
      }),
      userScopeIDs: [],
      scopeIds: [],
      operation: "add",
      isDeveloperPanel: true,
    });

    var privileges = await request("/developers/v1/privilege/all/" + appID);
    var narrowed = [];
    ((privileges && privileges.privileges) || []).forEach(function (entry) {
      var n = narrowPrivilege(entry);
      if (n) narrowed.push(n);
    });
    if (narrowed.length) {
      await request("/developers/v1/privilege/update/" + appID, { clientId: appID, privileges: narrowed });
    }

    await request("/developers/v1/robot/switch/" + appID, { clientId: appID, enable: true });
    await request("/developers/v1/event/switch/" + appID, { clientId: appID, eventMode: 4 });
    await request("/developers/v1/event/update/" + appID, {
      clientId: appID,
      eventMode: 4,
      operation: "add",
      events: [],
      appEvents: APP_EVENTS,
      userEvents: [],
    });
    await request("/developers/v1/callback/switch/" + appID, { clientId: appID, callbackMode: 4 });
    await request("/developers/v1/callback/update/" + appID, {
      clientId: appID,
      callbackMode: 4,
      operation: "add",
      callbacks: ["card.action.trigger"],
    });

    var events = await request("/developers/v1/event/" + appID, { needEventDetail: true });
    var configured = eventIDs(events);
    var eventsOK =
      events &&
      events.eventMode === 4 &&
      APP_EVENTS.every(function (e) {
        return configured.indexOf(e) >= 0;
      });
    if (!eventsOK) throw new Error("消息事件配置回读失败");
    var callbacks = await request("/developers/v1/callback/" + appID);
    var callbackList = (callbacks && callbacks.callbacks) || [];
    var callbackOK =
      callbacks &&
      callbacks.callbackMode === 4 &&
      callbackList.some(function (c) {
        return (c && typeof c === "object" ? c.id : c) === "card.action.trigger";
      });
    if (!callbackOK) throw new Error("卡片回调配置回读失败");

    progress("publishing", "权限配置完成，正在发布应用…", appID);
    var created = await request("/developers/v1/app_version/create/" + appID, {
      appVersion: "1.0.0",
      mobileDefaultAbility: "bot",
      pcDefaultAbility: "bot",
      changeLog: "Kivo initial release",
      visibleSuggest: { departments: [], members: [String(window.user.id)], groups: [], isAll: 0 },
      blackVisibleSuggest: { departments: [], members: [], groups: [], isAll: 0 },
    });
    var versionID = firstPresent(created, ["versionId", "version_id", "id"]);
    if (versionID === undefined && created && created.appVersion) versionID = created.appVersion.versionId;
    if (versionID === undefined || versionID === null || versionID === "") throw new Error("未返回版本 ID，无法确认发布");
    versionID = String(versionID);

    await request("/developers/v1/publish/commit/" + appID + "/" + versionID, { clientId: appID });
    progress("publishing", "已提交发布，正在确认上线状态…", appID);

    var status;
    for (var attempt = 1; attempt <= 10; attempt++) {
      var list = await request("/developers/v1/app_version/list/" + appID);
      var versions = (list && list.versions) || [];
      status = undefined;
      for (var i = 0; i < versions.length; i++) {
        var v = versions[i] || {};
        var id = v.versionId !== undefined ? v.versionId : v.id;
        if (String(id) === versionID) status = v.versionStatus;
      }
      if (status === 2) break;
      if (attempt < 10) await sleep(pollPauseMs);
    }
    if (status !== 2) {
      throw new Error(status === 1 ? "发布已提交，正在等待企业审批" : "发布已提交，但暂未确认上线状态，请在应用后台查看");
    }

    progress("verifying", "应用已上线，正在获取接入配置…", appID);
    var secret = await request("/developers/v1/secret/" + appID);
    if (!secret || !secret.secret) throw new Error("应用未返回 Secret");
    return { app_id: appID, app_secret: String(secret.secret), app_name: name, owner_email: ownerEmail() };
  }

  async function createApp() {
    var icon = await drawIcon();
    var form = new FormData();
    form.append("file", icon, "kivo.png");
    form.append("uploadType", "4");
    form.append("isIsv", "false");
    form.append("scale", JSON.stringify({ width: 512, height: 512 }));
    var uploaded = await request("/developers/v1/app/upload/image", form);
    if (!uploaded || !uploaded.url) throw new Error("图标上传未返回地址");

    var made = await request("/developers/v1/manifest/upsert_by_template", {
      appManifestTemplateID: "developer_console",
      createAppUserCustomField: {
        i18n: { zh_cn: { name: name, description: "Kivo AI 助理" } },
        avatar: uploaded.url,
        primaryLang: "zh_cn",
      },
      cid: crypto.randomUUID(),
      HTTPHead: {},
    });
    var appID = firstPresent(made, ["ClientID", "clientId", "clientID", "appId"]);
    if (typeof appID !== "string" || !APP_ID.test(appID)) {
      throw new Error("创建结果未返回 App ID，请在应用后台确认结果，不要重复创建");
    }
    try {
      return await configureAndPublish(appID);
    } catch (err) {
      var message = err && err.message ? err.message : String(err);
      throw new Error("应用 " + appID + " 已创建；" + message + "。请在应用后台处理，勿重复新建。");
    }
  }

  if (mode === "list") return listApps();
  if (mode === "connect") return connectApp();
  if (mode === "create") return createApp();
  throw new Error("不支持的应用操作");
}
