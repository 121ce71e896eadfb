// Chat messages reach sessions in the real executable: event frames sent by
// the fake platform over the long connection are typed into the session's
// shell, which runs them; a sender who is not the bot's developer cannot
// reach another chat's session.

#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "e2e/lark_events.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPassword[] = "correct horse 42";
const char kReplyRoute[] = "POST /open-apis/im/v1/messages/:message_id/reply";

class LarkChatE2E : public ::testing::Test {
 protected:
  void Start(const std::string& developer) {
    env_ = {{"LARK_APP_ID", "cli_e2e"}, {"LARK_APP_SECRET", "secret-e2e"},
            {"KIVO_LARK_OPEN_BASE_URL", fake_.BaseURL()}};
    if (!developer.empty()) env_["LARK_NOTIFY_RECEIVE_ID"] = developer;
    port_ = FreePort();
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env_);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
    ASSERT_TRUE(fake_.WaitForConnections(1, 20s)) << kivo_->Stderr();
    Reply auth = Http(port_, "POST", "/api/settings/security/setup",
                      JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(auth.status, 200) << auth.body;
    cookie_ = CookieOf(auth);
  }
  void TearDown() override {
    if (!kivo_) return;
    ASSERT_TRUE(kivo_->Signal(SIGTERM));
    EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
  }

  Json Sessions() { return ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body); }
  std::string SessionOfChat(const std::string& chat) {
    std::string id;
    WaitUntil([&] {
      for (const auto& s : Sessions()) {
        // A session without a chat has no such key: read it with a default.
        if (s.is_object() && s.value("lark_chat_id", std::string()) == chat) id = s["id"].get<std::string>();
      }
      return !id.empty();
    });
    return id;
  }
  bool OutputShows(const std::string& id, const std::string& text) {
    return WaitUntil([&] {
      Reply out = Http(port_, "GET", "/api/sessions/" + id + "/output", "", {{"Cookie", cookie_}});
      return out.status == 200 && ParseJson(out.body)["content"].get<std::string>().find(text) != std::string::npos;
    });
  }
  std::vector<std::string> RepliesTo(const std::string& message_id) {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests(kReplyRoute)) {
      if (r.Path != "/open-apis/im/v1/messages/" + message_id + "/reply") continue;
      out.push_back(ParseJson(ParseJson(r.Body)["content"].get<std::string>())["text"].get<std::string>());
    }
    return out;
  }

  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  EnvMap env_;
  uint16_t port_ = 0;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;
};

TEST_F(LarkChatE2E, ATextInABoundGroupIsTypedIntoTheSessionsShellWhichRunsIt) {
  Start("");
  // The first message of an unbound group makes its session and binds the group.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_team", "group", "ou_dev", "echo made-$((20+1))"}).Bytes));
  const std::string id = SessionOfChat("oc_team");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(OutputShows(id, "made-21")) << kivo_->Stderr();

  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_team", "group", "ou_member", "echo bound-$((40+2))"}).Bytes));
  EXPECT_TRUE(OutputShows(id, "bound-42")) << kivo_->Stderr();
  EXPECT_EQ(Sessions().size(), 1u);
  // Each message got its "THINKING" reaction.
  EXPECT_TRUE(fake_.WaitForRequests("POST /open-apis/im/v1/messages/:message_id/reactions", 2, 10s));
}

TEST_F(LarkChatE2E, SomeoneOtherThanTheDeveloperCannotReachAnotherChatsSession) {
  Start("ou_dev");
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo dev-$((1+1))"}).Bytes));
  const std::string id = SessionOfChat("oc_dev");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(OutputShows(id, "dev-2"));

  ASSERT_TRUE(fake_.SendBinary(
      ChatMessageFrame({"om_2", "oc_elsewhere", "group", "ou_other", "echo $((3+4)) into " + id}).Bytes));
  // The first chat's reply card may come first on the same route: wait for the answer to om_2.
  ASSERT_TRUE(WaitUntil([&] { return !RepliesTo("om_2").empty(); })) << kivo_->Stderr();
  EXPECT_EQ(RepliesTo("om_2"), std::vector<std::string>{"只有开发者可以执行此操作"});
  // Nothing else happened: no session for that chat, nothing typed.
  EXPECT_EQ(Sessions().size(), 1u);
  Reply out = Http(port_, "GET", "/api/sessions/" + id + "/output", "", {{"Cookie", cookie_}});
  EXPECT_EQ(ParseJson(out.body)["content"].get<std::string>().find("into " + id), std::string::npos);
}

}  // namespace
}  // namespace kivo::e2e
