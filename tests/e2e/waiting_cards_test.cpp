// Waiting cards from the real executable: a chat message typed into a bound
// group's shell session gets its running card, which the round's end updates
// in place once the session's output fell silent.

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

TEST(WaitingCardsE2E, AChatMessageGetsOneRunningCardThatTheRoundsEndUpdates) {
  fakes::FakeLarkPlatform fake;
  Sandbox box;
  EnvMap env = {{"LARK_APP_ID", "cli_e2e"}, {"LARK_APP_SECRET", "secret-e2e"},
                {"KIVO_LARK_OPEN_BASE_URL", fake.BaseURL()}, {"LARK_NOTIFY_RECEIVE_ID", "ou_dev"}};
  const uint16_t port = FreePort();
  KivoProcess kivo(box, {"--port", std::to_string(port), "--no-open"}, env);
  ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();
  ASSERT_TRUE(fake.WaitForConnections(1, 20s)) << kivo.Stderr();
  Reply auth = Http(port, "POST", "/api/settings/security/setup",
                    JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
  ASSERT_EQ(auth.status, 200) << auth.body;

  ASSERT_TRUE(fake.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo card-$((2+3))"}).Bytes));
  // The message gets its running card as a reply, and once the round ended
  // (output silence) that same card is patched with the round's reply: one
  // card per round, no second one.
  auto repliesToInput = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : fake.Requests(kReplyRoute)) {
      if (r.Path == "/open-apis/im/v1/messages/om_1/reply") bodies.push_back(r.Body);
    }
    return bodies;
  };
  ASSERT_TRUE(WaitUntil([&] { return !repliesToInput().empty(); }, std::chrono::seconds(40))) << kivo.Stderr();
  EXPECT_NE(repliesToInput()[0].find("正在执行中，请稍等。"), std::string::npos) << repliesToInput()[0];
  EXPECT_NE(repliesToInput()[0].find("interactive"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return !fake.Requests("PATCH /open-apis/im/v1/messages/:message_id").empty(); },
                        std::chrono::seconds(40)))
      << kivo.Stderr();
  EXPECT_EQ(repliesToInput().size(), 1u);

  ASSERT_TRUE(kivo.Signal(SIGTERM));
  EXPECT_EQ(kivo.Wait(), 0) << kivo.Stderr();
}

}  // namespace
}  // namespace kivo::e2e
