// The settings record of the console: GET reads it, PATCH saves a whole record.

#include <sstream>

#include "httpapi/config_service.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"

namespace kivo::httpapi {
namespace {

// The first JSON value of the body, whatever follows it. The settings form
// sends the whole record, so the body is read without the small-body cap.
Result<Json> DecodeBody(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error::New("EOF");
  try {
    std::istringstream in(body);
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads on its own.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return Error::New("unexpected EOF");
    }
    return Error::New("invalid JSON: " + std::string(what));
  }
}

}  // namespace

void Server::HandleConfig(const Request& r, ResponseWriter& w) {
  if (!config_) return NotFound(w);
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method == "GET") return WriteJSON(w, 200, RuntimeConfigToJson(config_->GetRuntimeConfig()));
  if (r.method != "PATCH") return ReplyStatus(w, 405);

  auto body = DecodeBody(r.body);
  if (!body) return WriteError(w, 400, body.error());
  auto cfg = RuntimeConfigFromJson(*body);
  if (!cfg) return WriteError(w, 400, cfg.error());
  auto updated = config_->UpdateRuntimeConfig(*cfg);
  if (!updated) return WriteError(w, 400, updated.error());
  WriteJSON(w, 200, RuntimeConfigToJson(*updated));
}

}  // namespace kivo::httpapi
