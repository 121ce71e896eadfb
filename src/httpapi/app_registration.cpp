/*
 * Runs a device-code exchange with the accounts service: Begin obtains a user code and a device
 * code, and Poll presents the device code to learn whether the app's credentials are ready, still
 * pending or refused. Both send their form through one POST helper, which yields a JSON object or
 * an error. The client keeps nothing but its base addresses between calls, so the caller must
 * bring the brand and device code to each poll. Further functions turn the outcomes into JSON and
 * supply the normalised brand and the lists that Begin asks for.
 */
#include "httpapi/app_registration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/http_client.h"
#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "httpapi/query.h"

namespace kivo::httpapi {
namespace {

constexpr size_t kReplyCap = 1048576;
constexpr std::chrono::milliseconds kRequestLimit{15000};
constexpr const char* kRegistrationPath = "/oauth/v1/app/registration";

// The form carries each list as one value with single spaces between the items.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Reads a number of seconds, dropping any fraction: 4.9 gives 4. A missing key, null or a number
// sent as text gives the fallback.
int64_t secondsAt(const Json& obj, const char* key, int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return static_cast<int64_t>(std::trunc(it->get<double>()));
}

class RegistrationClient : public LarkAppRegistration {
 public:
  explicit RegistrationClient(LarkRegistrationBases bases) : bases_(std::move(bases)) {}

  Result<LarkAppRegistrationBegin> Begin(const Context& ctx, const std::string& brand) override {
    // Normalised once, so the choice of addresses and the brand reported back agree; any text
    // other than "lark" goes to the Feishu addresses.
    const std::string b = NormalizeRegistrationBrand(brand);
    const std::string& open = b == "lark" ? bases_.LarkOpen : bases_.FeishuOpen;
    const std::string& accounts = b == "lark" ? bases_.LarkAccounts : bases_.FeishuAccounts;
    QueryPairs form = {
        {"action", "begin"},
        {"archetype", "PersonalAgent"},
        {"auth_method", "client_secret"},
        {"callbacks", join(LarkRegistrationCallbacks())},
        {"events", join(LarkRegistrationEvents())},
        {"request_user_info", "open_id tenant_brand"},
        {"scope", join(LarkRegistrationScopes())},
    };
    log::Printf("lark app registration begin brand={} scopes={} events={} callbacks={}", b,
                QuoteText(join(LarkRegistrationScopes())), QuoteText(join(LarkRegistrationEvents())),
                QuoteText(join(LarkRegistrationCallbacks())));
    auto reply = postForm(ctx, accounts + kRegistrationPath, form);
    if (!reply) return reply.error();
    const Json& j = *reply;
    // A refusal arrives as fields of the JSON reply. The readable description is preferred, and
    // the bare error code serves when there is none.
    std::string refusal = JsonText(j, "error_description");
    if (refusal.empty()) refusal = JsonText(j, "error");
    if (!refusal.empty()) return Error::New("应用注册失败: " + refusal);
    LarkAppRegistrationBegin out;
    out.UserCode = JsonText(j, "user_code");
    out.DeviceCode = JsonText(j, "device_code");
    // The exchange cannot go on without both: the user code goes into the confirmation address,
    // and each poll must send the device code.
    if (out.UserCode.empty() || out.DeviceCode.empty()) return Error::New("应用注册响应缺少必要字段");
    out.VerificationURI = JsonText(j, "verification_uri");
    // Built on the brand's open-platform base, not on the address in the reply. User code AB12
    // gives a path and query of /page/cli?tp=default&user_code=AB12.
    out.VerificationURIComplete =
        open + "/page/cli?" + EncodeQuerySorted({{"tp", "default"}, {"user_code", out.UserCode}});
    out.ExpiresIn = secondsAt(j, "expires_in", 3600);
    // A tight polling loop helps nobody: the console waits at least a second.
    out.Interval = std::max<int64_t>(secondsAt(j, "interval", 5), 1);
    out.Brand = b;
    return out;
  }

  Result<LarkAppRegistrationResult> Poll(const Context& ctx, const std::string& brand,
                                         const std::string& deviceCode) override {
    const std::string b = NormalizeRegistrationBrand(brand);
    const std::string code = TrimUnicodeSpace(deviceCode);
    // Refused here, so a blank device code costs no request.
    if (code.empty()) return Error::New("device_code is required");
    const std::string& accounts = b == "lark" ? bases_.LarkAccounts : bases_.FeishuAccounts;
    auto reply = postForm(ctx, accounts + kRegistrationPath, {{"action", "poll"}, {"device_code", code}});
    if (!reply) return reply.error();
    const Json& j = *reply;
    LarkAppRegistrationResult out;
    out.Brand = b;
    std::string clientID = JsonText(j, "client_id");
    // A client_id marks the registration as complete and is looked at before any error field.
    // Pending stays false in this result.
    if (!clientID.empty()) {
      out.AppID = clientID;
      out.AppSecret = JsonText(j, "client_secret");
      auto user = j.find("user_info");
      if (user != j.end() && user->is_object()) out.OpenID = JsonText(*user, "open_id");
      // The user who registered the app also becomes the receiver of notifications; without
      // user_info both ids stay empty.
      out.NotifyReceiveID = out.OpenID;
      return out;
    }
    std::string err = JsonText(j, "error");
    // A reply with neither client_id nor error counts as still pending. "slow_down" sets both
    // flags, so a caller that only looks at Pending keeps polling.
    if (err.empty() || err == "authorization_pending" || err == "slow_down") {
      out.Pending = true;
      out.SlowDown = err == "slow_down";
      return out;
    }
    // Every remaining code is an error, not a pending result. Denial and expiry get their own
    // messages; others show the service's description, or the code when that is empty.
    if (err == "access_denied") return Error::New("用户拒绝了应用注册");
    if (err == "expired_token" || err == "invalid_grant") return Error::New("注册码已过期，请重新开始");
    std::string desc = JsonText(j, "error_description");
    return Error::New("应用注册失败: " + (desc.empty() ? err : desc));
  }

