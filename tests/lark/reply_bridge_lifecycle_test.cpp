/*
 * Runs a LarkReplyBridge against the fake platform and checks when it connects, stops and connects
 * again, how its settings are cleaned, and that the registered event types get an answer. Start
 * blocks while the connection lives, so a test that connects runs it on a thread of its own, waits
 * until the fake or the bridge reports the connection, and ends it with Stop or Retire before
 * joining. The fake counts connections and records requests, which is how a test shows that a call
 * opened nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using fakes::FakeLarkPlatform;

std::unique_ptr<LarkReplyBridge> bridgeFor(const FakeLarkPlatform& fake, const std::string& id, const std::string& secret,
                                           bool manager = true) {
  LarkReplyBridgeOptions o;
  o.BaseURL = fake.BaseURL();
  o.RetryEvery = 200ms;
  return std::make_unique<LarkReplyBridge>(id, secret, manager ? session::NewManager(nullptr, nullptr) : nullptr,
                                           "/tmp", o);
}

bool waitStatus(const LarkReplyBridge& b, const std::string& want) {
  // The status changes on another thread, so it is polled: 500 tries, 10 ms apart, give it about 5
  // seconds.
  for (int i = 0; i < 500; ++i) {
    if (b.ConnectionStatus() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LarkReplyBridgeLifecycle, UnconfiguredBridgesDoNotConnect) {
  FakeLarkPlatform fake;
  // Each case lacks one thing the bridge needs: the secret, the id, or the session manager.
  struct Case {
    std::string id, secret;
    bool manager;
  } cases[] = {{"cli_a", "", true}, {"", "s", true}, {"cli_a", "s", false}};
  for (const auto& c : cases) {
    auto b = bridgeFor(fake, c.id, c.secret, c.manager);
    EXPECT_FALSE(b->Available());
    EXPECT_EQ(b->ConnectionStatus(), "unconfigured");
    EXPECT_FALSE(b->Start(Context::Background()));  // returns at once
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(LarkReplyBridgeLifecycle, StartStopRestartRetire) {
  FakeLarkPlatform fake;
  auto b = bridgeFor(fake, "cli_a", "s");
  EXPECT_EQ(b->ConnectionStatus(), "stopped");
  Error first;
  // Start blocks here until Stop; its error lands in first, which may be read only after the join.
  std::thread run([&] { first = b->Start(Context::Background()); });
  ASSERT_TRUE(waitStatus(*b, "connected"));
  EXPECT_FALSE(b->Start(Context::Background()));  // a second start returns at once
  EXPECT_EQ(fake.Connections(), 1);
  // Stop makes the blocked Start return ErrCanceled but leaves the bridge able to start again.
  b->Connection().Stop();
  run.join();
  EXPECT_TRUE(first.Is(Context::ErrCanceled()));
  EXPECT_EQ(b->ConnectionStatus(), "stopped");

  std::thread again([&] { (void)b->Start(Context::Background()); });
  // The count runs over both starts, so 2 means that the restart opened a connection of its own.
  ASSERT_TRUE(fake.WaitForConnections(2, 5s));
  ASSERT_TRUE(waitStatus(*b, "connected"));
  b->Connection().Retire();
  again.join();
  // Retire is final: a further Start returns at once without an error, and the connection count
  // stays at 2.
  EXPECT_FALSE(b->Start(Context::Background()));
  EXPECT_EQ(b->ConnectionStatus(), "stopped");
  EXPECT_EQ(fake.Connections(), 2);
}

TEST(LarkReplyBridgeLifecycle, CredentialsAndSettings) {
  FakeLarkPlatform fake;
  auto b = bridgeFor(fake, "cli_a", "s");
  EXPECT_TRUE(b->Available());
  b->SetAppCredentials("", "s");
  EXPECT_FALSE(b->Available());
  EXPECT_EQ(b->ConnectionStatus(), "unconfigured");
  b->SetAppCredentials(" cli_b ", "s2");
  EXPECT_TRUE(b->Available());

  b->Settings().SetSessionChatPrefix("   ");
  EXPECT_EQ(b->Settings().SessionChatPrefix(), "Kivo · ");
  // The trailing space of this prefix is kept, whereas the settings below lose the spaces around
  // them.
  b->Settings().SetSessionChatPrefix("Team · ");
  EXPECT_EQ(b->Settings().SessionChatPrefix(), "Team · ");
  b->Settings().SetIgnoreMessagePrefix("");
  EXPECT_EQ(b->Settings().IgnoreMessagePrefix(), "/i");
  b->Settings().SetIgnoreMessagePrefix(" // ");
  EXPECT_EQ(b->Settings().IgnoreMessagePrefix(), "//");
  EXPECT_EQ(b->Settings().AutoSummaryPrompt(), kDefaultAutoSummaryPrompt);
  // Pins the length in bytes, since the comparison above would still pass if the default text were
  // changed.
  EXPECT_EQ(std::string(kDefaultAutoSummaryPrompt).size(), 189u);
  b->Settings().SetAutoSummaryPrompt(" 总结 ");
  EXPECT_EQ(b->Settings().AutoSummaryPrompt(), "总结");
  b->Settings().SetAutoSummaryPrompt(" ");
  EXPECT_EQ(b->Settings().AutoSummaryPrompt(), kDefaultAutoSummaryPrompt);
  b->Settings().SetDeveloperOpenID(" ou_dev ");
  EXPECT_EQ(b->Settings().DeveloperOpenID(), "ou_dev");
  b->Settings().SetDefaultStartSessionName(" main ");
  EXPECT_EQ(b->Settings().DefaultStartSessionName(), "main");
}

TEST(LarkReplyBridgeLifecycle, RegisteredEventsAreAnswered) {
  FakeLarkPlatform fake;
  auto b = bridgeFor(fake, "cli_a", "s");
  std::atomic<int> messages{0};
  LarkEventHandlers h;
  h.MessageReceive = [&](const Context&, const Json&) -> Result<std::optional<Json>> {
    ++messages;
    return std::optional<Json>();
  };
  b->Connection().SetEventHandlers(h);
  std::thread run([&] { (void)b->Start(Context::Background()); });
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  uint64_t seq = 0;
  for (const auto& type : LarkConnection::RegisteredEventTypes()) {
    Frame f;
    // After the loop seq equals the number of frames sent, and so the number of replies to wait
    // for.
    f.SeqID = ++seq;
    f.Method = 1;
    f.Headers = {{"type", "event"}};
    // These two types are named inside the event itself; the others are named in the header of a
    // 2.0 envelope.
    f.Payload = type == "message" || type == "message_read"
                    ? R"({"uuid":"u","type":"event_callback","event":{"type":")" + type + R"("}})"
                    : R"({"schema":"2.0","header":{"event_type":")" + type + R"("},"event":{}})";
    ASSERT_TRUE(fake.SendBinary(*EncodeFrame(f)));
  }
  auto replies = fake.WaitForClientMessages(seq, 5s, [](const fakes::ClientMessage& m) {
    auto f = DecodeFrame(m.Data);
    return f.ok() && f->Method == 1;
  });
  ASSERT_EQ(replies.size(), seq);
  for (const auto& m : replies) EXPECT_EQ(*DecodeFrame(m.Data)->Payload, R"({"code":200,"headers":null,"data":null})");
  // Just one of the registered types reaches this handler; the others have none set and are still
  // answered with 200.
  EXPECT_EQ(messages.load(), 1);
  b->Connection().Stop();
  run.join();
}

}  // namespace
}  // namespace kivo::lark
