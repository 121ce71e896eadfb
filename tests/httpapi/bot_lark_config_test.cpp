// The Feishu/Lark configuration test against the fake platform: its three
// steps as a table of platform answers.

#include "httpapi/lark_config_test.h"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/json.h"
#include "common/strings.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::httpapi {
namespace {

using fakes::FakeReply;

// Runs the configuration tester against a fake platform and compares the steps it reports, in
// order: required fields, test card, permission to read group messages. A failed step is the last
// one reported, so the number of steps shows how far a run got, and the number of recorded
// requests shows which calls it made on the way. The notifier handed to the tester is a local one
// that does its own HTTP against the same fake, so its token and card requests are part of that
// count. A probe can supply a known chat; without one the tester creates a group for the check.
const std::string kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
const std::string kSend = "POST /open-apis/im/v1/messages";
const std::string kChats = "POST /open-apis/im/v1/chats";
const std::string kList = "GET /open-apis/im/v1/messages";

// A one-card notifier that posts to the platform as the real one does: a
// token, then the card to the receive id as an open id.
class PostingNotifier final : public session::WaitingNotifier {
 public:
  PostingNotifier(std::string base, std::string id, std::string secret, std::string receive)
      : base_(std::move(base)), id_(std::move(id)), secret_(std::move(secret)), receive_(std::move(receive)) {}
  bool Available() const override { return true; }
  Result<session::WaitingNotificationResult> NotifyWaiting(const session::WaitingNotification& n) override {
    auto token = HttpDo({"POST", base_ + "/open-apis/auth/v3/tenant_access_token/internal", {},
                         JsonDump(Json{{"app_id", id_}, {"app_secret", secret_}})});
    if (!token) return token.error();
    Json t = JsonParse(token->body).value_or(Json::object());
    // The platform reports a refusal through code in the body, even under HTTP 200. Its msg
    // becomes the error text, which is how "app secret invalid" ends up as the message of the
    // second step.
    if (t.value("code", 0) != 0) return Error::New(t.value("msg", ""));
    // The content field is a string that itself holds JSON, so the card is dumped once here and
    // again with the request around it.
    Json card = {{"receive_id", receive_}, {"msg_type", "interactive"},
                 {"content", JsonDump(Json{{"schema", "2.0"},
                                           {"header", {{"title", {{"tag", "plain_text"}, {"content", n.Name}}}}},
                                           {"body", {{"elements", Json::array({{{"tag", "markdown"},
                                                                                {"content", n.Content}}})}}}})}};
    auto sent = HttpDo({"POST", base_ + "/open-apis/im/v1/messages?receive_id_type=open_id",
                        {{"Authorization", "Bearer " + t.value("tenant_access_token", "")}}, JsonDump(card)});
    if (!sent) return sent.error();
    Json s = JsonParse(sent->body).value_or(Json::object());
    if (s.value("code", 0) != 0) return Error::New(s.value("msg", ""));
    return session::WaitingNotificationResult{};
  }

 private:
  std::string base_, id_, secret_, receive_;
};

// Reports a fixed chat as the latest one, which spares the tester from creating a group.
class FixedProbe final : public LarkGroupPermissionProbe {
 public:
  explicit FixedProbe(std::string chat) : chat_(std::move(chat)) {}
  std::string LatestLarkChatID() const override { return chat_; }

