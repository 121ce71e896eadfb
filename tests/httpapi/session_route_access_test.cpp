// Every session, upload, quick-command and agent route behind the access gate:
// without a cookie, with a forged one and with a valid one.

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"

namespace kivo::httpapi::testing {
namespace {

// One request with the status it gets once the gate is out of the way.
struct Route {
  std::string method;
  std::string target;
  std::string body;
  int signed_in;  // the route's own answer to this request
  bool agent;     // an agent route: the gate lets it through without a cookie
};

// The requests are picked so that sending them three times over leaves the session as it was: the
// deletions name ids that do not exist, and the writes to the real session are refused with 400 or
// 404. The hook rows also show an order: without a token, the body "{" gets 400 and "{}" gets 401,
// so a bad body is reported before the missing token.
std::vector<Route> Routes(const std::string& id) {
  const std::string s = "/api/sessions/" + id;
  return {
      {"GET", "/api/sessions", "", 200, false},
      {"PUT", "/api/sessions", "", 405, false},
      {"DELETE", "/api/sessions/sess-999", "", 204, false},
      {"PATCH", s, "{}", 400, false},
      {"PATCH", "/api/sessions/sess-999", R"({"notify_on_waiting":true})", 404, false},
      {"GET", s + "/output", "", 200, false},
      {"GET", s + "/ws", "", 400, false},  // not an upgrade request
      {"POST", s + "/uploads", "", 400, false},
      {"GET", s + "/current-round", "", 404, false},
      {"POST", s + "/revive", "", 404, false},
      {"GET", s + "/nothing", "", 404, false},
      {"GET", "/api/quick-commands", "", 200, false},
      {"DELETE", "/api/quick-commands/qc-none", "", 204, false},
      {"POST", s + "/hook/turn-ended", "{", 400, true},
      {"POST", s + "/hook/turn-ended", R"({"type":"agent-turn-complete"})", 400, true},
      {"POST", s + "/hook/turn-ended", "{}", 401, true},  // no token
      {"GET", s + "/hook/turn-ended", "", 404, true},
  };
}

// Sends each row without a cookie, with a forged one and with the valid one. A console route must
// give the gate's 401 to the first two, even for a path such as /nothing that is a 404 after
// sign-in, so the gate answers before the path is judged. An agent route must give the same status
// all three times.
TEST(SessionRouteAccess, TheGateGuardsEveryConsoleRouteAndLetsAgentRoutesThrough) {
  // Both variables are dealt with before the front exists, so the server is built and run under
  // these values.
  session::testing::ScopedEnv kivo_debug("KIVO_E2E_DEBUG", std::nullopt);
  session::testing::ScopedEnv wendle_debug("WENDLE_E2E_DEBUG", std::nullopt);
  SessionFront front;
  const std::string id = front.CreateSession("guarded");
  ASSERT_FALSE(id.empty());
  // The cookie name is the one the server sets, so the refusal has to come from the value.
  const std::string forged = "kivo_settings_session=forged.value";

  for (const Route& r : Routes(id)) {
    for (const std::string& cookie : {std::string(), forged}) {
      ClientResponse res = front.CallWithCookie(cookie, r.method, r.target, r.body);
      const std::string what = r.method + " " + r.target + (cookie.empty() ? " (none)" : " (forged)");
      if (r.agent) {
        EXPECT_EQ(res.status, r.signed_in) << what << ": " << res.body;
      } else {
        // The body is compared as well, because a route can have a 401 of its own, as the hook
        // does for a missing token.
        EXPECT_EQ(res.status, 401) << what;
        EXPECT_EQ(res.body, "{\"error\":\"请先输入访问密码\"}\n") << what;
      }
    }
    ClientResponse res = front.Call(r.method, r.target, r.body);
    EXPECT_EQ(res.status, r.signed_in) << r.method << " " << r.target << ": " << res.body;
  }

  // Refused requests changed nothing: no session was made or removed.
  for (const std::string& cookie : {std::string(), forged}) {
    EXPECT_EQ(front.CallWithCookie(cookie, "POST", "/api/sessions", R"({"name":"sneaky"})").status, 401);
    EXPECT_EQ(front.CallWithCookie(cookie, "DELETE", "/api/sessions/" + id).status, 401);
    EXPECT_EQ(front.CallWithCookie(cookie, "POST", "/api/quick-commands",
                                   R"({"name":"n","text":"t"})").status, 401);
  }
  auto listed = JsonParse(front.Call("GET", "/api/sessions").body);
  ASSERT_TRUE(listed.ok());
  // Exactly one entry settles both refusals: a second would be "sneaky", and an empty list would
  // mean that the deletion had run.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_NE(front.manager().GetRuntime(id), nullptr);
  EXPECT_EQ(front.Call("GET", "/api/quick-commands").body, "[]\n");
}

}  // namespace
}  // namespace kivo::httpapi::testing
