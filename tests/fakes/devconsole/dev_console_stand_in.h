#pragma once
// A stand-in Feishu developer console on loopback: the app page, which
// defines the console's globals (CSRF token and user) once "logged in" and
// otherwise sends the browser to a login page on another host name, and the
// console's /developers/v1/* JSON calls, answered from a small model of the
// owner's apps and recorded with their headers and bodies.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/lark/fake_lark_platform.h"

namespace kivo::fakes {

class DevConsoleStandIn {
 public:
  DevConsoleStandIn();

  // "http://127.0.0.1:<port>", the console's base and only accepted origin.
  std::string BaseURL() const { return server_.BaseURL(); }
  // The login page: the same server under the host name "localhost".
  std::string LoginURL() const;
  // The device-confirmation page: the same server under kSecurityHost, a
  // name the browser must be told to resolve to loopback.
  std::string SecurityURL() const;
  static constexpr const char* kSecurityHost = "security.kivo.test";
  FakeLarkPlatform& Server() { return server_; }

  // Everything below may change while a test runs.
  void SetLoggedIn(bool loggedIn);
  // After the login, the owner must confirm this device before the console opens.
  void SetDeviceCheck(bool needed);
  void ConfirmDevice();
  // The owner's apps, listed in pages of at most 100; totalCount is reported
  // unless withholdTotal.
  void SetApps(std::vector<nlohmann::json> rows, bool withholdTotal = false);
  // Apps with a released version (status 2); the others have status 1.
  void SetReleased(std::vector<std::string> appIDs);
  // Status of the new version on successive version-list reads (the last one repeats).
  void SetPublishStatuses(std::vector<int> statuses);
  void SetScopeCatalogue(nlohmann::json catalogue);
  void SetPrivileges(nlohmann::json privileges);
  // The id the template upsert answers with.
  void SetCreatedAppID(std::string id);

  // Recorded calls under /developers/v1/, in order.
  std::vector<RecordedRequest> ConsoleCalls() const;
  // Paths of those calls.
  std::vector<std::string> ConsoleCallPaths() const;

  // The default catalogue: every scope the script needs under an app key, and
  // the same names under a user key with other ids.
  static nlohmann::json DefaultScopeCatalogue();
  // One required staff range to narrow, one already narrowed, one optional.
  static nlohmann::json DefaultPrivileges();

 private:
  FakeReply page() const;
  FakeReply data(nlohmann::json value) const;

  FakeLarkPlatform server_;
  mutable std::mutex mu_;
  bool loggedIn_ = true;
  bool deviceCheck_ = false, deviceConfirmed_ = false;
  std::vector<nlohmann::json> apps_;
  bool withholdTotal_ = false;
  std::vector<std::string> released_;
  std::vector<int> publishStatuses_ = {2};
  size_t publishReads_ = 0;
  nlohmann::json scopes_;
  nlohmann::json privileges_;
  std::string createdID_ = "cli_newapp01";
  nlohmann::json appEvents_ = nlohmann::json::array();
  nlohmann::json callbacks_ = nlohmann::json::array();
  int eventMode_ = 0, callbackMode_ = 0;
};

}  // namespace kivo::fakes
