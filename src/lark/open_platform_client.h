#pragma once
// The reply bridge's open-platform client: JSON requests to the Feishu/Lark API
// at a base address the caller gives. It keeps no token: every request first
// fetches a fresh tenant access token, so a revoked secret shows at once.

#include <chrono>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/http_retry.h"

namespace kivo::lark {

// The Feishu open platform; tests and KIVO_LARK_OPEN_BASE_URL point elsewhere.
inline constexpr const char* kLarkOpenBaseURL = "https://open.feishu.cn";
inline constexpr std::chrono::milliseconds kLarkAPITimeout{10000};

struct OpenPlatformAnswer {
  int Status = 0;
  Json Body;  // the decoded answer
  int64_t Code = 0;
  std::string Msg;
  // The `data` member, or an empty object.
  const Json& Data() const;
};

// "<what> returned code <code>: <msg>" for an answer whose code is not 0.
Error OpenPlatformCodeError(const char* what, const OpenPlatformAnswer& a);

// POST /open-apis/auth/v3/tenant_access_token/internal through the retry
// schedule. Fails with `msg`, else the status line, unless the answer is a
// status below 300 with code 0 and a token.
Result<std::string> FetchTenantAccessToken(const Context& ctx, const std::string& base_url,
                                           const std::string& app_id, const std::string& app_secret,
                                           const RetrySchedule& schedule);

// The time limit of one attempt: the default, or less when ctx ends sooner.
std::chrono::milliseconds AttemptTimeout(const Context& ctx, std::chrono::milliseconds limit = kLarkAPITimeout);

class OpenPlatformClient {
 public:
  OpenPlatformClient(std::string base_url, std::string app_id, std::string app_secret, RetrySchedule schedule = {});

  // One request after a token request, both repeated by the retry schedule
  // (a transport failure, 429, 5xx) and by nothing else. A transport
  // failure, a token failure and an answer that is not JSON are errors; any
  // decoded answer is returned for the caller to judge its code.
  Result<OpenPlatformAnswer> Request(const Context& ctx, const std::string& method, const std::string& path_and_query,
                                     const std::optional<Json>& body = std::nullopt) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string baseURL_, appID_, appSecret_;
  RetrySchedule schedule_;
};

}  // namespace kivo::lark
