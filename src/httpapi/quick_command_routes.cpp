// Saved text snippets of the console.

#include "common/context.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/limited_json.h"
#include "session/manager.h"

namespace kivo::httpapi {
namespace {

constexpr std::string_view kQuickCommandsPrefix = "/api/quick-commands/";

}  // namespace

// Lists the snippets on GET and creates one on POST. Each failing step answers and returns at
// once, so CreateQuickCommand runs only after both fields were read.
void Server::HandleQuickCommands(const Request& r, ResponseWriter& w) {
  if (!manager_) return NotFound(w);
  const Context ctx = r.ctx;
  if (r.method == "GET") {
    auto listed = manager_->ListQuickCommands(ctx);
    if (!listed) return WriteError(w, 500, listed.error());
    // Starting from an array makes an empty list go out as [] and not as null.
    Json list = Json::array();
    for (const auto& q : *listed) list.push_back(session::QuickCommandToJson(q));
    return WriteJSON(w, 200, list);
  }
  if (r.method != "POST") return ReplyStatus(w, 405);
  auto body = DecodeJSONBody(r, kNoBodyCap);
  if (!body) return WriteError(w, 400, body.error());
  std::string name, text;
  if (Error err = ReadJsonString(*body, "name", name)) return WriteError(w, 400, err);
  if (Error err = ReadJsonString(*body, "text", text)) return WriteError(w, 400, err);
  auto created = manager_->CreateQuickCommand(ctx, name, text);
  if (!created) return WriteError(w, 400, created.error());
  WriteJSON(w, 201, session::QuickCommandToJson(*created));
}

// Takes everything after the prefix as the id, further slashes included: "/api/quick-commands/ab"
// gives "ab".
void Server::HandleQuickCommandByID(const Request& r, ResponseWriter& w) {
  if (!manager_) return NotFound(w);
  if (r.method != "DELETE") return ReplyStatus(w, 405);
  std::string_view path = r.path;
  // substr clamps its length, so a path shorter than the prefix simply compares unequal instead of
  // throwing.
  if (path.substr(0, kQuickCommandsPrefix.size()) != kQuickCommandsPrefix) return NotFound(w);
  const std::string id(path.substr(kQuickCommandsPrefix.size()));
  if (id.empty()) return NotFound(w);
  // An Error tests true when it is set, so the 204 below is reached only after a successful
  // deletion.
  if (Error err = manager_->DeleteQuickCommand(r.ctx, id)) {
    return WriteError(w, 500, err);
  }
  ReplyStatus(w, 204);
}

}  // namespace kivo::httpapi
