// The README's bot set-up, step by step, against the fake Feishu/Lark
// platform with a fake agent first on PATH: the owner's open id looked up
// with the app's credentials, the three settings written into the
// configuration file the first start made, the bot connected as `kivo status`
// shows, and a group message answered with a reply card that fills with the
// agent's answer.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

class ReadmeBotE2E : public RenderedLarkServiceTest {
 protected:
  ReadmeBotE2E() {
    // The README puts the credentials into the file, not the environment.
    env_.erase("LARK_APP_ID");
    env_.erase("LARK_APP_SECRET");
    port_ = FreePort();
  }
  std::string ConfigPath() const {
    return box_.kivo_home() + "/instances/" + std::to_string(port_) + "/conf/config.local.json";
  }
  std::string LogText() const {
    return ReadText(box_.kivo_home() + "/instances/" + std::to_string(port_) + "/log/kivo.log");
  }
  uint16_t FakePort() const {
    const std::string base = fake_.BaseURL();
    return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }
};

TEST_F(ReadmeBotE2E, TheREADMEsStepsGiveAReplyCard) {
  AddEnv(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
  // The owner lookup of the README's step 6, answered as the platform does.
  fake_.SetHandler("POST /open-apis/contact/v3/users/batch_get_id", [](const fakes::RecordedRequest& r) {
    const Json body = ParseJson(r.Body);
    const bool mine = body.is_object() && body["emails"] == Json::array({"dev@example.com"});
    Json user = {{"email", "dev@example.com"}};
    if (mine) user["user_id"] = "ou_readme_dev";
    return fakes::FakeReply(200, JsonDump(Json{{"code", 0}, {"msg", "success"}, {"data", {{"user_list", {user}}}}}));
  });
  Reply token = Http(FakePort(), "POST", "/open-apis/auth/v3/tenant_access_token/internal",
                     R"({"app_id":"cli_e2e","app_secret":"secret-e2e"})",
                     {{"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string bearer = ParseJson(token.body)["tenant_access_token"].get<std::string>();
  Reply ids = Http(FakePort(), "POST", "/open-apis/contact/v3/users/batch_get_id?user_id_type=open_id",
                   R"({"emails":["dev@example.com"]})",
                   {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_EQ(ids.status, 200) << ids.body;
  const std::string open_id = ParseJson(ids.body)["data"]["user_list"][0]["user_id"].get<std::string>();
  ASSERT_EQ(open_id, "ou_readme_dev");

  // Step 7: the first start writes the configuration file; without a bot it
  // says why no card will come.
  {
    KivoProcess first(box_, {"--port", std::to_string(port_), "--no-open"}, env_);
    ASSERT_TRUE(first.WaitUntilAnswers(port_)) << first.Stderr();
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_EQ(first.Wait(), 0) << first.Stderr();
    EXPECT_NE(first.Stderr().find("Feishu/Lark reply cards are off for bot default: not set: lark_app_id (LARK_APP_ID), "
                                  "lark_app_secret (LARK_APP_SECRET), lark_notify_receive_id (LARK_NOTIFY_RECEIVE_ID)"),
              std::string::npos)
        << first.Stderr();
  }
  Json cfg = ParseJson(ReadText(ConfigPath()));
  ASSERT_TRUE(cfg.is_object()) << ConfigPath();
  cfg["lark_app_id"] = "cli_e2e";
  cfg["lark_app_secret"] = "secret-e2e";
  cfg["lark_notify_receive_id"] = open_id;
  {
    std::ofstream out(ConfigPath(), std::ios::trunc);
    out << JsonDumpIndented(cfg) << "\n";
  }

  // Step 8: started again, the bot holds its long connection, `kivo status`
  // says so, and nothing is said about cards being off.
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string status;
  EXPECT_TRUE(WaitUntil([&] {
    status = RunKivo(box_, {"status"}, env_).out;
    return status.find("default\tKivo\tconnected\n") != std::string::npos;
  })) << status;
  EXPECT_EQ(kivo_->Stderr().find("reply cards are off"), std::string::npos) << kivo_->Stderr();

  // Step 9: a message in a group the bot is in.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_readme", "oc_team", "group", open_id, "hello there"}).Bytes));
  std::vector<fakes::RecordedRequest> cards;
  ASSERT_TRUE(WaitUntil([&] {
    cards.clear();
    for (const auto& r : RepliesTo("om_readme")) {
      if (ParseJson(r.Body)["msg_type"] == "interactive") cards.push_back(r);
    }
    return !cards.empty();
  }, 90s)) << kivo_->Stderr();
  EXPECT_FALSE(fake_.Requests("POST /open-apis/im/v1/messages/:message_id/reactions").empty());
  // The card fills with the agent's answer.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : fake_.Requests("PATCH /open-apis/im/v1/messages/:message_id")) {
      if (r.Body.find("claude reply to hello there") != std::string::npos) return true;
    }
    return false;
  }, 90s)) << kivo_->Stderr();
  EXPECT_NE(LogText().find("kivo listening on "), std::string::npos);
}

}  // namespace
}  // namespace kivo::e2e
