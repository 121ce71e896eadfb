#pragma once
// The HTTP front of one bot runtime: the access gate in front of a router with
// a fixed route table, the settings password routes, the service-control route
// and the web UI compiled into the executable. Every field is set before the
// listener starts serving and only read afterwards, so the front takes no lock.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/repeat_limited_log.h"
#include "httpapi/app_registration.h"
#include "httpapi/bot_service.h"
#include "httpapi/environment_check.h"
#include "httpapi/headless_launch_tokens.h"
#include "httpapi/http.h"
#include "httpapi/lark_config_test.h"
#include "httpapi/mux.h"
#include "httpapi/peer.h"
#include "httpapi/security_config_service.h"

namespace kivo::session {
class Manager;
}

namespace kivo::httpapi {

class ConfigService;
class Server;

// A new front for manager and its uploads directory. When config also
// implements SecurityConfigService it becomes the front's password store;
// without one, every protected path answers 401.
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<session::Manager> manager,
                                          std::string uploads_dir,
                                          std::shared_ptr<ConfigService> config = nullptr);

// What the service-control route reports and does; set on the main front only.
struct RuntimeControl {
  std::string instance_id;
  std::string token;  // X-Kivo-Control-Token; empty leaves the route absent
  std::string version;
  int pid = 0;
  std::function<void()> stop;  // only signals the service's main loop
  std::function<std::vector<BotConnectionStatus>()> bot_statuses;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The front's top-level handler: the access gate, then the router.
  httpapi::Handler GetHandler();
  // The headless sign-in token, made anew at every start.
  const std::string& HeadlessToken() const { return headless_token_; }
  // The one-time sign-in tokens of the renderers this service launches.
  const std::shared_ptr<HeadlessLaunchTokens>& LaunchTokens() const { return launch_tokens_; }
  void SetBotService(std::shared_ptr<BotService> bots);
  // The Feishu/Lark configuration test of /api/config/lark-test; without one
  // the route answers the plain not-found reply.
  void SetLarkConfigTester(std::shared_ptr<LarkConfigTester> tester);
  void SetRuntimeControl(RuntimeControl control);
  // The accounts-service client behind the QR registration routes; NewServer
  // installs one for the platform's addresses.
  void SetAppRegistration(std::shared_ptr<LarkAppRegistration> registration);
  // What the environment check runs; without one the route answers 503.
  void SetEnvironmentChecker(std::shared_ptr<EnvironmentChecker> checker);
  // Decides which peers count as this machine (set-up, headless sign-in and the
  // control route); IsLoopbackPeer unless replaced, as tests do to act remote.
  void SetLoopbackRule(std::function<bool(std::string_view peer)> rule);

 private:
  friend Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<session::Manager> manager,
                                                   std::string uploads_dir,
                                                   std::shared_ptr<ConfigService> config);
  Server() = default;
  Error RegisterRoutes();

  // The access gate.
  void ServeAuthenticated(const Request& r, ResponseWriter& w);
  // The record with a version of 0 or less read as 1; empty without a service.
  SettingsSecurity GetSettingsSecurity();
  bool SettingsAuthenticated(const Request& r, const SettingsSecurity& sec);
  // A handler's own check: false after answering 401 {"error": "需要设置密码验证"}.
  bool RequireSettingsAuth(const Request& r, ResponseWriter& w);
  Error IssueSettingsSession(ResponseWriter& w, const Request& r, const SettingsSecurity& sec);
  bool IsLoopback(std::string_view peer) const { return loopback_rule_(peer); }
  // Who may choose the first password: a peer on loopback or on an address of
  // one of this machine's own interfaces, that names this machine as the host.
  bool MayChooseFirstPassword(const Request& r) const;
  // Answers 403 and logs the refusal when r may come from a page of another
  // origin; false when r may go on to the access gate.
  bool RefuseForeignRequest(const Request& r, ResponseWriter& w);

  void HandleSettingsSecurity(const Request& r, ResponseWriter& w);
  void HandleSettingsStatus(const Request& r, ResponseWriter& w);
  void HandleSettingsSetup(const Request& r, ResponseWriter& w);
  void HandleSettingsLogin(const Request& r, ResponseWriter& w);
  void HandleSettingsLogout(const Request& r, ResponseWriter& w);
  void HandleSettingsPassword(const Request& r, ResponseWriter& w);

  void HandleStatic(const Request& r, ResponseWriter& w);
  void HandleRuntime(const Request& r, ResponseWriter& w);
  void HandleConfig(const Request& r, ResponseWriter& w);
  void HandleLarkAppRegistration(const Request& r, ResponseWriter& w);
  void HandleLarkAppRegistrationPoll(const Request& r, ResponseWriter& w);
  void HandleLarkAppRegistrationQR(const Request& r, ResponseWriter& w);
  void HandleEnvironmentCheck(const Request& r, ResponseWriter& w);
  void HandleLarkConfigTest(const Request& r, ResponseWriter& w);
  void HandleTerminalLibraryProblem(const Request& r, ResponseWriter& w);

  // The bots list, the creation stream and the further bots' fronts.
  void HandleBots(const Request& r, ResponseWriter& w);
  void HandleBotCreate(const Request& r, ResponseWriter& w);
  void HandleBotRoute(const Request& r, ResponseWriter& w);

  // Sessions, uploads, quick commands and the agent routes.
  void HandleSessions(const Request& r, ResponseWriter& w);
  void HandleSessionByID(const Request& r, ResponseWriter& w);
  void HandleNotifySwitch(const Request& r, ResponseWriter& w, const std::string& id);
  void HandleSessionOutput(const Request& r, ResponseWriter& w, const std::string& id);
  void HandleCurrentRound(const Request& r, ResponseWriter& w, const std::string& id);
  void HandleUpload(const Request& r, ResponseWriter& w, const std::string& id);
  void HandleAgentHook(const Request& r, ResponseWriter& w, const std::string& id,
                       const std::vector<std::string>& rest);
  void HandleQuickCommands(const Request& r, ResponseWriter& w);
  void HandleQuickCommandByID(const Request& r, ResponseWriter& w);

  std::shared_ptr<BotService> bots_;
  std::shared_ptr<LarkAppRegistration> registration_;
  std::shared_ptr<EnvironmentChecker> environment_checker_;
  std::shared_ptr<LarkConfigTester> lark_tester_;
  std::shared_ptr<session::Manager> manager_;
  std::string uploads_dir_;
  std::shared_ptr<ConfigService> config_;
  std::shared_ptr<SecurityConfigService> security_config_;
  ServeMux mux_;
  RuntimeControl runtime_;
  std::string headless_token_;
  std::shared_ptr<HeadlessLaunchTokens> launch_tokens_ = std::make_shared<HeadlessLaunchTokens>();
  std::function<bool(std::string_view)> loopback_rule_;
  // Pages that cannot load the terminal emulator are logged once: every page
  // load and every renderer restart reports again.
  std::atomic<bool> library_problem_logged_{false};
  // Refused requests of other origins, logged once a minute per reason.
  std::shared_ptr<log::RepeatLimitedLog> refusal_log_ = std::make_shared<log::RepeatLimitedLog>();
};

}  // namespace kivo::httpapi
