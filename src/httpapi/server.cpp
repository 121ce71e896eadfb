/*
 * Builds the HTTP front and connects its parts. NewServer fills in the services and defaults,
 * makes the sign-in token and registers the routes, and it hands out the server only if every step
 * succeeded. GetHandler then supplies the entry point, which sends each request through
 * ServeAuthenticated. The setters replace optional services and take no lock, so they belong
 * before serving starts.
 */
#include "httpapi/server.h"

#include "httpapi/config_service.h"
#include "httpapi/peer.h"
#include "httpapi/random_token.h"

namespace kivo::httpapi {

Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<session::Manager> manager,
                                          std::string uploads_dir,
                                          std::shared_ptr<ConfigService> config) {
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  std::shared_ptr<Server> s(new Server());
  s->manager_ = std::move(manager);
  s->uploads_dir_ = std::move(uploads_dir);
  // The cast has to precede the move on the next line, which leaves config empty. It yields null
  // when config is null or does not implement the password interface.
  s->security_config_ = std::dynamic_pointer_cast<SecurityConfigService>(config);
  s->config_ = std::move(config);
  s->loopback_rule_ = IsLoopbackPeer;
  s->registration_ = NewLarkAppRegistrationClient(LarkRegistrationBases::FromEnvironment());
  auto token = RandomToken(32);
  if (!token) return Error::Wrap("headless token", token.error());
  s->headless_token_ = std::move(*token);
  if (Error err = s->RegisterRoutes()) return err;
  return s;
}

// Binds each path to its member function in mux_ and stops at the first pattern the router
// rejects.
Error Server::RegisterRoutes() {
  auto bind = [this](void (Server::*method)(const Request&, ResponseWriter&)) {
    // Captures a plain this on purpose: mux_ is a member, so a shared pointer stored in it would
    // make the server own itself and never be freed.
    return [this, method](const Request& r, ResponseWriter& w) { (this->*method)(r, w); };
  };
  // A braced list needs elements of one type, which holds because all these handlers have the same
  // signature. A handler with extra parameters, such as HandleUpload, cannot be listed here.
  for (auto [pattern, method] : {
           std::pair{"/", &Server::HandleStatic},
           std::pair{"/api/settings/security", &Server::HandleSettingsSecurity},
           std::pair{"/api/settings/security/", &Server::HandleSettingsSecurity},
           std::pair{"/api/runtime", &Server::HandleRuntime},
           std::pair{"/api/config", &Server::HandleConfig},
           std::pair{"/api/lark-app-registration", &Server::HandleLarkAppRegistration},
           std::pair{"/api/lark-app-registration/poll", &Server::HandleLarkAppRegistrationPoll},
           std::pair{"/api/lark-app-registration/qr", &Server::HandleLarkAppRegistrationQR},
           std::pair{"/api/environment-check", &Server::HandleEnvironmentCheck},
           std::pair{"/api/config/lark-test", &Server::HandleLarkConfigTest},
           std::pair{"/api/terminal-library-problem", &Server::HandleTerminalLibraryProblem},
           std::pair{"/api/bots", &Server::HandleBots},
           std::pair{"/api/bots/create", &Server::HandleBotCreate},
           std::pair{"/bots/", &Server::HandleBotRoute},
           std::pair{"/api/sessions", &Server::HandleSessions},
           std::pair{"/api/sessions/", &Server::HandleSessionByID},
           std::pair{"/api/quick-commands", &Server::HandleQuickCommands},
           std::pair{"/api/quick-commands/", &Server::HandleQuickCommandByID},
       }) {
    if (Error err = mux_.Handle(pattern, bind(method))) return err;
  }
  return Error();
}

httpapi::Handler Server::GetHandler() {
  // The handler keeps the front alive for as long as a listener holds it.
  std::shared_ptr<Server> self = shared_from_this();
  return [self](const Request& r, ResponseWriter& w) { self->ServeAuthenticated(r, w); };
}

void Server::SetBotService(std::shared_ptr<BotService> bots) { bots_ = std::move(bots); }

void Server::SetLarkConfigTester(std::shared_ptr<LarkConfigTester> tester) { lark_tester_ = std::move(tester); }

void Server::SetRuntimeControl(RuntimeControl control) { runtime_ = std::move(control); }

void Server::SetAppRegistration(std::shared_ptr<LarkAppRegistration> registration) {
  registration_ = std::move(registration);
}

void Server::SetEnvironmentChecker(std::shared_ptr<EnvironmentChecker> checker) {
  environment_checker_ = std::move(checker);
}

// An empty rule restores the default, so loopback_rule_ stays callable. IsLoopback calls it
// without a check, and calling an empty std::function throws.
void Server::SetLoopbackRule(std::function<bool(std::string_view peer)> rule) {
  loopback_rule_ = rule ? std::move(rule) : IsLoopbackPeer;
}

}  // namespace kivo::httpapi
