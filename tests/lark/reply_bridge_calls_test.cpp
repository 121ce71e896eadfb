/*
 * Runs the bridge's Lark calls against a fake platform and checks both directions: which requests
 * go out, and how scripted answers turn into values or error messages. Each test builds a Fixture
 * whose bridge talks to the fake's base URL. A call first fetches a token and then sends its own
 * request with it, so requests come in pairs unless a call is skipped, retried, answered from a
 * cache or stopped by a token failure. Scripted answers are used up in order per route, so the
 * order of calls in a test decides which answer each one gets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cards/notify_settings.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using fakes::FakeLarkPlatform;
using fakes::FakeReply;
using fakes::RecordedRequest;

const char* const kTokenRoute = "POST /open-apis/auth/v3/tenant_access_token/internal";

// The bridge is declared last and so destroyed first, while the fake and the pauses it uses still
// exist. The Sleep callback holds this, so a Fixture must stay where it was built. It records each
// retry pause instead of waiting.
struct Fixture {
  FakeLarkPlatform fake;
  std::vector<std::chrono::milliseconds> pauses;
  std::unique_ptr<LarkReplyBridge> bridge;
  explicit Fixture(const std::string& app_id = "cli_test") {
    LarkReplyBridgeOptions o;
    o.BaseURL = fake.BaseURL();
    o.Schedule.Sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    bridge = std::make_unique<LarkReplyBridge>(app_id, "secret-1", session::NewManager(nullptr, nullptr), "/tmp", o);
  }
  LarkCallContext ctx(std::optional<bool> topic = std::nullopt) { return {Context::Background(), topic}; }
  // The parse result is used unchecked, so this fits only requests whose body is valid JSON.
  Json body(const RecordedRequest& r) { return *JsonParse(r.Body); }
};

TEST(LarkBridgeCalls, ATokenIsFetchedBeforeEveryCall) {
  Fixture f;
  // An Error tests true on failure, so ASSERT_FALSE means the call succeeded; calls that return a
  // value are asked with ok() instead.
  ASSERT_FALSE(f.bridge->Calls().ReplyTextToMessage(f.ctx(), "om_1", "a"));
  ASSERT_FALSE(f.bridge->Calls().SendTextToChat(f.ctx(), "oc_1", "b"));
  ASSERT_FALSE(f.bridge->Calls().AddLarkMessageReaction(f.ctx(), "om_1", "THINKING"));
  ASSERT_TRUE(f.bridge->Calls().CreateLarkChat(f.ctx(), "sess-1", "build", "ou_owner").ok());
  ASSERT_FALSE(f.bridge->Calls().RemoveLarkBotFromChat(f.ctx(), "oc_1"));
  ASSERT_TRUE(f.bridge->Calls().FetchLarkUserDisplayName(f.ctx(), "ou_1").ok());
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 12u);
  auto tokens = f.fake.IssuedTokens();
  ASSERT_EQ(tokens.size(), 6u);
  // Six calls make twelve requests, with the token fetch at even places and the call at odd ones.
  // Request 5 (i = 4) must carry tokens[2], which shows that no token is reused for the next call.
  for (size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i].Method + " " + reqs[i].Path, kTokenRoute);
    EXPECT_EQ(reqs[i].Body, R"({"app_id":"cli_test","app_secret":"secret-1"})");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[i + 1].Header("Authorization"), "Bearer " + tokens[i / 2]) << reqs[i + 1].Target;
  }
}

TEST(LarkBridgeCalls, RequestsCarryTheirFields) {
  Fixture f;
  f.bridge->Settings().SetDeveloperOpenID(" ou_dev ");
  ASSERT_FALSE(f.bridge->Calls().ReplyTextToMessage(f.ctx(), "om_1", "hi"));
  ASSERT_FALSE(f.bridge->Calls().ReplyTextToMessage(f.ctx(true), "om_2", "in topic"));
  ASSERT_FALSE(f.bridge->Calls().SendTextToChat(f.ctx(), "oc_9", "post"));
  ASSERT_FALSE(f.bridge->Calls().AddLarkMessageReaction(f.ctx(), "om_3", "THINKING"));
  ASSERT_FALSE(f.bridge->Calls().RemoveLarkBotFromChat(f.ctx(), " oc_5 "));

  auto replies = f.fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Path, "/open-apis/im/v1/messages/om_1/reply");
  // The content field is a string that itself holds JSON, hence the doubled escaping. Bodies
  // compared as text also pin the order of the keys. Without a topic flag in the context,
  // reply_in_thread is sent as false.
  EXPECT_EQ(replies[0].Body, R"({"msg_type":"text","content":"{\"text\":\"hi\"}","reply_in_thread":false})");
  EXPECT_EQ(f.body(replies[1])["reply_in_thread"], true);
  auto posts = f.fake.Requests("POST /open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Query, "receive_id_type=chat_id");
  EXPECT_EQ(posts[0].Body, R"({"receive_id":"oc_9","msg_type":"text","content":"{\"text\":\"post\"}"})");
  auto reactions = f.fake.Requests("POST /open-apis/im/v1/messages/:message_id/reactions");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].Body, R"({"reaction_type":{"emoji_type":"THINKING"}})");
  auto removes = f.fake.Requests("DELETE /open-apis/im/v1/chats/:chat_id/members");
  ASSERT_EQ(removes.size(), 1u);
  // The bot takes itself out of the chat: the member listed is its own app id, which is why the id
  // type is app_id. The blanks around oc_5 are trimmed before the path is built.
  EXPECT_EQ(removes[0].Target, "/open-apis/im/v1/chats/oc_5/members?member_id_type=app_id");
  EXPECT_EQ(removes[0].Body, R"({"id_list":["cli_test"]})");
  // Skipped calls send nothing.
  size_t before = f.fake.Requests().size();
  // An empty id or reaction is reported as success, so a caller cannot tell a skipped call from a
  // sent one by its result.
  EXPECT_FALSE(f.bridge->Calls().SendTextToChat(f.ctx(), "", "x"));
  EXPECT_FALSE(f.bridge->Calls().AddLarkMessageReaction(f.ctx(), "om_1", ""));
  EXPECT_FALSE(f.bridge->ReplyLarkText(f.ctx(), "", "x"));
  EXPECT_EQ(f.fake.Requests().size(), before);
}

TEST(LarkBridgeCalls, TextRepliesAreRedactedUnlessRaw) {
  Fixture f;
  ASSERT_FALSE(f.bridge->ReplyLarkText(f.ctx(), "om_1", "mail dev@example.com now"));
  ASSERT_FALSE(f.bridge->ReplyLarkRawText(f.ctx(), "om_1", "mail dev@example.com now"));
  ASSERT_FALSE(f.bridge->ReplyLarkText(f.ctx(), "om_1", std::string(13000, 'x') + "END"));
  auto r = f.fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(*JsonParse(f.body(r[0])["content"].get<std::string>()), (Json{{"text", "mail [email] now"}}));
  EXPECT_EQ(*JsonParse(f.body(r[1])["content"].get<std::string>()), (Json{{"text", "mail dev@example.com now"}}));
  std::string cut = (*JsonParse(f.body(r[2])["content"].get<std::string>()))["text"];
  // The limit includes the marker: 12000 bytes less the 12 of "[truncated]\n" leave 11988 of the
  // text, taken from its end. The 13003 bytes sent thus keep 11985 x and END.
  EXPECT_EQ(cut.size(), 12000u);
  EXPECT_EQ(cut.rfind("[truncated]\n", 0), 0u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "END");
}

TEST(LarkBridgeCalls, TextRepliesKeepTheConfiguredNumberOfLastLines) {
  Fixture f;
  const int64_t before = cards::LarkNotifyMaxLines();
  cards::SetLarkNotifyMaxLines(2);
  Error err = f.bridge->ReplyLarkText(f.ctx(), "om_1", "one\ntwo\nthree");
  // The line limit is shared beyond this fixture, so it is put back before the first assertion. A
  // failing ASSERT returns from the test, and later replies would then still be cut to two lines.
  cards::SetLarkNotifyMaxLines(before);
  ASSERT_FALSE(err);
  auto r = f.fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*JsonParse(f.body(r[0])["content"].get<std::string>()), (Json{{"text", "two\nthree"}}));
}

TEST(LarkBridgeCalls, SessionChats) {
  Fixture f;
  f.bridge->Settings().SetDeveloperOpenID("ou_dev");
  // A blank prefix falls back to the default one and a blank name to "session". The name is capped
  // at 40 characters without counting the prefix: 45 n become 40. Members are the owner followed
  // by the developer, with an empty owner left out and ou_dev listed once when it is both.
  struct Case {
    std::string prefix, name, owner, wantName;
    std::vector<std::string> wantMembers;
  } cases[] = {
      {"", std::string(45, 'n'), "ou_owner", "Kivo · " + std::string(40, 'n'), {"ou_owner", "ou_dev"}},
      {"   ", "", "ou_dev", "Kivo · session", {"ou_dev"}},
      {"Team-", "构建任务", "", "Team-构建任务", {"ou_dev"}},
  };
  std::set<std::string> uuids;
  for (const auto& c : cases) {
    f.bridge->Settings().SetSessionChatPrefix(c.prefix);
    auto chat = f.bridge->Calls().CreateLarkChat(f.ctx(), " sess-7 ", c.name, c.owner);
    ASSERT_TRUE(chat.ok()) << chat.error().message();
    EXPECT_EQ(chat->rfind("oc_fake_", 0), 0u);
    auto r = f.fake.Requests("POST /open-apis/im/v1/chats").back();
    EXPECT_EQ(r.QueryValue("user_id_type"), "open_id");
    std::string uuid = r.QueryValue("uuid");
    EXPECT_EQ(uuid.rfind("kivo-sess-7-", 0), 0u) << uuid;
    uuids.insert(uuid);
    Json b = f.body(r);
    EXPECT_EQ(b["name"], c.wantName);
    EXPECT_EQ(b["user_id_list"].get<std::vector<std::string>>(), c.wantMembers);
    EXPECT_EQ(b["chat_mode"], "group");
    EXPECT_EQ(b["chat_type"], "private");
    EXPECT_EQ(b["join_message_visibility"], "not_anyone");
    EXPECT_EQ(b["leave_message_visibility"], "not_anyone");
    EXPECT_EQ(b["membership_approval"], "no_approval_required");
  }
  // All three chats belong to sess-7, yet each request needs its own uuid; a shared one would
  // leave fewer than three in the set.
  EXPECT_EQ(uuids.size(), 3u);

  // Member ids are trimmed, and empty or repeated ones dropped in order, so four entries become
  // ou_a and ou_b. The chat name then consists of two placeholders for unknown users.
  auto contact = f.bridge->Calls().CreateLarkContactChat(f.ctx(), "sess-8", " ", {"ou_a", " ou_b", "ou_a", ""});
  ASSERT_TRUE(contact.ok());
  Json b = f.body(f.fake.Requests("POST /open-apis/im/v1/chats").back());
  EXPECT_EQ(b["name"], "未知用户和未知用户的会话");
  EXPECT_EQ(b["user_id_list"].get<std::vector<std::string>>(), (std::vector<std::string>{"ou_a", "ou_b"}));

  // Code 0 alone is not success: a missing or blank chat_id is an error too. The contact chat
  // posts to the same route, so it takes the third answer, but it words its error differently.
  f.fake.Script("POST /open-apis/im/v1/chats", {{200, R"({"code":0,"msg":"ok","data":{}})"},
                                               {200, R"({"code":232001,"msg":"no permission"})"},
                                               {200, R"({"code":0,"msg":"ok","data":{"chat_id":"  "}})"}});
  EXPECT_EQ(f.bridge->Calls().CreateLarkChat(f.ctx(), "s", "n", "o").error().message(), "lark create chat API returned empty chat_id");
  EXPECT_EQ(f.bridge->Calls().CreateLarkChat(f.ctx(), "s", "n", "o").error().message(),
            "lark create chat API returned code 232001: no permission");
  EXPECT_EQ(f.bridge->Calls().CreateLarkContactChat(f.ctx(), "s", "n", {"o"}).error().message(),
            "lark create contact chat API returned empty chat_id");
}

TEST(LarkBridgeCalls, ReadsUsersAndReferencedMessages) {
  Fixture f;
  const std::string users = "GET /open-apis/contact/v3/users/:user_id";
  // A blank name falls back to the nickname, which is trimmed.
  f.fake.Script(users, {{200, R"({"code":0,"data":{"user":{"name":"  ","nickname":" 小王 "}}})"},
                        {200, R"({"code":0,"data":{}})"},
                        {200, R"({"code":41050,"msg":"no user authority"})"}});
  EXPECT_EQ(*f.bridge->Calls().FetchLarkUserDisplayName(f.ctx(), " ou_1 "), "小王");
  EXPECT_EQ(f.fake.Requests(users)[0].Target, "/open-apis/contact/v3/users/ou_1?user_id_type=open_id");
  EXPECT_EQ(f.bridge->Calls().FetchLarkUserDisplayName(f.ctx(), "ou_1").error().message(), "lark get user API returned empty user");
  EXPECT_EQ(f.bridge->Calls().FetchLarkUserDisplayName(f.ctx(), "ou_1").error().message(),
            "lark get user API returned code 41050: no user authority");

  const std::string read = "GET /open-apis/im/v1/messages/:message_id";
  // Null items are skipped, deleted messages are kept with their flag, and missing fields become
  // empty strings. A list with nothing but nulls and an empty list give different errors, as the
  // second and third answers show.
  f.fake.Script(read, {{200, R"({"code":0,"data":{"items":[null,{"message_id":"om_p","msg_type":"post","body":{"content":"{}"},"deleted":true},{"msg_type":"text"}]}})"},
                       {200, R"({"code":0,"data":{"items":[null,null]}})"},
                       {200, R"({"code":0,"data":{"items":[]}})"},
                       {200, R"({"code":230002,"msg":"bot not in chat"})"}});
  auto got = f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), " om_p ");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(f.fake.Requests(read)[0].Target, "/open-apis/im/v1/messages/om_p?user_id_type=open_id");
  EXPECT_EQ(*got, (std::vector<LarkReferencedMessage>{{"om_p", "post", "{}", true}, {"", "text", "", false}}));
  EXPECT_EQ(f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om").error().message(), "飞书未返回可用的引用消息");
  EXPECT_EQ(f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om").error().message(), "飞书未返回引用消息内容");
  EXPECT_EQ(f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om").error().message(),
            "飞书消息接口返回 code 230002: bot not in chat");
  // Unlike the send calls, which skip an empty id quietly, this read reports a blank one as an
  // error.
  EXPECT_EQ(f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), " ").error().message(), "引用消息 ID 为空");
}

TEST(LarkBridgeCalls, BotIdentity) {
  // The ids may sit in bot, in data or in bot inside data. A bot object whose ids are blank is
  // passed over in favour of data, and one filled id is enough. When an HTTP error has an empty
  // msg, the error text shows the status and the trimmed body instead.
  struct Case {
    const char* name;
    std::vector<FakeReply> answers;
    LarkBotIdentity want;
    std::string error;
  } cases[] = {
      {"bot member", {{200, R"({"code":0,"bot":{"open_id":" ou_b ","user_id":"u","union_id":"on"}})"}}, {"ou_b", "u", "on"}, ""},
      {"data member", {{200, R"({"code":0,"bot":{"open_id":""},"data":{"open_id":"ou_d"}})"}}, {"ou_d", "", ""}, ""},
      {"bot inside data", {{200, R"({"code":0,"data":{"bot":{"union_id":"on_x"}}})"}}, {"", "", "on_x"}, ""},
      {"403 with empty msg", {{403, R"({"code":99991672,"msg":""} )"}}, {}, R"(lark bot info API returned 403 Forbidden: {"code":99991672,"msg":""})"},
      {"not JSON", {{200, "<html>"}}, {}, "invalid JSON"},
      {"retried 503", {{503, "busy"}, {200, R"({"code":0,"bot":{"open_id":"ou_r"}})"}}, {"ou_r", "", ""}, ""},
  };
  for (const auto& c : cases) {
    // Each case needs a new bridge, because a found identity is cached and would answer the
    // following cases.
    Fixture f;
    f.fake.Script("GET /open-apis/bot/v3/info", c.answers);
    auto got = f.bridge->Calls().FetchLarkBotIdentity(f.ctx());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
      auto info = f.fake.Requests("GET /open-apis/bot/v3/info").back();
      EXPECT_EQ(info.Header("Authorization"), "Bearer " + f.fake.IssuedTokens().back()) << c.name;
      // Cached: a second call asks nothing.
      size_t before = f.fake.Requests().size();
      EXPECT_EQ(*f.bridge->Calls().FetchLarkBotIdentity(f.ctx()), c.want);
      EXPECT_EQ(f.fake.Requests().size(), before);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    }
  }

  Fixture empty;
  empty.fake.Script("GET /open-apis/bot/v3/info", {{200, R"({"code":0,"bot":{}})"}, {200, R"({"code":0,"bot":{"open_id":"ou_2"}})"}});
  // An answer without ids counts as not found and is not cached, so the next call asks again and
  // gets ou_2.
  auto [none, found] = empty.bridge->CurrentBotIdentity(empty.ctx());
  EXPECT_FALSE(found);
  auto [later, found2] = empty.bridge->CurrentBotIdentity(empty.ctx());
  EXPECT_TRUE(found2);
  EXPECT_EQ(later.OpenID, "ou_2");
  // These are the credentials the bridge already has; setting them again still clears the cached
  // identity.
  empty.bridge->SetAppCredentials("cli_test", "secret-1");
  size_t before = empty.fake.Requests("GET /open-apis/bot/v3/info").size();
  (void)empty.bridge->CurrentBotIdentity(empty.ctx());
  EXPECT_EQ(empty.fake.Requests("GET /open-apis/bot/v3/info").size(), before + 1);  // the cache was cleared
}

TEST(LarkBridgeCalls, TokenFailuresStopTheCall) {
  Fixture f;
  // The first answer fails with its own msg. The second has code 0 but no token, so with no msg to
  // show the error is just the HTTP status, 200 OK.
  f.fake.Script(kTokenRoute, {{200, R"({"code":10003,"msg":"invalid app_secret"})"}, {200, R"({"code":0})"}});
  EXPECT_EQ(f.bridge->Calls().SendTextToChat(f.ctx(), "oc_1", "x").message(), "invalid app_secret");
  EXPECT_EQ(f.bridge->Calls().SendTextToChat(f.ctx(), "oc_1", "x").message(), "200 OK");
  EXPECT_TRUE(f.fake.Requests("POST /open-apis/im/v1/messages").empty());
  f.fake.Script(kTokenRoute, {{500, "a"}, {500, "b"}, {500, "c"}});
  EXPECT_EQ(f.bridge->Calls().SendTextToChat(f.ctx(), "oc_1", "x").message(), "500 Internal Server Error: c");
  // Three attempts have two pauses between them, the second twice the first, and the error shows
  // the last body, c. The list holds nothing else, so the two failures above, answered with status
  // 200, were not retried.
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>{120ms, 240ms}));
}

// An id from an event that tries to name another path, another query and a fragment.
const std::string kHostileID = "om_p/../../chats/oc_victim/members?member_id_type=app_id#x%2F%";
// The same as one path segment and as one query value.
const std::string kHostileSegment = "om_p%2F..%2F..%2Fchats%2Foc_victim%2Fmembers%3Fmember_id_type%3Dapp_id%23x%252F%25";
// This copies kHostileSegment, so it has to stay below it: strings like these are set up in the
// order they are defined in the file.
const std::string kHostileQuery = kHostileSegment;  // no blank in it, so the two forms agree

TEST(LarkBridgeCalls, IdsFromEventsStayOneSegmentOrOneQueryValue) {
  Fixture f;
  const std::string msg = "/open-apis/im/v1/messages/";
  // Reserved characters are escaped, and a percent sign already in the id is escaped again: %2F
  // becomes %252F, so it cannot turn back into a slash. Dots inside a longer id stay as they are,
  // but an id of one or two dots alone is written %2E or %2E%2E, since a bare . or .. segment
  // means a step in the path.
  struct Case {
    const char* call;
    std::function<void()> run;
    std::string target;  // what the platform was asked
  } cases[] = {
      {"reply", [&] { (void)f.bridge->Calls().ReplyTextToMessage(f.ctx(), kHostileID, "a"); }, msg + kHostileSegment + "/reply"},
      {"reply to a dot", [&] { (void)f.bridge->Calls().ReplyTextToMessage(f.ctx(), ".", "a"); }, msg + "%2E/reply"},
      {"reply to two dots", [&] { (void)f.bridge->Calls().ReplyTextToMessage(f.ctx(), "..", "a"); }, msg + "%2E%2E/reply"},
      {"reaction", [&] { (void)f.bridge->Calls().AddLarkMessageReaction(f.ctx(), kHostileID, "THINKING"); },
       msg + kHostileSegment + "/reactions"},
      {"bot removal", [&] { (void)f.bridge->Calls().RemoveLarkBotFromChat(f.ctx(), kHostileID); },
       "/open-apis/im/v1/chats/" + kHostileSegment + "/members?member_id_type=app_id"},
      {"user name", [&] { (void)f.bridge->Calls().FetchLarkUserDisplayName(f.ctx(), kHostileID); },
       "/open-apis/contact/v3/users/" + kHostileSegment + "?user_id_type=open_id"},
      {"referenced message", [&] { (void)f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), kHostileID); },
       msg + kHostileSegment + "?user_id_type=open_id"},
      {"chat metadata", [&] { (void)f.bridge->Calls().FetchLarkChatMetadata(f.ctx(), kHostileID); },
       "/open-apis/im/v1/chats/" + kHostileSegment + "?user_id_type=open_id"},
      {"chat history", [&] { (void)f.bridge->Calls().LarkChatMessages(f.ctx(), kHostileID, 10, ""); },
       "/open-apis/im/v1/messages?container_id_type=chat&container_id=" + kHostileQuery +
           "&sort_type=ByCreateTimeDesc&page_size=10"},
      {"thread history", [&] { (void)f.bridge->Calls().LarkChatMessages(f.ctx(), "oc_1", 10, kHostileID); },
       "/open-apis/im/v1/messages?container_id_type=thread&container_id=" + kHostileQuery +
           "&sort_type=ByCreateTimeDesc&page_size=10"},
      {"topic thread", [&] { (void)f.bridge->Calls().ReplyLarkTopicThread(f.ctx(), kHostileID, "t", "u-1"); },
       msg + kHostileSegment + "/reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const size_t before = f.fake.Requests().size();
    c.run();
    auto reqs = f.fake.Requests();
    ASSERT_EQ(reqs.size(), before + 2) << "a token and the call";
    EXPECT_EQ(reqs.back().Target, c.target);
  }
  // A session id becomes one query value of the chat's idempotency key.
  (void)f.bridge->Calls().CreateLarkChat(f.ctx(), kHostileID, "build", "ou_owner");
  auto made = f.fake.Requests("POST /open-apis/im/v1/chats");
  ASSERT_EQ(made.size(), 1u);
  // The end of the uuid is not known beforehand, so only its beginning is compared; the search
  // below then covers the whole query, ending included.
  EXPECT_EQ(made[0].Query.rfind("user_id_type=open_id&uuid=kivo-" + kHostileQuery + "-", 0), 0u) << made[0].Query;
  EXPECT_EQ(made[0].Query.find_first_of("/?#", 0), std::string::npos) << made[0].Query;
}

TEST(LarkBridgeCalls, AnswersNestedTooDeeplyAreErrors) {
  // Inside the answer's object and its data: levels in all.
  auto answer = [](size_t levels) {
    // The outer object and data are two levels and the arrays supply the rest: answer(65) has 63
    // nested arrays. It needs at least 3, because below 2 the unsigned subtraction wraps around
    // and at 2 items has no value.
    return R"({"code":0,"data":{"items":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  const std::string read = "GET /open-apis/im/v1/messages/:message_id";
  // 65 is the first depth over the limit. A million levels could exhaust the stack of a parser
  // that recursed without a limit, so this must end in an ordinary error as well.
  for (size_t levels : {size_t{65}, size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    Fixture f;
    f.fake.Script(read, {{200, answer(levels)}});
    auto got = f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om_p");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("invalid JSON: nested deeper than 64 levels"), std::string::npos)
        << got.error().message();
    // The token's answer as deep stops the call before it is made.
    f.fake.Script(kTokenRoute, {{200, R"({"code":0,"tenant_access_token":"t","x":)" + answer(levels - 1) + "}"}});
    // The token's own object adds one level around answer(levels - 1), so 64 + 1 makes 65 again.
    // This error arrives unchanged and is compared whole, while the one above is only searched
    // for. The single read request counted below is the one from the first call.
    auto again = f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om_p");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "invalid JSON: nested deeper than 64 levels");
    EXPECT_EQ(f.fake.Requests(read).size(), 1u);
  }
  // One level less is an answer like any other.
  Fixture f;
  f.fake.Script(read, {{200, answer(64)}});
  // At 64 levels the answer parses. The error now concerns its content, since items holds only an
  // array and no message.
  EXPECT_EQ(f.bridge->Calls().FetchLarkReferencedMessages(f.ctx(), "om_p").error().message(), "飞书未返回可用的引用消息");
}

TEST(LarkBridgeCalls, ChatMetadataAndTheCliSeams) {
  Fixture f;
  // The seam hands back a callable, which is then called with the context and the chat id; the id
  // is trimmed on the way.
  auto meta = f.bridge->ChatMetadataSeam()(f.ctx(), " oc_1 ");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->ChatID, "oc_1");
  EXPECT_EQ(meta->ChatName, "群oc_1");
  EXPECT_EQ(meta->ChatType, "group");
  EXPECT_TRUE(f.bridge->ReferencedMessagesSeam());

  Fixture other("app_plain");
  // An empty seam means the feature is not offered. It is filled for app ids such as cli_test and
  // empty for app_plain. The answer follows the credentials held when the seam is asked for, so
  // one fetched earlier should not stand in for a new request after they change.
  EXPECT_FALSE(other.bridge->ReferencedMessagesSeam());
  EXPECT_FALSE(other.bridge->ChatMetadataSeam());
  // Credentials given later decide at once.
  other.bridge->SetAppCredentials(" cli_later ", "s");
  EXPECT_TRUE(other.bridge->ReferencedMessagesSeam());
  EXPECT_TRUE(other.bridge->ChatMetadataSeam());
  EXPECT_EQ(other.bridge->AppID(), "cli_later");
}

}  // namespace
}  // namespace kivo::lark
