// The executable's event long connection against the fake Feishu/Lark
// platform: opened at start-up with the configured credentials, reported by
// `kivo status`, closed at shutdown.

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "e2e/kivo_process.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

TEST(LarkBridgeE2E, TheServiceHoldsItsBotsLongConnection) {
  fakes::FakeLarkPlatform fake;
  Sandbox box;
  const uint16_t port = FreePort();
  EnvMap env = {{"LARK_APP_ID", "cli_e2e"}, {"LARK_APP_SECRET", "secret-e2e"},
                {"KIVO_LARK_OPEN_BASE_URL", fake.BaseURL()}};
  KivoProcess service(box, {"--port", std::to_string(port), "--no-open"}, env);
  ASSERT_TRUE(service.WaitUntilAnswers(port)) << service.Stderr();
  ASSERT_TRUE(fake.WaitForConnections(1, 20s)) << service.Stderr();
  auto endpoint = fake.Requests("POST /callback/ws/endpoint");
  ASSERT_FALSE(endpoint.empty());
  EXPECT_EQ(endpoint[0].Body, R"({"AppID":"cli_e2e","AppSecret":"secret-e2e"})");

  std::string out;
  for (int i = 0; i < 50; ++i) {
    Finished status = RunKivo(box, {"status"}, env);
    out = status.out;
    if (out.find("default\t\tconnected\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(out.find("default\t\tconnected\n"), std::string::npos) << out;

  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  EXPECT_NE(service.Stderr().find("lark connection listening for incoming messages"), std::string::npos);
  // Only one connection was ever made: shutdown did not dial again.
  EXPECT_EQ(fake.Connections(), 1);
}

}  // namespace
}  // namespace kivo::e2e
