// The chat context an agent reads about its own session: only with its own
// session's token, only for a session bound to a chat, and the history read
// from the provider with the limit bounded and the scope chosen.

#include <gtest/gtest.h>

#include "manager_test_support.h"
#include "session/lark_agent_context.h"

namespace kivo::session {
namespace {

using testing::ManagerEnv;

// The recovery key doubles as the token an agent presents. Stored gives it to each record it
// makes, so a test that needs a foreign token must overwrite RecoveryKey.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Builds a record ready for the store. An empty chat leaves the session unbound, and only a
// non-empty thread also sets a topic root, so chat sessions and topic sessions differ in both
// fields.
Session Stored(const std::string& id, const std::string& chat, const std::string& thread = "") {
  Session s = NewSessionRecord();
  s.ID = id;
  s.Name = "name of " + id;
  s.CreatedAt = s.UpdatedAt = Now();
  s.RecoveryKey = kKey;
  s.LastCWD = "/tmp";
  s.LarkChatID = chat;
  s.LarkThreadID = thread;
  if (!thread.empty()) s.LarkTopicRootID = "om_root";
  return s;
}

// Records what it is asked and answers what the test set.
class FakeProvider final : public LarkConversationProvider {
 public:
  struct Call {
    std::string chat;
    int limit;
    std::string thread;
  };
  Result<std::vector<LarkChatMessage>> LarkChatMessages(const Context&, const std::string& chat, int limit,
                                                        const std::string& thread) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the failure check, so a request that ends in an error is counted too.
    calls_.push_back({chat, limit, thread});
    if (fail) return fail;
    return messages;
  }
  // The return type is written in full because the method's own name hides the type inside this
  // class.
  Result<::kivo::session::LarkChatMetadata> LarkChatMetadata(const Context&, const std::string& chat) override {
    if (metaFail) return metaFail;
    // Works on a copy, so the ChatID of the request never sticks to the answer the test prepared.
    auto m = meta;
    m.ChatID = chat;
    return m;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

  // History and metadata fail separately, which lets a test break the name lookup alone. These
  // public fields are set without the lock, so change them only between requests.
  Error fail, metaFail;
  ::kivo::session::LarkChatMetadata meta;
  std::vector<LarkChatMessage> messages;

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Puts four records into the store: sess-1 in a chat, sess-2 bound to none, sess-3 in a topic
// thread, and sess-4 in the same chat as sess-1 but under another key.
class AgentContext : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Make();
    for (const Session& s : {Stored("sess-1", "oc_chat"), Stored("sess-2", "", ""),
                             Stored("sess-3", "oc_topic", "omt_thread")}) {
      ASSERT_FALSE(env_.store->CreateSession(Context::Background(), s));
    }
    Session other = Stored("sess-4", "oc_chat");
    other.RecoveryKey = "fedcba9876543210fedcba9876543210";
    ASSERT_FALSE(env_.store->CreateSession(Context::Background(), other));
    // The arguments come out in the context's "self" object as bot_id, bot_name, app_id and
    // app_name, in that order.
    env_.manager->SetLarkAgentIdentity("default", "Helper", "cli_abc", "Helper App");
  }
  Manager& m() { return *env_.manager; }

