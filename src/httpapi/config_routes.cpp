// The settings record of the console: GET reads it, PATCH saves a whole record.

#include "httpapi/config_service.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/limited_json.h"

namespace kivo::httpapi {

void Server::HandleConfig(const Request& r, ResponseWriter& w) {
  if (!config_) return NotFound(w);
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method == "GET") return WriteJSON(w, 200, RuntimeConfigToJson(config_->GetRuntimeConfig()));
  if (r.method != "PATCH") return ReplyStatus(w, 405);

  // The settings form sends the whole record, so no small-body cap applies.
  auto body = DecodeJSONBody(r, kNoBodyCap);
  if (!body) return WriteError(w, 400, body.error());
  auto cfg = RuntimeConfigFromJson(*body);
  if (!cfg) return WriteError(w, 400, cfg.error());
  auto updated = config_->UpdateRuntimeConfig(*cfg);
  if (!updated) return WriteError(w, 400, updated.error());
  WriteJSON(w, 200, RuntimeConfigToJson(*updated));
}

}  // namespace kivo::httpapi
