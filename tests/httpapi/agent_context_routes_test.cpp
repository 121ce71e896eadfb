// The agent's chat-context routes: public at the gate, authorised by the
// session token, each refusal with its own status so the agent can tell a bad
// token from an unbound session from a missing chat service.

#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "session/lark_agent_context.h"
#include "session_front.h"

namespace kivo::httpapi::testing {
namespace {

// Stands in for the chat service. It answers with one fixed message or with `fail`, and keeps the
// arguments of the latest message request so that a test can see what the route made of the query.
class FakeProvider final : public session::LarkConversationProvider {
 public:
  Result<std::vector<session::LarkChatMessage>> LarkChatMessages(const Context&, const std::string& chat,
                                                                 int limit, const std::string& thread) override {
    // The lock lets a request on another thread write `last` while the test reads it through
    // Last().
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the failure check, so a failing call shows up too. An empty thread leaves a
    // trailing bar, as in "oc_team|50|".
    last = chat + "|" + std::to_string(limit) + "|" + thread;
    if (fail) return fail;
    session::LarkChatMessage m;
    m.MessageID = "om_1";
    m.MessageType = "text";
    m.Text = "hi";
    return std::vector<session::LarkChatMessage>{m};
  }
  // Does not look at `fail`, so an error set there can reach the reply through the message request
  // alone.
  Result<session::LarkChatMetadata> LarkChatMetadata(const Context&, const std::string& chat) override {
    return session::LarkChatMetadata{chat, "Team", "group"};
  }
  std::string Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return last;
  }

  // Empty means success. A test sets it between requests, while no call is running.
  Error fail;

 private:
  std::mutex mu_;
  std::string last;
};

// Two sessions: `bound_` is tied to the chat oc_team and `loose_` to none. The second serves both
// as the unbound case and as the source of a valid token that belongs to the wrong session.
class AgentContextRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bound_ = front_.CreateSession("bound");
    loose_ = front_.CreateSession("loose");
    // A fatal failure in SetUp keeps the test body from running with empty ids.
    ASSERT_FALSE(bound_.empty() || loose_.empty());
    ASSERT_FALSE(front_.manager().BindLarkChat(Context::Background(), bound_, "oc_team").err);
    // These values come back in the `self` object of the context reply.
    front_.manager().SetLarkAgentIdentity("default", "Helper", "cli_abc", "");
  }

  // Reads the session's RecoveryKey from the store, which is the token the routes accept. The
  // check is an EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value.
  std::string Key(const std::string& id) {
    auto s = front_.env().store->GetSession(Context::Background(), id);
    EXPECT_TRUE(s.ok() && s->found);
    return s.ok() ? s->value.RecoveryKey : std::string();
  }

  // Without the settings cookie, as an agent sends it.
  ClientResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                     const std::string& method = "GET") {
    return front_.CallWithCookie("", method, target, "", std::move(headers));
  }

  SessionFront front_;
  std::string bound_, loose_;
};

