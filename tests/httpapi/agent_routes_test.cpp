// The agent's turn-ended report: public at the gate, authorised by the
// session token alone, whichever header the agent's hook put it in.

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"

namespace kivo::httpapi::testing {
namespace {

// Two live sessions: reports go to `id_`, and `other_` supplies a valid token that belongs to
// someone else.
class AgentHook : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = front_.CreateSession("agent");
    other_ = front_.CreateSession("neighbour");
    ASSERT_FALSE(id_.empty() || other_.empty());
    // Read last, since the key exists in the store only once the session has been created.
    key_ = Key(id_);
  }

  // A failed lookup is recorded as a test failure and yields an empty token, so the caller goes on
  // without dereferencing an error.
  std::string Key(const std::string& id) {
    auto s = front_.env().store->GetSession(Context::Background(), id);
    EXPECT_TRUE(s.ok() && s->found);
    return s.ok() ? s->value.RecoveryKey : std::string();
  }

  // Without the settings cookie, as the hook mode sends it.
  ClientResponse Report(const std::string& id, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers) {
    return front_.CallWithCookie("", "POST", "/api/sessions/" + id + "/hook/turn-ended", body,
                                 std::move(headers));
  }

  SessionFront front_;
  std::string id_, other_, key_;
};

TEST_F(AgentHook, TheSessionTokenFromAnyOfItsHeaders) {
  // The report of type "stop" sent below is answered with 200 and accepted false: the token was
  // good, and the session stays "running".
  const std::string ok = "{\"accepted\":false,\"status\":\"running\"}\n";
  const std::string refused = "{\"error\":\"invalid agent hook token\"}\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;
  };
  // Headers are trimmed, and the first one that is not blank decides: a blank X-Kivo-Agent-Token
  // falls through to the older header, while a wrong one is refused even though the older header
  // holds the right key. The prefix row would pass if the comparison stopped at the shorter text.
  // The "Bearer" scheme is matched with its case.
  const std::vector<Case> cases = {
      {"no token", {}, refused},
      {"wrong token", {{"X-Kivo-Agent-Token", std::string(32, '0')}}, refused},
      {"another session's token", {{"X-Kivo-Agent-Token", Key(other_)}}, refused},
      {"a prefix of the token", {{"X-Kivo-Agent-Token", key_.substr(0, 31)}}, refused},
      {"kivo header", {{"X-Kivo-Agent-Token", " " + key_ + " "}}, ok},
      {"older header", {{"X-Wendle-Hook-Token", key_}}, ok},
      {"blank first header", {{"X-Kivo-Agent-Token", "  "}, {"X-Wendle-Hook-Token", key_}}, ok},
      {"the first non-blank header decides",
       {{"X-Kivo-Agent-Token", "wrong"}, {"X-Wendle-Hook-Token", key_}}, refused},
      {"bearer", {{"Authorization", "  Bearer   " + key_ + "  "}}, ok},
      {"bearer in lower case", {{"Authorization", "bearer " + key_}}, refused},
      {"another scheme", {{"Authorization", "Basic " + key_}}, refused},
  };
  for (const auto& c : cases) {
    ClientResponse res = Report(id_, R"({"type":"stop","session_id":"t1"})", c.headers);
    // The expected status follows from the expected answer, so a row needs to name just one of
    // them.
    EXPECT_EQ(res.status, c.answer == ok ? 200 : 401) << c.what;
    EXPECT_EQ(res.body, c.answer) << c.what;
  }
}

