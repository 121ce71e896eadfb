/*
 * Starts a real HTTP server over a session manager and sends requests to it, with settings in
 * memory that already hold a password and an agent. The constructor builds from the inside out:
 * environment, settings, server, listener, and last the port that requests use. Call adds the
 * valid cookie and hands over to CallWithCookie, and CreateSession is built on Call. Teardown runs
 * the other way, listener first and environment after it.
 */
#include "session_front.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/json.h"

namespace kivo::httpapi::testing {

SessionFront::SessionFront() {
  // Has to come first, since the uploads path and the manager handed to NewServer are both read
  // from env_.
  env_.Make();
  uploads_ = env_.root() + "/uploads";
  settings_ = std::make_shared<MemorySettings>();
  settings_->Put({TestPasswordHash(), false, 3});
  RuntimeConfig cfg;
  cfg.AgentKind = "claude";
  cfg.AgentCommand = "claude";
  settings_->PutConfig(cfg);
  auto server = NewServer(env_.manager, uploads_, settings_);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    // ADD_FAILURE only records the failure and a constructor has no result to return, so the
    // process ends here instead of going on to use a server that does not exist.
    std::abort();
  }
  server_ = *server;
  // Port 0 lets the system pick a free port, so the number has to be read back from Port().
  auto http = HttpServer::Listen("127.0.0.1", 0, server_->GetHandler());
  if (!http.ok()) {
    ADD_FAILURE() << http.error().message();
    std::abort();
  }
  http_ = std::move(*http);
  http_->Start();
  port_ = http_->Port();
}

SessionFront::~SessionFront() {
  // Viewers' connections are shut down with the listener, then the shells end.
  StopServing();
  env_.Reset();
}

void SessionFront::StopServing() {
  // http_ is null after the first call, so the destructor can call this again after a test has
  // already stopped serving.
  if (!http_) return;
  (void)http_->Shutdown(HttpServer::Clock::now() + kPatience);
  http_.reset();
}

ClientResponse SessionFront::Call(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  // The cookie is worked out from the stored settings on each call, so it follows a change made to
  // them during a test.
  return CallWithCookie(Cookie(), method, target, body, std::move(headers));
}

ClientResponse SessionFront::CallWithCookie(
    const std::string& cookie, const std::string& method, const std::string& target,
    const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  ClientRequest req;
  req.method = method;
  req.target = target;
  req.body = body;
  req.headers = std::move(headers);
  // An empty cookie means no Cookie header, not a header without a value.
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  return Fetch(port_, req);
}

std::string SessionFront::CreateSession(const std::string& name) {
  Json body = Json::object();
  body["name"] = name;
  ClientResponse res = Call("POST", "/api/sessions", JsonDump(body));
  EXPECT_EQ(res.status, 201) << res.body << res.error;
  auto j = JsonParse(res.body);
  // The status check above does not end the function, so a refused creation gets this far and
  // yields "".
  if (!j || !j->is_object() || !j->contains("id")) return std::string();
  return (*j)["id"].get<std::string>();
}

}  // namespace kivo::httpapi::testing