 private:
  std::string chat_;
};

// Stores the values as given, blanks included, because trimming them is the tester's work.
RuntimeConfig Form(std::string id, std::string secret, std::string receive) {
  RuntimeConfig c;
  c.LarkAppID = std::move(id);
  c.LarkAppSecret = std::move(secret);
  c.LarkNotifyReceiveID = std::move(receive);
  return c;
}

// The secret expected at the notifier: it varies between cases, while the id and the receive id
// are the same once trimmed.
std::string TrimmedSecret(const RuntimeConfig& c) { return TrimUnicodeSpace(c.LarkAppSecret); }

TEST(LarkConfigTest, EachStepPassesOrStopsTheTestWithItsMessage) {
  // This msg stands before the data in the probe answer, so the answer parses only if the long
  // body is read to its end.
  const std::string long_msg(8000, 'm');
  struct Case {
    std::string what;
    RuntimeConfig form;
    std::string probe_chat;
    // Routes with their replies; a route may occur more than once and its replies are then used in
    // turn. The two cases with code 230027 differ in HTTP status and msg: the answer naming the
    // scope leads to the fixed advice, the other one has its msg quoted.
    std::vector<std::pair<std::string, FakeReply>> script;
    std::vector<std::pair<bool, std::string>> steps;  // ok and message of each step run
    // A full run makes five: token and card by the notifier, then a second token, the new chat and
    // the message list by the tester. A bound chat saves the creation and leaves four; a refused
    // second token stops at three. An incomplete form makes none.
    size_t requests;
  } cases[] = {
      {"all blank", Form(" ", "", "\t"), "", {},
       {{false, "缺少：App ID、App Secret、通知接收 ID"}}, 0},
      {"secret blank", Form("cli_a", " ", "ou_a"), "", {}, {{false, "缺少：App Secret"}}, 0},
      {"wrong credentials", Form("cli_a", "bad", "ou_a"), "",
       {{kToken, {200, R"({"code":10014,"msg":"app secret invalid"})"}}},
       {{true, "必填项已填写"}, {false, "app secret invalid"}}, 1},
      {"everything in place", Form(" cli_a ", " s ", " ou_a "), "", {},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {true, "im:message.group_msg 已生效"}}, 5},
      {"a bound chat is probed", Form("cli_a", "s", "ou_a"), "oc_bound", {},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {true, "im:message.group_msg 已生效"}}, 4},
      {"scope missing", Form("cli_a", "s", "ou_a"), "oc_bound",
       {{kList, {400, R"({"code":230027,"msg":"Lack of necessary permissions: im:message.group_msg"})"}}},
       {{true, "必填项已填写"},
        {true, "已向通知接收 ID 发送测试卡片"},
        {false,
         "当前飞书应用缺少 im:message.group_msg，请在飞书后台开通“获取群组中所有消息（敏感权限）”并发布/审批后重新保存配置"}},
       4},
      {"another 230027", Form("cli_a", "s", "ou_a"), "oc_bound",
       {{kList, {200, R"({"code":230027,"msg":"no access"})"}}},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {false, "检测 im:message.group_msg 失败：no access"}},
       4},
      {"a long probe answer", Form("cli_a", "s", "ou_a"), "oc_bound",
       {{kList, {200, R"({"code":0,"msg":")" + long_msg + R"(","data":{"items":[]}})"}}},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {true, "im:message.group_msg 已生效"}}, 4},
      {"probe chat refused", Form("cli_a", "s", "ou_a"), "",
       {{kChats, {200, R"({"code":99991400,"msg":"too many"})"}}},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {false, "创建权限测试群失败：too many"}}, 4},
      {"second token refused", Form("cli_a", "s", "ou_a"), "",
       {{kToken, {200, R"({"code":0,"msg":"ok","tenant_access_token":"t1"})"}},
        {kSend, {200, R"({"code":0,"msg":"ok","data":{"message_id":"om_1"}})"}},
        {kToken, {200, R"({"code":10003,"msg":"invalid app"})"}}},
       {{true, "必填项已填写"}, {true, "已向通知接收 ID 发送测试卡片"}, {false, "获取飞书访问令牌失败：invalid app"}}, 3},
  };
  // Names by position: a run that stops early has the first one or two of them.
  const std::vector<std::string> names = {"配置完整性", "发送测试通知", "群所有消息权限"};
  for (const Case& c : cases) {
    fakes::FakeLarkPlatform fake;
    std::map<std::string, std::vector<FakeReply>> scripted;  // replies of one route in order
    // Gathers the replies of one route, as Script is given a whole list per route. In the second
    // token case this puts the granted token before the refused one.
    for (const auto& [route, reply] : c.script) scripted[route].push_back(reply);
    // Routes without a script get the fake's own answers, which is why the case with everything in
    // place needs no replies.
    for (const auto& [route, replies] : scripted) fake.Script(route, replies);
    std::vector<std::string> notified;
    auto notifiers = [&](const std::string& id, const std::string& secret, const std::string& receive, bool) {
      notified.push_back(id + "|" + secret + "|" + receive);
      return std::make_shared<PostingNotifier>(fake.BaseURL(), id, secret, receive);
    };
    auto probe = c.probe_chat.empty() ? nullptr : std::make_shared<FixedProbe>(c.probe_chat);
    LarkConfigTestResult result = NewLarkConfigTester(fake.BaseURL(), notifiers, probe)->Test(c.form);
    // Fatal, because the loop below indexes the reported steps by the expected count.
    ASSERT_EQ(result.Steps.size(), c.steps.size()) << c.what;
    bool all = true;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(result.Steps[i].Name, names[i]) << c.what;
      EXPECT_EQ(result.Steps[i].OK, c.steps[i].first) << c.what << " step " << i;
      EXPECT_EQ(result.Steps[i].Message, c.steps[i].second) << c.what << " step " << i;
      all = all && c.steps[i].first;
    }
    // The overall result is positive only when all three steps ran and passed.
    EXPECT_EQ(result.OK, all && c.steps.size() == 3) << c.what;
    EXPECT_EQ(fake.Requests().size(), c.requests) << c.what;
    // More than one step means that the form was complete and a notifier was asked for. Exactly
    // one entry is expected, with the blanks of " cli_a " and " ou_a " already removed.
    if (result.Steps.size() > 1) {
      EXPECT_EQ(notified, std::vector<std::string>{"cli_a|" + TrimmedSecret(c.form) + "|ou_a"}) << c.what;
    }
  }
}