TEST_F(AgentContextRoutes, EachOutcomeHasItsStatus) {
  const std::string key = Key(bound_);
  const std::string ctxPath = "/api/sessions/" + bound_ + "/lark/context";
  const std::string msgPath = "/api/sessions/" + bound_ + "/lark/messages";
  const std::string notFound = "404 page not found\n";
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;      // exact when not empty
    bool cookie = false;   // paths the gate does not open need the console's cookie
  };
  // The rows also pin the order of the checks. An unknown session gives 404 even without a token,
  // so the session is looked up first. A bad limit or scope gives 400 although no provider is set,
  // so the query is checked before the missing service can give 503.
  const std::vector<Case> cases = {
      {"no token", "GET", ctxPath, {}, 401, "{\"error\":\"invalid agent context token\"}\n"},
      {"wrong token", "GET", msgPath, {{"X-Kivo-Agent-Token", std::string(32, '0')}}, 401,
       "{\"error\":\"invalid agent context token\"}\n"},
      {"another session's token", "GET", ctxPath, {{"X-Kivo-Agent-Token", Key(loose_)}}, 401, ""},
      {"unbound session", "GET", "/api/sessions/" + loose_ + "/lark/context",
       {{"X-Kivo-Agent-Token", Key(loose_)}}, 409, "{\"error\":\"session is not bound to a Feishu chat\"}\n"},
      {"no chat service", "GET", msgPath, {{"X-Kivo-Agent-Token", key}}, 503,
       "{\"error\":\"Feishu context service is unavailable\"}\n"},
      {"context without a service", "GET", ctxPath, {{"X-Wendle-Hook-Token", key}}, 200, ""},
      // The plain not-found reply, as the turn-ended route gives it.
      {"unknown session", "GET", "/api/sessions/sess-999/lark/context", {{"X-Kivo-Agent-Token", key}}, 404,
       notFound},
      {"unknown session's messages", "GET", "/api/sessions/sess-999/lark/messages", {{"X-Kivo-Agent-Token", key}},
       404, notFound},
      {"unknown session without a token", "GET", "/api/sessions/sess-999/lark/messages", {}, 404, notFound},
      {"other method", "POST", ctxPath, {{"X-Kivo-Agent-Token", key}}, 404, notFound},
      {"other segment", "GET", "/api/sessions/" + bound_ + "/lark/other", {{"X-Kivo-Agent-Token", key}}, 404,
       notFound, true},
      {"extra segment", "GET", ctxPath + "/more", {{"X-Kivo-Agent-Token", key}}, 404, notFound, true},
      {"bad limit", "GET", msgPath + "?limit=0", {{"X-Kivo-Agent-Token", key}}, 400,
       "{\"error\":\"limit must be a positive integer\"}\n"},
      {"limit not a number", "GET", msgPath + "?limit=5x", {{"X-Kivo-Agent-Token", key}}, 400, ""},
      {"bad scope", "GET", msgPath + "?scope=all", {{"X-Kivo-Agent-Token", key}}, 400,
       "{\"error\":\"scope must be group or omitted\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows with `cookie` set name paths the gate keeps closed. Sent without the console's cookie
    // they would stop at its 401 and never reach the router's 404.
    ClientResponse res = c.cookie ? front_.Call(c.method, c.target, "", c.headers)
                                  : Get(c.target, c.headers, c.method);
    EXPECT_EQ(res.status, c.status) << res.body << res.error;
    // An empty `body` in a row means that only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(AgentContextRoutes, ServesContextAndPageWithProviderAnswers) {
  auto provider = std::make_shared<FakeProvider>();
  // Set after the sessions exist; from here on message requests reach the fake where the other
  // test gets 503.
  front_.manager().SetLarkConversationProvider(provider);
  const std::string key = Key(bound_);

  ClientResponse ctx = Get("/api/sessions/" + bound_ + "/lark/context", {{"Authorization", "Bearer " + key}});
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  auto cj = JsonParse(ctx.body);
  ASSERT_TRUE(cj.ok());
  // Compared as dumped text, so the order of the members is checked along with their values.
  EXPECT_EQ(JsonDump((*cj)["self"]), "{\"bot_id\":\"default\",\"bot_name\":\"Helper\",\"app_id\":\"cli_abc\"}");
  EXPECT_EQ((*cj)["session_id"], bound_);
  EXPECT_EQ((*cj)["session_name"], "bound");
  EXPECT_EQ((*cj)["chat_name"], "Team");
  EXPECT_EQ((*cj)["chat_type"], "group");
  // A chat without a thread leaves the member out; it is not sent as an empty string.
  EXPECT_FALSE(cj->contains("thread_id"));

  ClientResponse page = Get("/api/sessions/" + bound_ + "/lark/messages?limit=%20500%20&scope=group",
                            {{"X-Kivo-Agent-Token", key}});
  ASSERT_EQ(page.status, 200) << page.body;
  // The query's limit decodes to " 500 ": the blanks are trimmed and 500 is capped at 100. With
  // scope=group the thread part stays empty.
  EXPECT_EQ(provider->Last(), "oc_team|100|");
  auto pj = JsonParse(page.body);
  ASSERT_TRUE(pj.ok());
  EXPECT_EQ((*pj)["count"], 1);
  EXPECT_EQ((*pj)["messages"][0]["message_id"], "om_1");
  EXPECT_EQ((*pj)["context"]["chat_id"], "oc_team");

  ClientResponse defaults = Get("/api/sessions/" + bound_ + "/lark/messages", {{"X-Kivo-Agent-Token", key}});
  EXPECT_EQ(defaults.status, 200);
  // Without a limit in the query the provider is asked for 50.
  EXPECT_EQ(provider->Last(), "oc_team|50|");

  // A provider that fails gives 502 with its own message, which sets it apart from the 503 for no
  // provider at all.
  provider->fail = Error::New("history API down");
  ClientResponse failed = Get("/api/sessions/" + bound_ + "/lark/messages", {{"X-Kivo-Agent-Token", key}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"error\":\"history API down\"}\n");
}

}  // namespace
}  // namespace kivo::httpapi::testing
