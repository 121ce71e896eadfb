#include <gtest/gtest.h>

#include <cstdlib>

#include "app/service_card_notifier.h"
#include "app/service_seams.h"
#include "app/settings_service_apply.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"
#include "session/message_registry.h"
#include "session/manager.h"

namespace kivo::app {
namespace {

Config botConfig(const std::string& secret = "secret-1", const std::string& receive = "ou_dev") {
  Config cfg;
  cfg.LarkAppID = "cli_app";
  cfg.LarkAppSecret = secret;
  cfg.LarkNotifyReceiveID = receive;
  return cfg;
}

TEST(ServiceCardNotifier, TheNotifierFollowsTheCredentials) {
  struct Case {
    const char* name;
    Config cfg;
    bool available;
  };
  const std::vector<Case> cases = {
      {"all three", botConfig(), true},
      {"no receiver", botConfig("secret-1", ""), false},
      {"no secret", botConfig("", "ou_dev"), false},
  };
  for (const auto& c : cases) {
    auto n = NewLarkCardNotifier(c.cfg);
    ASSERT_NE(dynamic_cast<lark::LarkAppNotifier*>(n.get()), nullptr) << c.name;
    EXPECT_EQ(n->Available(), c.available) << c.name;
  }
  ASSERT_TRUE(DefaultServiceSeams().new_notifier);
  EXPECT_NE(dynamic_cast<lark::LarkAppNotifier*>(DefaultServiceSeams().new_notifier(botConfig()).get()), nullptr);
}

TEST(ServiceCardNotifier, TheConfigurationTestsCardIsRecordedInTheDefaultRegistry) {
  fakes::FakeLarkPlatform fake;
  ::setenv("KIVO_LARK_OPEN_BASE_URL", fake.BaseURL().c_str(), 1);
  InstallDefaultMessageRegistry();
  auto installed = session::DefaultMessageRegistry();
  auto registry = std::dynamic_pointer_cast<lark::LarkMessageRegistry>(installed);
  ASSERT_TRUE(registry);
  InstallDefaultMessageRegistry();
  EXPECT_EQ(session::DefaultMessageRegistry(), installed) << "installed once";

  // The configuration test's notifier belongs to no Manager.
  auto notifier = DefaultServiceSeams().new_test_notifier("cli_app", "secret-1", "ou_dev", false);
  session::WaitingNotification n;
  n.SessionID = "sess-test";
  n.Name = "Kivo";
  n.Content = "configuration test";
  auto sent = notifier->NotifyWaiting(n);
  ::unsetenv("KIVO_LARK_OPEN_BASE_URL");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_FALSE(sent->MessageID.empty());
  EXPECT_EQ(registry->Lookup({sent->MessageID}).first, "sess-test");
}

TEST(ServiceCardNotifier, ASettingsChangeHandsTheCardStateOver) {
  auto manager = session::NewManager(nullptr, nullptr);
  RuntimeApplyDeps deps;
  deps.new_notifier = DefaultServiceSeams().new_notifier;
  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, false, botConfig(), deps));
  auto first = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(first);

  Config changed = botConfig();
  changed.LarkMentionEnabled = false;
  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, false, changed, deps));
  auto second = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->SharesCardStateWith(*first));

  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, true, botConfig("secret-2"), deps));
  auto third = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->SharesCardStateWith(*second));
  manager->Shutdown();
}

}  // namespace
}  // namespace kivo::app
