#include <gtest/gtest.h>

#include "app/service_card_notifier.h"
#include "app/service_seams.h"
#include "app/settings_service_apply.h"
#include "lark/card_notifier.h"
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
