#pragma once
// A front on a loopback port over a real Manager: quiet bash shells on real
// pseudo-terminals, the real SQLite store and an uploads folder, all inside a
// temporary folder of the test's own.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/manager_test_support.h"
#include "test_client.h"
#include "test_front.h"

namespace kivo::httpapi::testing {

using session::testing::kPatience;

class SessionFront {
 public:
  // The settings name an agent (creation needs one); the Manager itself runs
  // plain shells, so sessions stay shells whatever the settings say.
  SessionFront();
  ~SessionFront();

  uint16_t Port() const { return port_; }
  std::string Cookie() { return SessionCookieFor(settings_->Stored()); }
  MemorySettings& settings() { return *settings_; }
  session::Manager& manager() { return *env_.manager; }
  session::testing::ManagerEnv& env() { return env_; }
  const std::string& uploads() const { return uploads_; }

  // A request with the valid cookie unless another one is given ("" for none).
  ClientResponse Call(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {});
  ClientResponse CallWithCookie(const std::string& cookie, const std::string& method,
                                const std::string& target, const std::string& body = "",
                                std::vector<std::pair<std::string, std::string>> headers = {});

  // Shuts the HTTP server down and waits for all of it, as the service's
  // own shutdown does; the sessions stay.
  void StopServing();

  // POST /api/sessions; the new session's id, "" (and a test failure) otherwise.
  std::string CreateSession(const std::string& name);

 private:
  session::testing::ManagerEnv env_;
  std::string uploads_;
  std::shared_ptr<MemorySettings> settings_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
};

}  // namespace kivo::httpapi::testing
