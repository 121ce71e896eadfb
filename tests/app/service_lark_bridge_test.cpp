/*
 * Checks where the Lark bridge takes its server address from and when it counts as available.
 * Neither test connects to a server.
 */
#include "app/service_lark_bridge.h"

#include <gtest/gtest.h>

#include "lark/open_platform_client.h"

namespace kivo::app {
namespace {

TEST(ServiceLarkBridge, OpenBaseURLComesFromTheTestVariable) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, lark::kLarkOpenBaseURL},
      {"", lark::kLarkOpenBaseURL},
      {"  ", lark::kLarkOpenBaseURL},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {" http://127.0.0.1:9000 ", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    // The environment is a function passed in, so the real one is not touched. It returns null for
    // any other name, as for an unset variable; blank values also lead to the default address.
    auto env = [&](const char* name) -> const char* {
      return std::string(name) == "KIVO_LARK_OPEN_BASE_URL" ? c.value : nullptr;
    };
    EXPECT_EQ(LarkOpenBaseURL(env), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ServiceLarkBridge, TheBridgeFollowsItsCredentials) {
  Config cfg;
  cfg.LarkAppID = " cli_x ";
  cfg.LarkAppSecret = "";
  auto bridge = NewLarkReplyBridge(cfg, session::NewManager(nullptr, nullptr), "/tmp");
  EXPECT_FALSE(bridge->Available());
  EXPECT_EQ(bridge->ConnectionStatus(), "unconfigured");
  // Credentials given later make the same bridge available without building a new one; it reads
  // "stopped" because nothing has started it.
  bridge->SetAppCredentials("cli_x", "secret");
  EXPECT_TRUE(bridge->Available());
  EXPECT_EQ(bridge->ConnectionStatus(), "stopped");
  EXPECT_FALSE(NewLarkReplyBridge(cfg, nullptr, "/tmp")->Available());
}

}  // namespace
}  // namespace kivo::app