  ManagerEnv env_;
};

TEST_F(AgentContext, OnlyTheSessionsOwnTokenOpensItsContext) {
  struct Case {
    const char* what;
    std::string id, token;
    bool found;
    const Error* err;  // null: success
  };
  const std::string key = kKey;
  // The key has 32 characters, so the near misses are 31 and 33 long. The foreign token is the one
  // sess-4 holds, which shows that sharing a chat opens nothing. Blanks around the id or token are
  // trimmed, but a token of blanks alone is refused.
  const std::vector<Case> cases = {
      {"own token", "sess-1", key, true, nullptr},
      {"padded id and token", "  sess-1\t", "  " + key + "\n", true, nullptr},
      {"empty token", "sess-1", "", true, &ErrInvalidAgentContextToken()},
      {"blank token", "sess-1", "   ", true, &ErrInvalidAgentContextToken()},
      {"a prefix of the token", "sess-1", key.substr(0, 31), true, &ErrInvalidAgentContextToken()},
      {"the token and more", "sess-1", key + "0", true, &ErrInvalidAgentContextToken()},
      {"another session's token", "sess-1", "fedcba9876543210fedcba9876543210", true,
       &ErrInvalidAgentContextToken()},
      {"unknown session", "sess-99", key, false, nullptr},
      {"not bound to a chat", "sess-2", key, true, &ErrSessionNotBoundToLarkChat()},
      {"token checked before the binding", "sess-2", "wrong", true, &ErrInvalidAgentContextToken()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = m().AgentLarkContext(Context::Background(), c.id, c.token);
    // A refusal carries no value, so !got must be tested before got->found is read, and it counts
    // as found. An unknown session is no error: it is a good result with found false.
    EXPECT_EQ(!got || got->found, c.found);
    if (!c.found) continue;
    if (c.err) {
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().message();
      EXPECT_FALSE(got.ok()) << "no context comes with a refusal";
    } else {
      EXPECT_FALSE(got.error()) << got.error().message();
      // Both successful cases ask for sess-1; a success case for another session would need its
      // own expected id.
      EXPECT_EQ(got->value.SessionID, "sess-1");
    }
  }
}

TEST_F(AgentContext, ContextCarriesIdentitySessionAndChatWithProviderNames) {
  // Without a provider the session's name stands in for the chat's.
  auto plain = m().AgentLarkContext(Context::Background(), "sess-3", kKey);
  ASSERT_FALSE(plain.error()) << plain.error().message();
  // The two times stay at the zero time although the record was stored with the current one, so
  // they are not taken from the record. chat_type is left out because nothing has supplied it.
  EXPECT_EQ(JsonDump(LarkAgentContextToJson(plain->value)),
            "{\"self\":{\"bot_id\":\"default\",\"bot_name\":\"Helper\",\"app_id\":\"cli_abc\","
            "\"app_name\":\"Helper App\"},\"session_id\":\"sess-3\",\"session_name\":\"name of sess-3\","
            "\"chat_id\":\"oc_topic\",\"chat_name\":\"name of sess-3\",\"topic_root_id\":\"om_root\","
            "\"thread_id\":\"omt_thread\",\"latest_message_time\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"}");

  auto provider = std::make_shared<FakeProvider>();
  m().SetLarkConversationProvider(provider);
  provider->meta.ChatName = "Team <dev>";
  provider->meta.ChatType = "topic";
  auto named = m().AgentLarkContext(Context::Background(), "sess-3", kKey);
  ASSERT_FALSE(named.error());
  EXPECT_EQ(named->value.ChatName, "Team <dev>");
  EXPECT_EQ(named->value.ChatType, "topic");
  EXPECT_EQ(named->value.Self.AppID, "cli_abc");

  // Blank answers and a failing lookup keep the fallback, never fail the request.
  provider->meta.ChatName = "  ";
  // An empty type stays empty, since only the chat's name has something to fall back on.
  provider->meta.ChatType = "";
  auto blank = m().AgentLarkContext(Context::Background(), "sess-3", kKey);
  EXPECT_EQ(blank->value.ChatName, "name of sess-3");
  EXPECT_EQ(blank->value.ChatType, "");
  provider->metaFail = Error::New("platform down");
  auto failing = m().AgentLarkContext(Context::Background(), "sess-3", kKey);
  EXPECT_FALSE(failing.error());
  EXPECT_EQ(failing->value.ChatName, "name of sess-3");

  // Only a session without a name of its own shows the chat id.
  Session unnamed = Stored("sess-5", "oc_unnamed");
  // The provider is still set and its lookup still fails, so the name passes over the provider and
  // the empty session name and ends at the chat id.
  unnamed.Name = "";
  ASSERT_FALSE(env_.store->CreateSession(Context::Background(), unnamed));
  auto byID = m().AgentLarkContext(Context::Background(), "sess-5", kKey);
  ASSERT_FALSE(byID.error()) << byID.error().message();
  EXPECT_EQ(byID->value.ChatName, "oc_unnamed");
}

TEST_F(AgentContext, MessagesBoundTheLimitAndReadTheThreadUnlessGroup) {
  // No provider is set yet, and unlike the context, which does without one, the history is refused
  // with an error.
  auto none = m().AgentLarkMessages(Context::Background(), "sess-3", kKey, 10, "");
  EXPECT_TRUE(!none || none->found);
  EXPECT_TRUE(none.error().Is(ErrLarkContextServiceUnavailable())) << none.error().message();

  auto provider = std::make_shared<FakeProvider>();
  m().SetLarkConversationProvider(provider);
  LarkChatMessage msg;
  msg.MessageID = "om_1";
  msg.Text = "hello";
  // The fake returns both messages whatever the limit is, so the expected count below is 2 even
  // for the case that asks for 1.
  provider->messages = {msg, msg};

  struct Case {
    const char* what;
    std::string id;
    int limit;
    std::string scope;
    int wantLimit;
    std::string wantThread;
  };
  // Zero and negative limits become 50, and anything above 100 becomes 100. Scope is trimmed but
  // compared by case: " group " drops the thread, while "Group" still reads omt_thread.
  const std::vector<Case> cases = {
      {"thread of a topic session", "sess-3", 7, "", 7, "omt_thread"},
      {"zero becomes the default", "sess-3", 0, "", 50, "omt_thread"},
      {"negative becomes the default", "sess-3", -4, "", 50, "omt_thread"},
      {"capped", "sess-3", 500, "", 100, "omt_thread"},
      {"the cap itself", "sess-3", 100, "", 100, "omt_thread"},
      {"group reads the whole chat", "sess-3", 1, " group ", 1, ""},
      {"another scope stays in the thread", "sess-3", 5, "Group", 5, "omt_thread"},
      {"a chat session has no thread", "sess-1", 3, "", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One provider serves the whole table and its calls pile up, so each case measures its own
    // growth.
    const size_t before = provider->Calls().size();
    auto got = m().AgentLarkMessages(Context::Background(), c.id, kKey, c.limit, c.scope);
    ASSERT_FALSE(got.error()) << got.error().message();
    // Must stop the test on failure, because back() on an empty list is undefined.
    ASSERT_EQ(provider->Calls().size(), before + 1);
    const auto call = provider->Calls().back();
    EXPECT_EQ(call.chat, c.id == "sess-3" ? "oc_topic" : "oc_chat");
    EXPECT_EQ(call.limit, c.wantLimit);
    EXPECT_EQ(call.thread, c.wantThread);
    EXPECT_EQ(got->value.Count, 2);
    EXPECT_EQ(got->value.Context.SessionID, c.id);
  }

  // Refusals come before the provider is asked.
  const size_t before = provider->Calls().size();
  EXPECT_TRUE(m().AgentLarkMessages(Context::Background(), "sess-3", "", 5, "").error().Is(
      ErrInvalidAgentContextToken()));
  EXPECT_TRUE(m().AgentLarkMessages(Context::Background(), "sess-2", kKey, 5, "").error().Is(
      ErrSessionNotBoundToLarkChat()));
  // Reading found through the arrow is valid here because an unknown session yields a value, not
  // an error.
  EXPECT_FALSE(m().AgentLarkMessages(Context::Background(), "sess-99", kKey, 5, "")->found);
  EXPECT_EQ(provider->Calls().size(), before);

  const Error down = Error::New("history API down");
  // The wrapped error has to come through unchanged: Is still finds the inner error, and the
  // message is just the two texts joined, with nothing added by the manager.
  provider->fail = Error::Wrap("read history", down);
  auto failed = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 5, "");
  EXPECT_TRUE(!failed || failed->found);
  EXPECT_TRUE(failed.error().Is(down));
  EXPECT_EQ(failed.error().message(), "read history: history API down");
}

// Covers a session created through the manager and having a runtime, unlike the fixture's records,
// which go straight into the store.
TEST_F(AgentContext, ALiveSessionIsReadWithItsOwnKey) {
  SessionOutcome created = m().CreateSession(Context::Background(), "live");
  ASSERT_FALSE(created.err) << created.err.message();
  ASSERT_TRUE(m().GetRuntime(created.session.ID));
  ASSERT_FALSE(m().BindLarkChat(Context::Background(), created.session.ID, "oc_live").err);
  // The key comes from the creation itself, so the fixture's kKey is a wrong token for this
  // session and is refused at the end.
  const std::string key = created.session.RecoveryKey;
  ASSERT_FALSE(key.empty());
  auto got = m().AgentLarkContext(Context::Background(), created.session.ID, key);
  ASSERT_FALSE(got.error()) << got.error().message();
  EXPECT_EQ(got->value.ChatID, "oc_live");
  EXPECT_EQ(got->value.SessionName, "live");
  EXPECT_TRUE(m().AgentLarkContext(Context::Background(), created.session.ID, kKey)
                  .error().Is(ErrInvalidAgentContextToken()));
}

TEST(LarkAgentJson, PageWritesMessagesInOrderAndLeavesOutEmptyKeys) {
  LarkChatMessagePage page;
  page.Context.SessionID = "sess-1";
  page.Context.ChatID = "oc";
  page.Context.ChatName = "oc";
  // An empty page still writes "messages" as [] and a count of 0. Within the context, app_id and
  // session_name appear even when empty, while the bot's id and name, the chat type and the topic
  // keys disappear.
  EXPECT_EQ(JsonDump(LarkChatMessagePageToJson(page)),
            "{\"context\":{\"self\":{\"app_id\":\"\"},\"session_id\":\"sess-1\",\"session_name\":\"\","
            "\"chat_id\":\"oc\",\"chat_name\":\"oc\",\"latest_message_time\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"},\"messages\":[],\"count\":0}");

  LarkChatMessage full;
  full.MessageID = "om_2";
  full.ParentID = "om_1";
  full.MessageType = "post";
  full.Text = "a & b";
  full.SenderType = "app";
  full.CreatedAt = ParseRFC3339("2026-03-01T09:05:07.25Z").value();
  full.Deleted = true;
  // The third value is empty, so the written attachment has only its kind and key.
  full.Attachments = {{"image", "img_k", ""}};
  // Shows which message keys vanish when unset: parent, text, sender, deleted and attachments.
  // Both times remain, written as the zero time.
  LarkChatMessage bare;
  bare.MessageID = "om_3";
  bare.MessageType = "text";
  page.Messages = {full, bare};
  // Count is a field of its own, so it is set here along with the messages.
  page.Count = 2;
  Json j = LarkChatMessagePageToJson(page);
  EXPECT_EQ(JsonDump(j["messages"]),
            "[{\"message_id\":\"om_2\",\"parent_id\":\"om_1\",\"message_type\":\"post\","
            "\"text\":\"a \\u0026 b\",\"sender_type\":\"app\",\"created_at\":\"2026-03-01T09:05:07.25Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\",\"deleted\":true,"
            "\"attachments\":[{\"kind\":\"image\",\"key\":\"img_k\"}]},"
            "{\"message_id\":\"om_3\",\"message_type\":\"text\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"}]");
  EXPECT_EQ(j["count"], 2);
}

}  // namespace
}  // namespace kivo::session
