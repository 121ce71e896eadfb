// What an agent reads about its chat, end to end below HTTP: the real Manager
// with its SQLite store, the reply bridge as its history provider, and the
// fake platform answering the chat and message-list requests.

#include <gtest/gtest.h>

#include "fakes/lark/fake_lark_platform.h"
#include "lark/agent_context_service.h"
#include "lark/chat_history.h"
#include "lark/reply_bridge.h"
#include "session/lark_agent_context.h"
#include "session/manager_test_support.h"

namespace kivo::lark {
namespace {

using fakes::FakeLarkPlatform;
using fakes::FakeReply;
using fakes::RecordedRequest;
using session::ErrInvalidAgentContextToken;
using session::ErrLarkContextServiceUnavailable;
using session::ErrSessionNotBoundToLarkChat;
using session::testing::ManagerEnv;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kListRoute = "GET /open-apis/im/v1/messages";

session::Session Stored(const std::string& id, const std::string& chat, const std::string& thread = "",
                        const std::string& key = kKey) {
  session::Session s = session::NewSessionRecord();
  s.ID = id;
  s.Name = "name of " + id;
  s.CreatedAt = s.UpdatedAt = Now();
  s.RecoveryKey = key;
  s.LastCWD = "/tmp";
  s.LarkChatID = chat;
  s.LarkThreadID = thread;
  if (!thread.empty()) s.LarkTopicRootID = "om_root";
  return s;
}

// A platform page, newest first as the platform sends it: the container's id
// is in every message id so a test sees which container was read.
FakeReply HistoryPage(const RecordedRequest& r) {
  const std::string c = r.QueryValue("container_id");
  Json items = Json::array();
  items.push_back({{"message_id", "om_3_" + c}, {"msg_type", "location"}, {"body", {{"content", "{}"}}},
                   {"sender", {{"id", "ou_b"}, {"sender_type", "user"}}}, {"create_time", "abc"},
                   {"update_time", "0"}, {"deleted", false}});
  items.push_back({{"message_id", "om_2_" + c}, {"msg_type", "image"},
                   {"body", {{"content", R"({"image_key":"img_v2_1"})"}}},
                   {"sender", {{"id", "cli_bot"}, {"sender_type", "app"}}}, {"create_time", "1700000000250"},
                   {"update_time", "1700000001000"}, {"parent_id", "om_1_" + c}, {"deleted", false}});
  items.push_back({{"message_id", " om_1_" + c + " "}, {"msg_type", "text"}, {"body", {{"content", ""}}},
                   {"sender", {{"id", "ou_a"}, {"sender_type", "user"}}}, {"create_time", "1700000000000"},
                   {"update_time", "1700000000000"}, {"thread_id", "omt_x"}, {"deleted", true}});
  items.push_back(nullptr);
  Json body = {{"code", 0}, {"msg", "ok"}, {"data", {{"items", items}, {"has_more", true}}}};
  return {200, body.dump(), {{"Content-Type", "application/json"}}};
}

class AgentContextService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Make();
    for (const auto& s : {Stored("sess-1", "oc_team"), Stored("sess-2", ""), Stored("sess-3", "oc_topic", "omt_t"),
                          Stored("sess-4", "oc_other", "", "fedcba9876543210fedcba9876543210")}) {
      ASSERT_FALSE(env_.store->CreateSession(Context::Background(), s));
    }
    env_.manager->SetLarkAgentIdentity("default", "Helper", "cli_test", "Fake Bot");
    fake_.SetHandler(kListRoute, HistoryPage);
    bridge_ = NewBridge("cli_test", "secret-1");
    InstallLarkConversationProvider(bridge_, *env_.manager);
  }

  std::shared_ptr<LarkReplyBridge> NewBridge(const std::string& id, const std::string& secret) {
    LarkReplyBridgeOptions o;
    o.BaseURL = fake_.BaseURL();
    o.Schedule.Sleep = [](std::chrono::milliseconds) {};
    return std::make_shared<LarkReplyBridge>(id, secret, env_.manager, env_.root() + "/uploads", o);
  }

