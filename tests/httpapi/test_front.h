#pragma once
// A front on a loopback port with an in-memory settings service, as the
// application's settings service would hand it over.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpapi/config_service.h"
#include "httpapi/http_server.h"
#include "httpapi/security_config_service.h"
#include "httpapi/server.h"
#include "test_client.h"

namespace kivo::httpapi::testing {

class MemorySettings : public ConfigService, public SecurityConfigService {
 public:
  SettingsSecurity GetSettingsSecurity() override;
  Error UpdateSettingsSecurity(const SettingsSecurity& record) override;
  Result<bool> InitializeSettingsSecurity(const SettingsSecurity& record) override;
  bool OnboardingCompleted() override;
  RuntimeConfig GetRuntimeConfig() override;
  // Stores the record as given, or fails with the error of FailNextUpdate.
  Result<RuntimeConfig> UpdateRuntimeConfig(const RuntimeConfig& cfg) override;

  void Put(const SettingsSecurity& record);
  SettingsSecurity Stored();
  void SetOnboardingCompleted(bool done);
  // The next store fails with this error.
  void FailNextStore(Error err);
  // Runs inside InitializeSettingsSecurity before its check, as another
  // set-up that got there first would.
  void BeforeInitialize(std::function<void(MemorySettings&)> fn);
  void PutConfig(const RuntimeConfig& cfg);
  void FailNextUpdate(Error err);

 private:
  std::mutex mu_;
  SettingsSecurity record_;
  bool onboarding_completed_ = false;
  Error fail_next_;
  std::function<void(MemorySettings&)> before_initialize_;
  RuntimeConfig config_;
  Error fail_next_update_;
};

inline constexpr const char* kTestPassword = "correct horse 9";

// The hash of kTestPassword, derived once per test run.
const std::string& TestPasswordHash();
// "kivo_settings_session=<value>" valid for the record, expiring in an hour.
std::string SessionCookieFor(const SettingsSecurity& record);
// "name=value" of the Set-Cookie header of an answer, "" when none.
std::string CookiePair(const ClientResponse& res);

// The addresses this machine's non-loopback interfaces hold, as text, IPv4
// ones first; link-local IPv6 ones are left out, as reaching them needs a zone.
std::vector<std::string> OwnInterfaceAddresses();

struct FrontOptions {
  bool with_settings = true;
  bool with_password = true;
  // Peers count as loopback unless this is false (a remote caller).
  bool peers_are_local = true;
  // The address the front listens on and the client connects to.
  std::string host = "127.0.0.1";
  RuntimeControl runtime;

  FrontOptions& WithoutSettings() { with_settings = false; return *this; }
  FrontOptions& WithoutPassword() { with_password = false; return *this; }
  FrontOptions& Remote() { peers_are_local = false; return *this; }
  FrontOptions& On(std::string address) { host = std::move(address); return *this; }
};

class TestFront {
 public:
  explicit TestFront(FrontOptions options = {});
  ~TestFront();

  uint16_t Port() const { return http_->Port(); }
  MemorySettings& settings() { return *settings_; }
  Server& server() { return *server_; }
  // A valid cookie for the stored record.
  std::string Cookie();

  ClientResponse Get(const std::string& target, const std::string& cookie = "");
  ClientResponse Post(const std::string& target, const std::string& body,
                      const std::string& cookie = "");
  ClientResponse Send(ClientRequest req, const std::string& cookie = "");

 private:
  std::shared_ptr<MemorySettings> settings_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::string host_;
};

}  // namespace kivo::httpapi::testing
