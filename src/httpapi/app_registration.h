#pragma once
// Registering a personal agent app through the Feishu/Lark accounts service:
// the device-code exchange behind the console's QR code. The service keeps
// no registration state; the console holds the device code and polls.

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace kivo::httpapi {

struct LarkAppRegistrationBegin {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
  std::string Brand;
};

struct LarkAppRegistrationResult {
  std::string AppID;
  std::string AppSecret;
  std::string Brand;
  std::string OpenID;
  std::string NotifyReceiveID;
  bool Pending = false;
  // The accounts service asked to poll less often.
  bool SlowDown = false;
};

Json LarkAppRegistrationBeginToJson(const LarkAppRegistrationBegin& b);
Json LarkAppRegistrationResultToJson(const LarkAppRegistrationResult& r);

// What the routes call.
class LarkAppRegistration {
 public:
  virtual ~LarkAppRegistration() = default;
  virtual Result<LarkAppRegistrationBegin> Begin(const Context& ctx, const std::string& brand) = 0;
  virtual Result<LarkAppRegistrationResult> Poll(const Context& ctx, const std::string& brand,
                                                 const std::string& deviceCode) = 0;
};

// The open-platform and accounts-service base addresses of the two brands.
struct LarkRegistrationBases {
  std::string FeishuOpen = "https://open.feishu.cn";
  std::string FeishuAccounts = "https://accounts.feishu.cn";
  std::string LarkOpen = "https://open.larksuite.com";
  std::string LarkAccounts = "https://accounts.larksuite.com";

  // The constants, with KIVO_LARK_OPEN_BASE_URL and KIVO_LARK_ACCOUNTS_BASE_URL
  // (test settings) replacing those of both brands when set.
  static LarkRegistrationBases FromEnvironment();
};

// The client of the accounts service; 15 s per request.
std::shared_ptr<LarkAppRegistration> NewLarkAppRegistrationClient(LarkRegistrationBases bases);

// "lark" when the trimmed text is "lark" in any letter case, otherwise "feishu".
std::string NormalizeRegistrationBrand(const std::string& brand);
// The scope, event and callback lists the begin form asks for.
const std::vector<std::string>& LarkRegistrationScopes();
const std::vector<std::string>& LarkRegistrationEvents();
const std::vector<std::string>& LarkRegistrationCallbacks();

}  // namespace kivo::httpapi