  session::Manager& m() { return *env_.manager; }

  FakeLarkPlatform fake_;
  ManagerEnv env_;
  std::shared_ptr<LarkReplyBridge> bridge_;
};

TEST_F(AgentContextService, EachSessionReadsOnlyItsOwnBoundChat) {
  struct Case {
    const char* what;
    std::string id, token;
    bool found;
    const Error* err;           // null: a page
    std::string container;      // what the platform was asked for
    std::string containerType;
  };
  const std::vector<Case> cases = {
      {"bound session", "sess-1", kKey, true, nullptr, "oc_team", "chat"},
      {"token with blanks around it", "sess-1", std::string("  ") + kKey + "\n", true, nullptr, "oc_team", "chat"},
      {"topic session reads its thread", "sess-3", kKey, true, nullptr, "omt_t", "thread"},
      {"unbound session", "sess-2", kKey, true, &ErrSessionNotBoundToLarkChat(), "", ""},
      {"wrong token", "sess-1", "fedcba9876543210fedcba9876543210", true, &ErrInvalidAgentContextToken(), "", ""},
      {"another session's token on a bound chat", "sess-4", kKey, true, &ErrInvalidAgentContextToken(), "", ""},
      {"no token", "sess-1", "", true, &ErrInvalidAgentContextToken(), "", ""},
      {"unknown session", "sess-99", kKey, false, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.ClearRequests();
    auto got = m().AgentLarkMessages(Context::Background(), c.id, c.token, 0, "");
    EXPECT_EQ(!got || got->found, c.found);
    auto asked = fake_.Requests(kListRoute);
    if (!c.found || c.err) {
      if (c.err) {
        EXPECT_TRUE(got.error().Is(*c.err)) << got.error().message();
      }
      EXPECT_TRUE(asked.empty()) << "a refused request reads nothing from the platform";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].QueryValue("container_id"), c.container);
    EXPECT_EQ(asked[0].QueryValue("container_id_type"), c.containerType);
    EXPECT_EQ(asked[0].QueryValue("sort_type"), "ByCreateTimeDesc");
    EXPECT_EQ(asked[0].Header("Authorization").rfind("Bearer t-fake-", 0), 0u);
    EXPECT_EQ(got->value.Count, 3);
    ASSERT_EQ(got->value.Messages.size(), 3u);
    EXPECT_EQ(got->value.Messages.front().MessageID, "om_1_" + c.container) << "oldest first";
    EXPECT_EQ(got->value.Context.ChatID, c.id == "sess-3" ? "oc_topic" : "oc_team");
    // The chat's name and mode come from the platform's chat record.
    EXPECT_EQ(got->value.Context.ChatName, "群" + got->value.Context.ChatID);
    EXPECT_EQ(got->value.Context.ChatType, "group");
  }
}

TEST_F(AgentContextService, TheLimitIsBoundedByThePlatformsPageOfFiftyAndATopicReadsItsThread) {
  struct Case {
    std::string id;
    int limit;
    std::string scope;
    std::string pageSize, containerType;
  };
  const std::vector<Case> cases = {
      {"sess-1", 0, "", "50", "chat"},     {"sess-1", -3, "", "50", "chat"},  {"sess-1", 7, "", "7", "chat"},
      {"sess-1", 50, "", "50", "chat"},    {"sess-1", 51, "", "50", "chat"},  {"sess-1", 100, "", "50", "chat"},
      {"sess-1", 500, "", "50", "chat"},   {"sess-3", 80, "", "50", "thread"}, {"sess-3", 30, "", "30", "thread"},
      {"sess-3", 40, "group", "40", "chat"}, {"sess-3", 500, " group ", "50", "chat"},
      {"sess-3", 80, "Group", "50", "thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " limit " + std::to_string(c.limit) + " scope '" + c.scope + "'");
    fake_.ClearRequests();
    auto got = m().AgentLarkMessages(Context::Background(), c.id, kKey, c.limit, c.scope);
    ASSERT_TRUE(got.ok() && got->found) << got.error().message();
    auto asked = fake_.Requests(kListRoute);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].QueryValue("page_size"), c.pageSize);
    EXPECT_EQ(asked[0].QueryValue("container_id_type"), c.containerType);
  }
}

