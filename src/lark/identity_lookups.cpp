/*
 * Sends JSON requests to the open platform one at a time and turns each reply into a checked
 * object or an error. ResolveLarkOwner and LarkAppName both start by fetching a tenant token
 * through LarkIdentityToken, then hand it to their own requests. Nothing is cached or shared, so
 * each call pays for its own token request. The first step that fails ends the chain, and its
 * error goes back to the caller.
 */
#include "lark/identity_lookups.h"

#include <chrono>

#include "common/http_client.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/open_platform_client.h"

namespace kivo::lark {
namespace {

// Applies to each request, not to a whole lookup: ResolveLarkOwner makes three, so it can take up
// to 45 s unless ctx ends first.
constexpr std::chrono::milliseconds kLookupTimeout{15000};
constexpr size_t kReplyLimit = 1 << 20;

}  // namespace

Result<LarkJSONObject> LarkJSON(const Context& ctx, const std::string& base_url, const std::string& method,
                                const std::string& path, const std::string& token, const Json& payload) {
  if (ctx.Done()) return ctx.Err();
  HttpRequest req;
  req.method = method;
  req.url = base_url + path;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // The GET callers pass nullptr as payload; it becomes a JSON null and is not sent.
  if (method == "POST") req.body = JsonDump(payload);
  req.timeout = AttemptTimeout(ctx, kLookupTimeout);
  req.ctx = ctx;
  auto resp = HttpDo(req);
  if (!resp) return resp.error();
  std::string_view body = resp->body;
  // A longer reply is cut, not refused here; an object that loses its end then fails to parse
  // below.
  if (body.size() > kReplyLimit) body = body.substr(0, kReplyLimit);
  auto parsed = JsonParse(body);
  if (!parsed || !parsed->is_object()) return Error::New("飞书返回无效响应");
  LarkJSONObject out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = it.value();
  // Stays 0 when `code` is missing or not an integer, so the flag has to tell that apart from
  // success: a reply of {"code":"0"} with HTTP 200 fails as "HTTP 200, code 0".
  int64_t code = 0;
  bool integer = false;
  if (auto c = out.find("code"); c != out.end() && (c->second.is_number_integer() || c->second.is_number_unsigned())) {
    code = c->second.get<int64_t>();
    integer = true;
  }
  if (!integer || code != 0 || resp->status >= 300) {
    return Error::New("飞书接口验证失败（HTTP " + std::to_string(resp->status) + ", code " + std::to_string(code) +
                      "）");
  }
  return out;
}

Result<std::string> LarkIdentityToken(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                      const std::string& app_secret) {
  auto reply = LarkJSON(ctx, base_url, "POST", RequestPath("/open-apis/auth/v3/tenant_access_token/internal"), "",
                        Json{{"app_id", app_id}, {"app_secret", app_secret}});
  if (!reply) return reply.error();
  auto it = reply->find("tenant_access_token");
  if (it == reply->end() || !it->second.is_string() || it->second.get<std::string>().empty()) {
    return Error::New("未返回访问令牌");
  }
  return it->second.get<std::string>();
}

Result<std::string> ResolveLarkOwner(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                     const std::string& app_secret, const std::string& email) {
  if (TrimUnicodeSpace(email).empty()) return Error::New("开放平台未返回登录人的邮箱");
  auto token = LarkIdentityToken(ctx, base_url, app_id, app_secret);
  if (!token) return token.error();
  auto batch = LarkJSON(ctx, base_url, "POST", RequestPath("/open-apis/contact/v3/users/batch_get_id?user_id_type=open_id"),
                        *token, Json{{"emails", Json::array({email})}});
  if (!batch) return batch.error();
  std::string id;
  bool ok = false;
  if (auto data = batch->find("data"); data != batch->end() && data->second.is_object()) {
    const Json& d = data->second;
    auto list = d.find("user_list");
    // Exactly one match is required; with none or several, id stays empty and the lookup fails
    // instead of picking one.
    if (list != d.end() && list->is_array() && list->size() == 1 && (*list)[0].is_object()) {
      const Json& entry = (*list)[0];
      auto uid = entry.find("user_id");
      if (uid != entry.end() && uid->is_string()) {
        id = uid->get<std::string>();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        ok = id.rfind("ou_", 0) == 0;
      }
    }
  }
  if (!ok) return Error::New("无法解析此应用下的开发者 open_id");
  // Only the success of this request counts; the user record it returns is dropped.
  auto user = LarkJSON(ctx, base_url, "GET", RequestPath("/open-apis/contact/v3/users/{}?user_id_type=open_id", {id}),
                       *token, nullptr);
  if (!user) return Error::WithCause("用户基本信息权限验证失败：" + user.error().message(), user.error());
  return id;
}

Result<std::string> LarkAppName(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                const std::string& app_secret) {
  auto token = LarkIdentityToken(ctx, base_url, app_id, app_secret);
  if (!token) return token.error();
  auto info = LarkJSON(ctx, base_url, "GET", RequestPath("/open-apis/bot/v3/info"), *token, nullptr);
  if (!info) return info.error();
  auto bot = info->find("bot");
  if (bot == info->end()) return Error::New("飞书未返回应用信息");
  // A null bot decodes to an empty record: no name, and no error.
  if (bot->second.is_null()) return std::string();
  if (!bot->second.is_object()) return Error::New("飞书未返回应用信息");
  auto name = bot->second.find("app_name");
  // A missing or null name is an empty name, while one of another type is an error.
  if (name == bot->second.end() || name->is_null()) return std::string();
  if (!name->is_string()) return Error::New("飞书未返回应用信息");
  return name->get<std::string>();
}

}  // namespace kivo::lark
