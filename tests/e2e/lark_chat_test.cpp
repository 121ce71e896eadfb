// Chat messages reach sessions in the real executable: event frames sent by
// the fake platform over the long connection are typed into the session's
// shell, which runs them; a sender who is not the bot's developer cannot
// reach another chat's session.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

class LarkChatE2E : public LarkServiceTest {
 protected:
  // The developer, when there is one, is the bot's notify receiver.
  void Start(const std::string& developer) {
    if (!developer.empty()) SetDeveloper(developer);
    StartService();
  }

  bool OutputShows(const std::string& id, const std::string& text) {
    return WaitUntil([&] { return Output(id).find(text) != std::string::npos; });
  }
};

TEST_F(LarkChatE2E, ATextInABoundGroupIsTypedIntoTheSessionsShellWhichRunsIt) {
  Start("");
  // The first message of an unbound group makes its session and binds the group.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_team", "group", "ou_dev", "echo made-$((20+1))"}).Bytes));
  const std::string id = SessionIDOfChat("oc_team");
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
  const std::string id = SessionIDOfChat("oc_dev");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(OutputShows(id, "dev-2"));

  ASSERT_TRUE(fake_.SendBinary(
      ChatMessageFrame({"om_2", "oc_elsewhere", "group", "ou_other", "echo $((3+4)) into " + id}).Bytes));
  // The first chat's reply card may come first on the same route: wait for the answer to om_2.
  ASSERT_TRUE(WaitUntil([&] { return !TextsRepliedTo("om_2").empty(); })) << kivo_->Stderr();
  EXPECT_EQ(TextsRepliedTo("om_2"), std::vector<std::string>{"只有开发者可以执行此操作"});
  // Nothing else happened: no session for that chat, nothing typed.
  EXPECT_EQ(Sessions().size(), 1u);
  Reply out = Http(port_, "GET", "/api/sessions/" + id + "/output", "", {{"Cookie", cookie_}});
  EXPECT_EQ(ParseJson(out.body)["content"].get<std::string>().find("into " + id), std::string::npos);
}

TEST_F(LarkChatE2E, AMessageIdHoldingALineEndStaysOnItsLogLine) {
  Start("");
  const std::string forged = "2006/01/02 15:04:05 forged line";
  ASSERT_TRUE(fake_.SendBinary(
      ChatMessageFrame({"om_crlf\r\n" + forged, "oc_crlf", "group", "ou_dev", "echo crlf-$((2+3))"}).Bytes));
  const std::string id = SessionIDOfChat("oc_crlf");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(OutputShows(id, "crlf-5")) << kivo_->Stderr();
  StopService();

  const std::string log =
      ReadText(box_.kivo_home() + "/instances/" + std::to_string(port_) + "/log/kivo.log");
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream lines(log);
  size_t intake = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << "a line without its time stamp: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with(forged)) << line;
    if (line.find("lark message intake received P2 message=om_crlf\\r\\n" + forged + " chat=oc_crlf") !=
        std::string::npos) {
      ++intake;
    }
  }
  EXPECT_EQ(intake, 1u) << log;
}

}  // namespace
}  // namespace kivo::e2e
