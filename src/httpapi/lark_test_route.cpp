// The console's test of Feishu/Lark credentials before they are saved.

#include "common/strings.h"
#include "httpapi/config_service.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"

namespace kivo::httpapi {

void Server::HandleLarkConfigTest(const Request& r, ResponseWriter& w) {
  if (!lark_tester_) return NotFound(w);
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  auto body = DecodeJSONBody(r, kNoBodyCap);
  if (!body) return WriteError(w, 400, body.error());
  auto cfg = RuntimeConfigFromJson(*body);
  if (!cfg) return WriteError(w, 400, cfg.error());
  // The console never receives the stored secret, so a form that leaves it
  // blank for the stored app means "the secret I already have".
  if (config_ && TrimUnicodeSpace(cfg->LarkAppSecret).empty()) {
    RuntimeConfig stored = config_->GetRuntimeConfig();
    if (!stored.LarkAppID.empty() && TrimUnicodeSpace(cfg->LarkAppID) == TrimUnicodeSpace(stored.LarkAppID)) {
      cfg->LarkAppSecret = stored.LarkAppSecret;
    }
  }
  WriteJSON(w, 200, LarkConfigTestResultToJson(lark_tester_->Test(*cfg)));
}

}  // namespace kivo::httpapi