 private:
  Result<Json> postForm(const Context& ctx, const std::string& url, const QueryPairs& form) {
    // A context that is already done returns its own error and nothing is sent.
    if (ctx.Done()) return ctx.Err();
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = EncodeQuerySorted(form);
    req.timeout = kRequestLimit;
    if (ctx.HasDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
      // The caller's deadline can shorten the limit but not extend it: 4 s left gives 4000 ms, 40
      // s left gives 15000 ms. The 1 ms floor matters because the deadline may pass after the Done
      // check, which would make left zero or negative.
      req.timeout = std::clamp(left, std::chrono::milliseconds(1), kRequestLimit);
    }
    req.ctx = ctx;
    auto resp = HttpDo(req);
    if (!resp) return resp.error();
    // A longer body is cut before parsing. An object cut short is no longer valid JSON, so it ends
    // in the error below.
    std::string body = resp->body.substr(0, std::min(resp->body.size(), kReplyCap));
    auto parsed = JsonParse(body);
    // The HTTP status is not a criterion: a JSON object passes even with an error status, so that
    // Begin and Poll can read its error fields. The status only appears in the message for other
    // replies.
    if (!parsed || !parsed->is_object()) {
      return Error::New("HTTP " + std::to_string(resp->status) + " returned non-JSON response");
    }
    return std::move(*parsed);
  }

  LarkRegistrationBases bases_;
};

}  // namespace

Json LarkAppRegistrationBeginToJson(const LarkAppRegistrationBegin& b) {
  Json j = Json::object();
  j["device_code"] = b.DeviceCode;
  j["user_code"] = b.UserCode;
  j["verification_uri"] = b.VerificationURI;
  j["verification_uri_complete"] = b.VerificationURIComplete;
  j["expires_in"] = b.ExpiresIn;
  j["interval"] = b.Interval;
  j["brand"] = b.Brand;
  return j;
}

// app_id, app_secret and brand are written in every case, so they can be empty strings while
// pending. The ids appear only when known and the flags only when true.
Json LarkAppRegistrationResultToJson(const LarkAppRegistrationResult& r) {
  Json j = Json::object();
  j["app_id"] = r.AppID;
  j["app_secret"] = r.AppSecret;
  j["brand"] = r.Brand;
  if (!r.OpenID.empty()) j["open_id"] = r.OpenID;
  if (!r.NotifyReceiveID.empty()) j["lark_notify_receive_id"] = r.NotifyReceiveID;
  if (r.Pending) j["pending"] = true;
  if (r.SlowDown) j["slow_down"] = true;
  return j;
}

LarkRegistrationBases LarkRegistrationBases::FromEnvironment() {
  LarkRegistrationBases b;
  // An empty variable counts as unset and keeps both brands' constants.
  if (const char* v = std::getenv("KIVO_LARK_OPEN_BASE_URL"); v && *v) b.FeishuOpen = b.LarkOpen = v;
  if (const char* v = std::getenv("KIVO_LARK_ACCOUNTS_BASE_URL"); v && *v) b.FeishuAccounts = b.LarkAccounts = v;
  return b;
}

std::shared_ptr<LarkAppRegistration> NewLarkAppRegistrationClient(LarkRegistrationBases bases) {
  return std::make_shared<RegistrationClient>(std::move(bases));
}

std::string NormalizeRegistrationBrand(const std::string& brand) {
  return EqualIgnoringASCIICase(TrimUnicodeSpace(brand), "lark") ? "lark" : "feishu";
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid; the event and callback lists work the same way.
const std::vector<std::string>& LarkRegistrationScopes() {
  static const std::vector<std::string> kScopes = {
      "im:message",
      "im:message:send_as_bot",
      "im:message.p2p_msg:readonly",
      "im:message.group_msg",
      "im:message.group_msg:readonly",
      "im:message.group_at_msg:readonly",
      "im:message.group_at_msg.include_bot:readonly",
      "im:message:readonly",
      "im:message:update",
      "im:message.reactions:read",
      "im:message.reactions:write_only",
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
  };
  return kScopes;
}

const std::vector<std::string>& LarkRegistrationEvents() {
  static const std::vector<std::string> kEvents = {
      "im.chat.member.bot.added_v1", "im.message.receive_v1", "im.message.message_read_v1",
      "im.message.reaction.created_v1", "im.message.reaction.deleted_v1",
  };
  return kEvents;
}

const std::vector<std::string>& LarkRegistrationCallbacks() {
  static const std::vector<std::string> kCallbacks = {"card.action.trigger"};
  return kCallbacks;
}

}  // namespace kivo::httpapi