TEST_F(AgentContextService, HistoryMessagesAreReadableWithPlaceholdersAndTimes) {
  auto got = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  ASSERT_TRUE(got.ok() && got->found) << got.error().message();
  Json page = session::LarkChatMessagePageToJson(got->value);
  EXPECT_EQ(JsonDump(page["messages"]),
            "[{\"message_id\":\"om_1_oc_team\",\"thread_id\":\"omt_x\",\"message_type\":\"text\","
            "\"sender_id\":\"ou_a\",\"sender_type\":\"user\",\"created_at\":\"2023-11-14T22:13:20Z\","
            "\"updated_at\":\"2023-11-14T22:13:20Z\",\"deleted\":true},"
            "{\"message_id\":\"om_2_oc_team\",\"parent_id\":\"om_1_oc_team\",\"message_type\":\"image\","
            "\"text\":\"[图片]\",\"sender_id\":\"cli_bot\",\"sender_type\":\"app\","
            "\"created_at\":\"2023-11-14T22:13:20.25Z\",\"updated_at\":\"2023-11-14T22:13:21Z\","
            "\"attachments\":[{\"kind\":\"image\",\"key\":\"img_v2_1\"}]},"
            "{\"message_id\":\"om_3_oc_team\",\"message_type\":\"location\",\"text\":\"[location]\","
            "\"sender_id\":\"ou_b\",\"sender_type\":\"user\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"}]");
  EXPECT_EQ(page["count"], 3);
  EXPECT_EQ(page["context"]["self"]["app_id"], "cli_test");
}

TEST_F(AgentContextService, PlaceholdersAndMillisecondTimes) {
  const std::vector<std::pair<std::string, std::string>> placeholders = {
      {"file", "[文件]"},         {"audio", "[音频]"},           {"image", "[图片]"},
      {"media", "[视频]"},        {"sticker", "[表情]"},         {"share_chat", "[群名片]"},
      {"share_user", "[个人名片]"}, {"interactive", "[卡片消息]"}, {" todo ", "[todo]"},
  };
  for (const auto& [type, want] : placeholders) EXPECT_EQ(LarkMessageTypePlaceholder(type), want) << type;
  const std::vector<std::pair<std::string, std::string>> times = {
      {"1700000000000", "2023-11-14T22:13:20Z"}, {" 1700000000001 ", "2023-11-14T22:13:20.001Z"},
      {"0", "0001-01-01T00:00:00Z"},             {"-5", "0001-01-01T00:00:00Z"},
      {"abc", "0001-01-01T00:00:00Z"},           {"12x", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [text, want] : times) EXPECT_EQ(FormatRFC3339(ParseLarkMillisecondTime(text)), want) << text;
}

TEST_F(AgentContextService, PlatformFailuresReachTheAgentAndTheContextStillAnswers) {
  fake_.Script(kListRoute, {{200, R"({"code":99991400,"msg":"request trigger frequency limit"})"}});
  auto refused = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "飞书群消息接口返回 code 99991400: request trigger frequency limit");

  // A failing chat read leaves the session's name and the chat id.
  fake_.Script("GET /open-apis/im/v1/chats/:chat_id", {{200, R"({"code":230002,"msg":"bot not in chat"})"}});
  auto ctx = m().AgentLarkContext(Context::Background(), "sess-1", kKey);
  ASSERT_TRUE(ctx.ok() && ctx->found) << ctx.error().message();
  EXPECT_EQ(ctx->value.ChatID, "oc_team");
  EXPECT_FALSE(ctx->value.ChatName.empty());
  EXPECT_EQ(ctx->value.ChatType, "");

  fake_.Script(kListRoute, {{200, R"({"code":0,"msg":"ok"})"}});
  auto empty = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(JsonDump(session::LarkChatMessagePageToJson(empty->value)["messages"]), "[]");
}

