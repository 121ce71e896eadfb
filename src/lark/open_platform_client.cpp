#include "lark/open_platform_client.h"

#include "common/http_status_text.h"
#include "common/percent_encoding.h"

namespace kivo::lark {

namespace {
const Json kEmptyObject = Json::object();

int64_t intMember(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

const Json& OpenPlatformAnswer::Data() const {
  if (Body.is_object()) {
    auto it = Body.find("data");
    if (it != Body.end() && it->is_object()) return *it;
  }
  return kEmptyObject;
}

std::chrono::milliseconds AttemptTimeout(const Context& ctx, std::chrono::milliseconds limit) {
  if (!ctx.HasDeadline()) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
  return std::max(std::min(left, limit), std::chrono::milliseconds(1));
}

Result<std::string> FetchTenantAccessToken(const Context& ctx, const std::string& base_url,
                                           const std::string& app_id, const std::string& app_secret,
                                           const RetrySchedule& schedule) {
  if (ctx.Done()) return ctx.Err();
  HttpRequest req;
  req.method = "POST";
  req.url = base_url + RequestPath("/open-apis/auth/v3/tenant_access_token/internal");
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = JsonDump(Json{{"app_id", app_id}, {"app_secret", app_secret}});
  req.timeout = AttemptTimeout(ctx);
  auto resp = HttpDoWithRetry(req, schedule);
  if (!resp) return resp.error();
  auto answer = JsonParse(resp->body);
  if (!answer) return answer.error();
  int64_t code = intMember(*answer, "code");
  std::string msg = JsonText(*answer, "msg");
  std::string token = JsonText(*answer, "tenant_access_token");
  if (resp->status < 300 && code == 0 && !token.empty()) return token;
  return Error::New(!msg.empty() ? msg : HttpStatusText(resp->status));
}

OpenPlatformClient::OpenPlatformClient(std::string base_url, std::string app_id, std::string app_secret,
                                       RetrySchedule schedule)
    : baseURL_(std::move(base_url)), appID_(std::move(app_id)), appSecret_(std::move(app_secret)),
      schedule_(std::move(schedule)) {}

Result<OpenPlatformAnswer> OpenPlatformClient::Request(const Context& ctx, const std::string& method,
                                                       const std::string& path_and_query,
                                                       const std::optional<Json>& body) const {
  auto token = FetchTenantAccessToken(ctx, baseURL_, appID_, appSecret_, schedule_);
  if (!token) return token.error();
  if (ctx.Done()) return ctx.Err();
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path_and_query;
  req.headers = {{"Authorization", "Bearer " + *token}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = JsonDump(*body);
  }
  req.timeout = AttemptTimeout(ctx);
  auto resp = HttpDoRetryingAnswer(req, schedule_);
  if (!resp) return resp.error();
  auto parsed = JsonParse(resp->body);
  if (!parsed) {
    return Error::New("lark api " + method + " " + path_and_query.substr(0, path_and_query.find('?')) + " returned " +
                      HttpStatusText(resp->status) + ": " + parsed.error().message());
  }
  OpenPlatformAnswer a;
  a.Status = resp->status;
  a.Body = std::move(*parsed);
  a.Code = intMember(a.Body, "code");
  a.Msg = JsonText(a.Body, "msg");
  return a;
}

Error OpenPlatformCodeError(const char* what, const OpenPlatformAnswer& a) {
  return Error::New(std::string(what) + " returned code " + std::to_string(a.Code) + ": " + a.Msg);
}

}  // namespace kivo::lark