TEST_F(AgentHook, BodyErrorsAreAnsweredBeforeAnyReport) {
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Kivo-Agent-Token", key_}};
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // The size row wraps 1,048,576 characters in 29 more, just over 1 MiB. In the nesting rows the
  // outer object is a level itself: 1 + 64 lists make 65, and 1 + 999,999 make 1,000,000. The
  // deepest body is larger than 1 MiB too, yet the nesting error is the one answered, because
  // level 65 comes long before the size limit.
  const std::vector<Case> cases = {
      {"malformed", "{\"type\":", 400, "unexpected EOF"},
      {"a text of another type", R"({"turn-id":7})", 400,
       "json: cannot unmarshal number into field turn-id of type string"},
      {"background tasks not a list", R"({"background_tasks":"yes"})", 400,
       "json: cannot unmarshal string into field background_tasks of type array"},
      {"completion without ids", R"({"type":"agent-turn-complete","thread-id":"t"})", 400,
       "completion requires thread-id and turn-id"},
      {"completion with blank ids", R"({"type":"agent-turn-complete","thread-id":" ","turn-id":"u"})",
       400, "completion requires thread-id and turn-id"},
      {"over 1 MiB", R"({"last_assistant_message":")" + std::string(1u << 20, 'x') + "\"}", 400,
       "http: request body too large"},
      // Nesting past 64 levels is refused before anything is built from it.
      {"nested 65 levels", R"({"background_tasks":)" + std::string(64, '[') + std::string(64, ']') + "}", 400,
       "invalid JSON: nested deeper than 64 levels"},
      {"nested 1,000,000 levels", R"({"background_tasks":)" + std::string(999'999, '[') + std::string(999'999, ']') + "}",
       400, "invalid JSON: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    ClientResponse res = Report(id_, c.body, token);
    EXPECT_EQ(res.status, c.status) << c.what;
    // Parsed so that the error is compared as a value, free of JSON escaping. The ASSERT that
    // follows guards the dereference of `j`.
    auto j = JsonParse(res.body);
    ASSERT_TRUE(j.ok()) << c.what << ": " << res.body;
    EXPECT_EQ((*j)["error"], c.error) << c.what;
  }
  // Unlike the truncated JSON in the first row, a body of zero bytes is no parse error.
  ClientResponse empty = Report(id_, "", token);
  EXPECT_EQ(empty.status, 200) << "an empty body is a report with nothing in it";
  EXPECT_EQ(empty.body, "{\"accepted\":false,\"status\":\"running\"}\n");
}

TEST_F(AgentHook, OnlyALiveSessionAnswers) {
  // Written straight into the store and never started through the front, so the record and its key
  // exist but no live session does.
  session::Session stored = session::NewSessionRecord();
  stored.ID = "sess-90";
  stored.Name = "stored only";
  stored.CreatedAt = stored.UpdatedAt = Now();
  stored.RecoveryKey = "fedcba9876543210fedcba9876543210";
  // CreateSession returns an Error, which is false on success.
  ASSERT_FALSE(front_.env().store->CreateSession(Context::Background(), stored));
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string hook = "/hook/turn-ended";
  // Five ways to miss the route: a session that is only stored, an unknown one, the wrong method,
  // another hook name, and a path cut short. The first sends the stored record's own key, so its
  // token is not what fails.
  const std::vector<Case> cases = {
      {"POST", "/api/sessions/sess-90" + hook, {{"X-Kivo-Agent-Token", stored.RecoveryKey}}},
      {"POST", "/api/sessions/sess-404" + hook, {{"X-Kivo-Agent-Token", key_}}},
      {"GET", "/api/sessions/" + id_ + hook, {{"X-Kivo-Agent-Token", key_}}},
      {"POST", "/api/sessions/" + id_ + "/hook/turn-started", {{"X-Kivo-Agent-Token", key_}}},
      {"POST", "/api/sessions/" + id_ + "/hook", {{"X-Kivo-Agent-Token", key_}}},
  };
  for (const auto& c : cases) {
    // Sent with the console's cookie, unlike Report, so that paths the gate keeps closed reach the
    // router and give its 404 and not a 401.
    ClientResponse res = front_.Call(c.method, c.target, "{}", c.headers);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.target;
    // The same plain text in each case, so the reply does not reveal that sess-90 is in the store.
    EXPECT_EQ(res.body, "404 page not found\n") << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace kivo::httpapi::testing