TEST_F(AgentContextService, RoutedMessagesAreRecordedAndMergedIntoTheContext) {
  const TimePoint first = TimePoint(std::chrono::milliseconds(1700000000000));
  session::LarkAgentContext routed;
  routed.ChatName = "recorded name";
  routed.ChatType = "p2p";
  routed.LatestMessageID = "om_9";
  routed.LatestParentID = "om_8";
  routed.LatestRootID = "om_7";
  routed.LatestSenderID = "ou_x";
  routed.LatestMessageTime = first;
  m().RecordLarkAgentContext(" sess-1 ", routed);
  m().RecordLarkAgentContext("  ", routed);  // no session: nothing

  // A later record without a message of its own (a session created in a
  // chat) keeps the whole latest message, even with a parent of its own.
  session::LarkAgentContext bare;
  bare.LatestParentID = "om_other";
  bare.ChatType = "";
  m().RecordLarkAgentContext("sess-1", bare);

  // With the platform's chat read failing, the recorded names show.
  fake_.Script("GET /open-apis/im/v1/chats/:chat_id", {{200, R"({"code":230002,"msg":"bot not in chat"})"}});
  auto got = m().AgentLarkContext(Context::Background(), "sess-1", kKey);
  ASSERT_TRUE(got.ok() && got->found) << got.error().message();
  const session::LarkAgentContext& c = got->value;
  EXPECT_EQ(c.SessionID, "sess-1");
  EXPECT_EQ(c.ChatID, "oc_team") << "the chat is the session's own, whatever was recorded";
  EXPECT_EQ(c.ChatName, "recorded name");
  EXPECT_EQ(c.ChatType, "p2p");
  EXPECT_EQ(c.LatestMessageID, "om_9");
  EXPECT_EQ(c.LatestParentID, "om_8");
  EXPECT_EQ(c.LatestRootID, "om_7");
  EXPECT_EQ(c.LatestSenderID, "ou_x");
  EXPECT_EQ(c.LatestMessageTime, first);
  EXPECT_FALSE(IsZeroTime(c.UpdatedAt));

  // A new message replaces all five.
  session::LarkAgentContext next;
  next.LatestMessageID = "om_10";
  m().RecordLarkAgentContext("sess-1", next);
  auto later = m().AgentLarkContext(Context::Background(), "sess-1", kKey);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->value.LatestMessageID, "om_10");
  EXPECT_EQ(later->value.LatestParentID, "");
  EXPECT_TRUE(IsZeroTime(later->value.LatestMessageTime));
  EXPECT_EQ(later->value.ChatName, "群oc_team") << "the platform's name wins when it answers";

  // Another session's record is its own.
  auto other = m().AgentLarkContext(Context::Background(), "sess-3", kKey);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->value.LatestMessageID, "");
}

TEST_F(AgentContextService, WithoutCredentialsOrBridgeTheServiceIsUnavailable) {
  auto bare = NewBridge("", "");
  InstallLarkConversationProvider(bare, m());
  auto unconfigured = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  EXPECT_TRUE(unconfigured.error().Is(ErrLarkContextServiceUnavailable())) << unconfigured.error().message();
  // The context itself does not need the platform.
  auto ctx = m().AgentLarkContext(Context::Background(), "sess-1", kKey);
  ASSERT_TRUE(ctx.ok() && ctx->found);
  EXPECT_EQ(ctx->value.ChatID, "oc_team");

  // Credentials given later open the history.
  bare->SetAppCredentials("cli_test", "secret-1");
  auto configured = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  EXPECT_EQ(configured->value.Count, 3);
  fake_.ClearRequests();

  bare.reset();  // the provider does not keep a retired bridge alive
  auto gone = m().AgentLarkMessages(Context::Background(), "sess-1", kKey, 10, "");
  EXPECT_TRUE(gone.error().Is(ErrLarkContextServiceUnavailable())) << gone.error().message();
  EXPECT_TRUE(fake_.Requests(kListRoute).empty());
}

}  // namespace
}  // namespace kivo::lark
