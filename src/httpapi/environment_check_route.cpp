// The environment check route: the stored settings, or the form the console
// sends, checked against this machine.

#include "httpapi/environment_check.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/request_body.h"
#include "httpapi/server.h"

namespace kivo::httpapi {

Json EnvironmentCheckResultToJson(const EnvironmentCheckResult& r) {
  Json steps = Json::array();
  for (const auto& s : r.Steps) {
    steps.push_back(Json{{"id", s.ID}, {"name", s.Name}, {"status", s.Status}, {"message", s.Message}});
  }
  return Json{{"ok", r.OK}, {"steps", steps}, {"checked_at", r.Checked}};
}

void Server::HandleEnvironmentCheck(const Request& r, ResponseWriter& w) {
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  if (!environment_checker_) return WriteError(w, 503, "环境检测暂不可用");
  RuntimeConfig stored;
  if (config_) stored = config_->GetRuntimeConfig();
  RuntimeConfig cfg = stored;
  const std::string length = r.headers.Get("Content-Length");
  const bool hasBody = length.empty() ? (r.headers.Has("Transfer-Encoding") || !r.body.empty()) : length != "0";
  if (hasBody) {
    Json body;
    if (Error err = DecodeLimitedJSON(r, body)) return WriteError(w, 400, err);
    auto decoded = RuntimeConfigFromJson(body);
    if (!decoded) return WriteError(w, 400, decoded.error());
    cfg = std::move(*decoded);
    // Answers never carry the stored secret, so the console's form comes back
    // without it: the stored one stands in while the app stays the same.
    if (cfg.LarkAppSecret.empty() && cfg.LarkAppID == stored.LarkAppID) cfg.LarkAppSecret = stored.LarkAppSecret;
  }
  WriteJSON(w, 200, EnvironmentCheckResultToJson(environment_checker_->Check(r.ctx, cfg, uploads_dir_)));
}

}  // namespace kivo::httpapi
