// The bots routes of the main front: the bot list and its changes, the
// creation and app-listing stream, and the fronts of the further bots under
// /bots/<id>/.

#include <mutex>

#include "httpapi/bot_service.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"

namespace kivo::httpapi {
namespace {

// Includes the app secret in clear whenever the record has one, so the handlers below answer
// through BotToPublicJson, which blanks it first.
Json BotToJson(const BotConfig& b) {
  Json j = {{"id", b.ID}, {"name", b.Name}, {"app_name", b.AppName}, {"app_id", b.AppID}};
  if (!b.AppSecret.empty()) j["app_secret"] = b.AppSecret;
  if (!b.ReceiveID.empty()) j["receive_id"] = b.ReceiveID;
  j["default_agent_id"] = b.DefaultAgentID;
  j["default_workspace_dir"] = b.DefaultWorkspaceDir;
  j["system_prompt"] = b.SystemPrompt;
  return j;
}

// Reads the same nine keys that BotToJson writes. It stops at the first key that fails, with the
// earlier fields already filled in, so callers drop b when an error comes back.
Error BotFromJson(const Json& j, BotConfig& b) {
  for (auto [key, field] : {std::pair{"id", &b.ID}, std::pair{"name", &b.Name}, std::pair{"app_name", &b.AppName},
                            std::pair{"app_id", &b.AppID}, std::pair{"app_secret", &b.AppSecret},
                            std::pair{"receive_id", &b.ReceiveID}, std::pair{"default_agent_id", &b.DefaultAgentID},
                            std::pair{"default_workspace_dir", &b.DefaultWorkspaceDir},
                            std::pair{"system_prompt", &b.SystemPrompt}}) {
    if (Error err = ReadJsonString(j, key, *field)) return err;
  }
  return Error();
}

// The secrets never leave the service: a bot shows only whether it has one.
Json BotToPublicJson(BotConfig b) {
  // Has to be taken before the clear below. b is a copy, so the caller's record keeps its secret,
  // and the emptied field makes BotToJson leave the "app_secret" key out altogether.
  const bool has_secret = !b.AppSecret.empty();
  b.AppSecret.clear();
  Json j = BotToJson(b);
  j["app_secret_set"] = has_secret;
  return j;
}

Json AppsToJson(const std::vector<FeishuApp>& apps) {
  Json list = Json::array();
  for (const FeishuApp& a : apps) list.push_back(Json{{"app_id", a.AppID}, {"name", a.Name}});
  return list;
}

// One line of the creation stream; keys with empty values are left out.
struct ProgressLine {
  std::string stage, message, app_id, bot_id, error;
  std::vector<FeishuApp> apps;
};

std::string ProgressLineText(const ProgressLine& p) {
  Json j = {{"stage", p.stage}};
  if (!p.message.empty()) j["message"] = p.message;
  if (!p.app_id.empty()) j["app_id"] = p.app_id;
  if (!p.bot_id.empty()) j["bot_id"] = p.bot_id;
  if (!p.error.empty()) j["error"] = p.error;
  // An empty app list leaves the key out too, so a listing that found nothing ends with just
  // {"stage":"apps"}.
  if (!p.apps.empty()) j["apps"] = AppsToJson(p.apps);
  return JsonDump(j) + "\n";
}

}  // namespace

// The plain list is open to callers who are not signed in, with less in it; the deletion preview
// and every change need settings authentication. Where RequireSettingsAuth gives false the handler
// returns without writing a reply of its own.
void Server::HandleBots(const Request& r, ResponseWriter& w) {
  if (!bots_) return NotFound(w);
  if (r.method == "GET") {
    const std::string delete_id = r.QueryValue("delete_id");
    if (!delete_id.empty()) {
      if (!RequireSettingsAuth(r, w)) return;
      auto preview = bots_->PreviewBotDeletion(r.ctx, delete_id);
      if (!preview) return WriteError(w, 400, preview.error());
      return WriteJSON(w, 200, Json{{"sessions", preview->Sessions}, {"running", preview->Running}});
    }
    const bool signed_in = SettingsAuthenticated(r, GetSettingsSecurity());
    Json list = Json::array();
    for (BotConfig b : bots_->ListBots()) {
      // BotToJson skips an empty receive_id, so callers who are not signed in do not see the key
      // at all.
      if (!signed_in) b.ReceiveID.clear();
      list.push_back(BotToPublicJson(std::move(b)));
    }
    return WriteJSON(w, 200, list);
  }
  if (r.method != "POST" && r.method != "PATCH" && r.method != "DELETE") return ReplyStatus(w, 405);
  if (!RequireSettingsAuth(r, w)) return;
  Json body;
  if (Error err = DecodeLimitedJSON(r, body)) return WriteError(w, 400, err);
  BotConfig bot;
  if (Error err = BotFromJson(body, bot)) return WriteError(w, 400, err);
  if (r.method == "DELETE") {
    auto deleted = bots_->DeleteBot(r.ctx, bot.ID);
    if (!deleted) return WriteError(w, 400, deleted.error());
    Json j = {{"backup_path", deleted->BackupPath}};
    if (!deleted->Warning.empty()) j["warning"] = deleted->Warning;
    return WriteJSON(w, 200, j);
  }
  // SaveBot serves both methods and is not told which one was used; an empty ID is what marks a
  // new bot. These two checks keep a POST from naming an existing bot and a PATCH from adding one.
  if (r.method == "POST" && !bot.ID.empty()) return WriteError(w, 400, "新增机器人不能指定 ID");
  if (r.method == "PATCH" && bot.ID.empty()) return WriteError(w, 400, "缺少机器人 ID");
  auto saved = bots_->SaveBot(r.ctx, bot);
  if (!saved) return WriteError(w, 400, saved.error());
  WriteJSON(w, 200, BotToPublicJson(*saved));
}

// Creates a bot, or lists apps when "list_apps" is true, and answers either with one JSON reply or
// with a stream of JSON lines.
void Server::HandleBotCreate(const Request& r, ResponseWriter& w) {
  if (!bots_) return NotFound(w);
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  Json body;
  if (Error err = DecodeLimitedJSON(r, body)) return WriteError(w, 400, err);
  BotConfig bot;
  bool list_apps = false;
  if (Error err = BotFromJson(body, bot)) return WriteError(w, 400, err);
  if (Error err = ReadJsonBool(body, "list_apps", list_apps)) return WriteError(w, 400, err);

  BotCreationContext ctx;
  ctx.Ctx = r.ctx;
  if (r.headers.Get("Accept") != "application/x-ndjson") {
    if (list_apps) {
      auto apps = bots_->ListFeishuApps(ctx);
      if (!apps) return WriteError(w, 400, apps.error());
      return WriteJSON(w, 200, AppsToJson(*apps));
    }
    auto created = bots_->CreateBot(ctx, bot);
    if (!created) return WriteError(w, 400, created.error());
    return WriteJSON(w, 201, BotToPublicJson(*created));
  }

  // The headers must be set before the first line goes out. After that the status can no longer
  // change, so failures further down are sent as a line with stage "error" instead of a 400.
  // X-Accel-Buffering asks an nginx proxy to pass lines on at once.
  w.header().Set("Content-Type", "application/x-ndjson");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Accel-Buffering", "no");
  // Lines come from the request's own thread; the lock keeps a reporter that
  // some inner step calls from another thread from interleaving with it.
  auto mu = std::make_shared<std::mutex>();
  // Copies of this lambda, such as the one inside ctx.Progress, share one lock through the
  // shared_ptr. w is held by reference, so no reporter may run after this handler has returned.
  auto write_line = [&w, mu](const ProgressLine& line) {
    std::lock_guard lk(*mu);
    w.Write(ProgressLineText(line));
    (void)w.Flush();  // a browser that went away loses the line, nothing more
  };
  ctx.Progress = [write_line](std::string_view stage, std::string_view message, std::string_view app_id) {
    ProgressLine line;
    line.stage = stage;
    line.message = message;
    line.app_id = app_id;
    write_line(line);
  };
  // The closing line, written once the service call has returned. Its stage, "error", "apps" or
  // "done", tells the client how the request ended; only this line carries bot_id, error or apps.
  ProgressLine last;
  if (list_apps) {
    auto apps = bots_->ListFeishuApps(ctx);
    if (!apps) {
      last.stage = "error";
      last.error = apps.error().message();
    } else {
      last.stage = "apps";
      last.apps = *apps;
    }
  } else {
    auto created = bots_->CreateBot(ctx, bot);
    if (!created) {
      last.stage = "error";
      last.error = created.error().message();
    } else {
      last.stage = "done";
      last.bot_id = created->ID;
    }
  }
  write_line(last);
}

// Strips the bot's prefix and passes the request to that bot's own handler: "/bots/b1/x" with
// query "q=1" arrives there as path "/x" and target "/x?q=1". The path must already start with
// "/bots/", since remove_prefix does not check.
void Server::HandleBotRoute(const Request& r, ResponseWriter& w) {
  if (!bots_) return NotFound(w);
  std::string_view rest = r.path;
  rest.remove_prefix(std::string_view("/bots/").size());
  const size_t slash = rest.find('/');
  // "/bots/b1" has no slash after the id and "/bots//x" has an empty id; neither is found.
  if (slash == std::string_view::npos || slash == 0) return NotFound(w);
  const std::string id(rest.substr(0, slash));
  Handler handler = bots_->BotHandler(id);
  if (!handler) return NotFound(w);
  const std::string prefix = "/bots/" + id;
  Request inner = r;
  // The prefix ends before the slash, so the inner path keeps its leading one: "/bots/b1/" becomes
  // "/".
  inner.path = r.path.substr(prefix.size());
  if (!r.raw_path.empty()) {
    // The cut is made by length, so the raw path must start with the same bytes. An id spelled
    // differently there, say with percent escapes, would be cut in the wrong place and is answered
    // as not found.
    if (r.raw_path.compare(0, prefix.size(), prefix) != 0) return NotFound(w);
    inner.raw_path = r.raw_path.substr(prefix.size());
  }
  // The target follows the path so that redirects and links see the bot's own view.
  inner.target = inner.raw_path.empty() ? inner.path : inner.raw_path;
  if (!r.raw_query.empty()) inner.target += "?" + r.raw_query;
  handler(inner, w);
}

}  // namespace kivo::httpapi
