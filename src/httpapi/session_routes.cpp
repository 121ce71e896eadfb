// The session routes of a front: the list, creation, the notification switch,
// deletion and the sub-routes of one session.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/context.h"
#include "common/strings.h"
#include "httpapi/agent_context_routes.h"
#include "httpapi/config_service.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/limited_json.h"
#include "httpapi/upload_names.h"
#include "httpapi/ws_bridge.h"
#include "session/manager.h"

namespace kivo::httpapi {
namespace {

// The trailing slash means the remainder starts at the session id, so "/api/sessions/abc/ws"
// leaves "abc/ws" for SplitPath.
constexpr std::string_view kSessionsPrefix = "/api/sessions/";
constexpr auto kCurrentRoundSnapshotWait = std::chrono::milliseconds(800);

// Slashes at both ends are dropped, but an empty segment between two inner slashes is kept, so
// "/abc//ws/" gives "abc", "" and "ws". The result holds at least one element: empty input yields
// a single empty string, which is why HandleSessionByID also tests the first segment for
// emptiness.
std::vector<std::string> SplitPath(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

Json SessionList(const std::vector<session::Session>& sessions) {
  // Starting from an explicit array makes an empty list serialize as [] rather than null.
  Json list = Json::array();
  for (const auto& s : sessions) list.push_back(session::SessionToJson(s));
  return list;
}

}  // namespace

void Server::HandleSessions(const Request& r, ResponseWriter& w) {
  if (!manager_) return NotFound(w);
  const Context ctx = r.ctx;
  if (r.method == "GET") {
    auto sessions = manager_->ListSessions(ctx);
    if (!sessions) return WriteError(w, 500, sessions.error());
    return WriteJSON(w, 200, SessionList(*sessions));
  }
  if (r.method != "POST") return ReplyStatus(w, 405);

  // This precondition is checked before the body is read, so a blank agent kind or command answers
  // 428 whatever was posted. Without a config service the check is skipped.
  if (config_) {
    RuntimeConfig cfg = config_->GetRuntimeConfig();
    if (TrimUnicodeSpace(cfg.AgentKind).empty() || TrimUnicodeSpace(cfg.AgentCommand).empty()) {
      return WriteError(w, 428, "请先在设置中配置 Agent");
    }
  }
  auto body = DecodeJSONBody(r, kNoBodyCap);
  if (!body) return WriteError(w, 400, body.error());
  std::string name;
  if (Error err = ReadJsonString(*body, "name", name)) return WriteError(w, 400, err);
  session::SessionOutcome created = manager_->CreateSession(ctx, name);
  if (created.err) return WriteError(w, 400, created.err);
  WriteJSON(w, 201, session::SessionToJson(created.session));
}

void Server::HandleSessionByID(const Request& r, ResponseWriter& w) {
  if (!manager_) return NotFound(w);
  std::string_view path = r.path;
  if (path.substr(0, kSessionsPrefix.size()) != kSessionsPrefix) return NotFound(w);
  std::vector<std::string> seg = SplitPath(path.substr(kSessionsPrefix.size()));
  if (seg.empty() || seg.front().empty()) return NotFound(w);
  const std::string& id = seg.front();
  const Context ctx = r.ctx;

  if (seg.size() == 1) {
    if (r.method == "DELETE") {
      // Only an id of our own form names a folder; any other id has none.
      if (IsSessionIDForm(id) && !uploads_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(uploads_dir_) / id, ec);
      }
      if (Error err = manager_->DeleteSession(ctx, id)) return WriteError(w, 500, err);
      return ReplyStatus(w, 204);
    }
    if (r.method == "PATCH") return HandleNotifySwitch(r, w, id);
    return ReplyStatus(w, 405);
  }

  // At least two segments are certain here, so seg[1] exists and the seg.begin() + 2 used for the
  // hook and lark routes is at worst the end iterator, giving an empty list.
  const std::string& sub = seg[1];
  if (sub == "ws") {
    if (r.method != "GET") return ReplyStatus(w, 405);
    auto rt = manager_->GetRuntime(id);
    if (!rt) return NotFound(w);
    return ServeTerminalWebSocket(r, w, rt);
  }
  if (sub == "output") return HandleSessionOutput(r, w, id);
  if (sub == "uploads") return HandleUpload(r, w, id);
  if (sub == "current-round") return HandleCurrentRound(r, w, id);
  if (sub == "hook") return HandleAgentHook(r, w, id, {seg.begin() + 2, seg.end()});
  if (sub == "lark") return HandleAgentLarkContext(manager_.get(), r, w, id, {seg.begin() + 2, seg.end()});
  NotFound(w);
}

void Server::HandleSessionOutput(const Request& r, ResponseWriter& w, const std::string& id) {
  if (r.method != "GET") return ReplyStatus(w, 405);
  // Two kinds of failure are told apart: an error from the manager is a 500, while a successful
  // call whose found flag is false is a 404.
  auto out = manager_->Output(r.ctx, id);
  if (!out) return WriteError(w, 500, out.error());
  if (!out->found) return NotFound(w);
  Json j = Json::object();
  j["content"] = std::move(out->value);
  WriteJSON(w, 200, j);
}

namespace {

// The debug routes exist only while an end-to-end test asks for them.
bool E2EDebugOn() {
  // Only the exact value "1" turns a switch on. An unset variable makes getenv return null, which
  // must be tested before the comparison. The environment is read again at each call.
  auto debug_on = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
  };
  return debug_on("KIVO_E2E_DEBUG") || debug_on("WENDLE_E2E_DEBUG");
}

}  // namespace

// Debug view of the round in progress, for end-to-end tests only.
void Server::HandleCurrentRound(const Request& r, ResponseWriter& w, const std::string& id) {
  // The gate comes before the method check, so with debugging off the route looks absent for every
  // method.
  if (!E2EDebugOn()) return NotFound(w);
  if (r.method != "GET") return ReplyStatus(w, 405);
  auto rt = manager_->GetRuntime(id);
  if (!rt) return NotFound(w);
  if (r.QueryValue("debug") == "1") return WriteJSON(w, 200, rt->CurrentRoundDebug());
  Json j = Json::object();
  // Only fresh=0 takes the cached text; an absent parameter or any other value asks for a fresh
  // snapshot with the 800 ms wait. debug=1 has already returned, so it wins over fresh.
  if (r.QueryValue("fresh") == "0") {
    j["content"] = rt->CachedCurrentRoundContent();
  } else {
    j["content"] = rt->CurrentRoundContentWithFreshSnapshot(kCurrentRoundSnapshotWait).first;
  }
  WriteJSON(w, 200, j);
}

void Server::HandleNotifySwitch(const Request& r, ResponseWriter& w, const std::string& id) {
  auto body = DecodeJSONBody(r, kNoBodyCap);
  // The pointer separates a missing or non-boolean field from a real false: null leads to 400,
  // while {"notify_on_waiting": false} gives a valid pointer and passes false on. It points into
  // body, so body must outlive its use below.
  const Json* value = nullptr;
  if (body && body->is_object()) {
    auto it = body->find("notify_on_waiting");
    if (it != body->end() && it->is_boolean()) value = &*it;
  }
  if (value == nullptr) return WriteError(w, 400, "invalid patch body");
  session::SessionOutcome updated =
      manager_->UpdateNotifyOnWaiting(r.ctx, id, value->get<bool>());
  if (updated.err) return WriteError(w, 500, updated.err);
  if (!updated.found) return NotFound(w);
  WriteJSON(w, 200, session::SessionToJson(updated.session));
}

}  // namespace kivo::httpapi
