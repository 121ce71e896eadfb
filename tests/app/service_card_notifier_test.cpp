/*
 * Checks how the Feishu/Lark card notifier is built from the configuration, what is logged when a
 * setting is missing, and what outlives a change of settings. The gap report and the notifier read
 * the same credentials and must agree, which one test compares directly. Two tests work on shared
 * state: the process-wide default message registry, and the card state one notifier hands to its
 * successor through the manager.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/service_card_notifier.h"
#include "app/service_seams.h"
#include "app/settings_service_apply.h"
#include "common/log.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"
#include "session/message_registry.h"
#include "session/manager.h"

namespace kivo::app {
namespace {

// The defaults describe a bot that can send; a test passes an empty string for the part it wants
// missing, or another secret to stand for changed credentials.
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
    // Missing credentials do not give a null notifier: the object has the same type in each case
    // and reports the lack through Available().
    auto n = NewLarkCardNotifier(c.cfg);
    ASSERT_NE(dynamic_cast<lark::LarkAppNotifier*>(n.get()), nullptr) << c.name;
    EXPECT_EQ(n->Available(), c.available) << c.name;
  }
  ASSERT_TRUE(DefaultServiceSeams().new_notifier);
  EXPECT_NE(dynamic_cast<lark::LarkAppNotifier*>(DefaultServiceSeams().new_notifier(botConfig()).get()), nullptr);
}

// The start-up says, once per bot, which setting keeps its cards from being
// sent; a bot that can send says nothing.
TEST(ServiceCardNotifier, StartUpNamesTheSettingThatKeepsCardsOff) {
  // An empty list given here still counts as a stored list, so the top-level values are not
  // consulted and nothing is logged. Config{} has no list at all, so it falls back to those values
  // and logs a line for bot default.
  auto listed = [](std::vector<BotConfig> bots) {
    Config cfg;
    cfg.Bots = std::move(bots);
    return cfg;
  };
  auto bot = [](const char* id, const char* app, const char* secret, const char* receiver) {
    BotConfig b;
    b.ID = id;
    b.AppID = app;
    b.AppSecret = secret;
    b.ReceiveID = receiver;
    return b;
  };
  const BotConfig complete = bot("default", "cli_a", "secret-a", "ou_dev");
  const BotConfig no_receiver = bot("bot-2", "cli_b", "secret-b", "");
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> lines;  // logged, in order
  };
  const std::vector<Case> cases = {
      {"top level complete", botConfig(), {}},
      {"top level without receiver", botConfig("secret-1", ""),
       {"Feishu/Lark reply cards are off for bot default: not set: lark_notify_receive_id (LARK_NOTIFY_RECEIVE_ID)"}},
      {"nothing set", Config{},
       {"Feishu/Lark reply cards are off for bot default: not set: lark_app_id (LARK_APP_ID), lark_app_secret "
        "(LARK_APP_SECRET), lark_notify_receive_id (LARK_NOTIFY_RECEIVE_ID)"}},
      // A stored bot list wins over the top-level values.
      {"listed bots", [&] {
         // The top-level receiver does not fill the gap of a listed bot: bot-2 is still reported,
         // under its own "receive_id". The complete bot beside it adds no line.
         Config cfg = listed({complete, no_receiver});
         cfg.LarkNotifyReceiveID = "ou_top_level";
         return cfg;
       }(),
       {"Feishu/Lark reply cards are off for bot bot-2: not set: \"receive_id\" of bot bot-2 in \"bots\""}},
      {"empty bot list", listed({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture is on only around the call under test, and the text is taken before it is switched
    // off.
    log::SetCaptureForTesting(true);
    LogCardNotifierGaps(c.cfg);
    const std::string logged = log::TakeCapturedForTesting();
    log::SetCaptureForTesting(false);
    std::vector<std::string> lines;
    // Each line must be at least 20 characters long: 10 of date, a space, 8 of time and a space
    // are cut off. Text after the last newline would not be collected.
    for (size_t at = 0, nl; (nl = logged.find('\n', at)) != std::string::npos; at = nl + 1) {
      // After the time stamp "2006/01/02 15:04:05 ".
      lines.push_back(logged.substr(at + 20, nl - at - 20));
    }
    EXPECT_EQ(lines, c.lines) << logged;
  }
  // Said exactly when the notifier built from the same settings cannot send.
  for (const Config& cfg : {botConfig(), botConfig("", "ou_dev"), botConfig("secret-1", " ")}) {
    // The receiver " " checks that both sides judge a blank value alike; if only one of them
    // trimmed it, a bot could be silent without a word in the log.
    EXPECT_EQ(CardNotifierGap(cfg, "").empty(), NewLarkCardNotifier(cfg)->Available()) << cfg.LarkAppSecret;
  }
}

TEST(ServiceCardNotifier, TheConfigurationTestsCardIsRecordedInTheDefaultRegistry) {
  // The variable set next stays in place until the card has been sent, so the request goes to this
  // fake server whether the address is read when the notifier is built or when it sends.
  fakes::FakeLarkPlatform fake;
  ::setenv("KIVO_LARK_OPEN_BASE_URL", fake.BaseURL().c_str(), 1);
  InstallDefaultMessageRegistry();
  // Kept to compare with the pointer after the second install: a replacement would lose the
  // messages recorded in the first registry.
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
  // Looking up the id of the sent message gives back the session it was sent for, which shows that
  // a notifier without a Manager still writes to the default registry.
  EXPECT_EQ(registry->Lookup({sent->MessageID}).first, "sess-test");
}

TEST(ServiceCardNotifier, ASettingsChangeHandsTheCardStateOver) {
  auto manager = session::NewManager(nullptr, nullptr);
  RuntimeApplyDeps deps;
  deps.new_notifier = DefaultServiceSeams().new_notifier;
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here and below.
  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, false, botConfig(), deps));
  auto first = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(first);

  // Only the mention setting differs and the credentials stay. A new notifier object is installed,
  // but it goes on with the card state of the first.
  Config changed = botConfig();
  changed.LarkMentionEnabled = false;
  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, false, changed, deps));
  auto second = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->SharesCardStateWith(*first));

  // A new app secret, applied with the third argument true, gives a notifier whose card state is
  // separate from the previous one's.
  ASSERT_FALSE(ApplyRuntimeConfig(*manager, nullptr, true, botConfig("secret-2"), deps));
  auto third = std::dynamic_pointer_cast<lark::LarkAppNotifier>(manager->Notifier());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->SharesCardStateWith(*second));
  manager->Shutdown();
}

}  // namespace
}  // namespace kivo::app