TEST(LarkConfigTest, TheCardAndTheProbeChatCarryTheirFixedTextsAndKeys) {
  fakes::FakeLarkPlatform fake;
  session::WaitingNotification card;
  auto notifiers = [&](const std::string& id, const std::string& secret, const std::string& receive, bool mention) {
    // The fourth argument must carry LarkMentionEnabled from the form, which is switched on below.
    EXPECT_TRUE(mention);
    auto inner = std::make_shared<PostingNotifier>(fake.BaseURL(), id, secret, receive);
    // Copies the notification before passing it on, so the test can look at the card while the
    // fake still receives a real one and the run can finish.
    struct Recording final : session::WaitingNotifier {
      std::shared_ptr<PostingNotifier> inner;
      // Points to card in the test body, which outlives the tester and its notifier.
      session::WaitingNotification* seen;
      bool Available() const override { return true; }
      Result<session::WaitingNotificationResult> NotifyWaiting(const session::WaitingNotification& n) override {
        *seen = n;
        return inner->NotifyWaiting(n);
      }
    };
    auto r = std::make_shared<Recording>();
    r->inner = inner;
    r->seen = &card;
    return r;
  };
  RuntimeConfig form = Form("cli_a", "s", "ou_a");
  form.LarkMentionEnabled = true;
  // No probe is given, so the run has to create the chat that is checked below.
  ASSERT_TRUE(NewLarkConfigTester(fake.BaseURL(), notifiers)->Test(form).OK);
  EXPECT_EQ(card.SessionID, "config-test");
  EXPECT_EQ(card.Name, "Kivo 测试通知");
  // The time changes with each run, so only its form is checked; regex_match demands that the
  // whole text fits.
  EXPECT_TRUE(std::regex_match(card.Content,
                               std::regex("这是一条配置测试消息，用于确认飞书 App 凭证和通知接收 ID 可以正常发送。\n\n时间："
                                          "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")))
      << card.Content;
  // The test card belongs to no running session or existing chat, so these fields stay unset.
  EXPECT_TRUE(card.ChatID.empty() && card.MessageID.empty() && !card.Running);

  auto chats = fake.Requests(kChats);
  ASSERT_EQ(chats.size(), 1u);
  // The uuid ends in 14 digits that are not fixed, hence a pattern and not a plain comparison.
  EXPECT_TRUE(std::regex_match(chats[0].Query, std::regex("user_id_type=open_id&uuid=kivo-permission-probe-\\d{14}")))
      << chats[0].Query;
  // Compared as text, so the alphabetical key order counts as well. The receive id of the form is
  // the one user put into the new group.
  EXPECT_EQ(chats[0].Body,
            R"({"chat_mode":"group","chat_type":"private","join_message_visibility":"not_anyone",)"
            R"("leave_message_visibility":"not_anyone","membership_approval":"no_approval_required",)"
            R"("name":"Kivo 权限测试","user_id_list":["ou_a"]})");
  auto lists = fake.Requests(kList);
  ASSERT_EQ(lists.size(), 1u);
  // The id has the form the fake gives to chats it creates, so the list is asked for the new
  // group.
  EXPECT_TRUE(std::regex_match(lists[0].Query, std::regex("container_id=oc_fake_\\d+&container_id_type=chat&page_size=1")))
      << lists[0].Query;
  // rfind with position 0 tests for a prefix: the request must carry a token issued by the fake.
  EXPECT_TRUE(lists[0].Header("Authorization").rfind("Bearer t-fake-", 0) == 0);
}

TEST(LarkConfigTest, WithoutANotifierTheCardStepFailsPlainly) {
  fakes::FakeLarkPlatform fake;
  // The form is complete, so the first step passes and the missing notifier factory is met in the
  // second.
  LarkConfigTestResult r = NewLarkConfigTester(fake.BaseURL(), nullptr)->Test(Form("cli_a", "s", "ou_a"));
  ASSERT_EQ(r.Steps.size(), 2u);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Steps[1].Message, "卡片通知尚不可用");
  // Without a notifier the run ends before any token is fetched.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace kivo::httpapi
