/*
 * Builds a bot's card notifier from its configuration and explains in the log why cards would not
 * be sent. LogCardNotifierGaps passes either the top-level configuration or each bot's effective
 * one to CardNotifierGap, which checks three settings and words the result. The message registry
 * is installed separately and is shared by the whole process.
 */
#include "app/service_card_notifier.h"

#include <mutex>
#include <string>
#include <vector>

#include "app/bot_records.h"
#include "app/service_lark_bridge.h"
#include "common/log.h"
#include "common/strings.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"
#include "session/message_registry.h"

namespace kivo::app {

std::shared_ptr<session::WaitingNotifier> NewLarkCardNotifier(const Config& cfg) {
  lark::LarkAppNotifierOptions o;
  o.BaseURL = LarkOpenBaseURL();
  auto notifier = lark::NewLarkAppNotifier(cfg.LarkAppID, cfg.LarkAppSecret, cfg.LarkNotifyReceiveID,
                                           cfg.LarkMentionEnabled, std::move(o));
  // An unset list is passed on as an empty one.
  notifier->SetCustomShortcuts(cfg.LarkCustomShortcuts.value_or(std::vector<LarkCustomShortcut>{}));
  return notifier;
}

std::string CardNotifierGap(const Config& effective, const std::string& bot_id) {
  // Once the file holds a bot list, each bot's own record is what counts, the
  // default bot's too.
  const bool listed = !bot_id.empty();
  std::vector<std::string> missing;
  auto need = [&](const std::string& value, const char* top_level, const char* env_name, const char* field) {
    // A value of nothing but white space counts as not set.
    if (!TrimUnicodeSpace(value).empty()) return;
    // For app_id with bot_id "b1" this reads "app_id" of bot b1 in "bots"; with an empty bot_id it
    // reads lark_app_id (LARK_APP_ID).
    missing.push_back(listed ? "\"" + std::string(field) + "\" of bot " + bot_id + " in \"bots\""
                             : std::string(top_level) + " (" + env_name + ")");
  };
  need(effective.LarkAppID, "lark_app_id", "LARK_APP_ID", "app_id");
  need(effective.LarkAppSecret, "lark_app_secret", "LARK_APP_SECRET", "app_secret");
  need(effective.LarkNotifyReceiveID, "lark_notify_receive_id", "LARK_NOTIFY_RECEIVE_ID", "receive_id");
  if (missing.empty()) return "";
  std::string out = "Feishu/Lark reply cards are off for bot " + (bot_id.empty() ? std::string(kDefaultBotID) : bot_id) +
                    ": not set: ";
  for (size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  return out;
}

void LogCardNotifierGaps(const Config& cfg) {
  // An unset list means the top-level settings count. A list that is set but empty logs nothing.
  if (!cfg.Bots) {
    if (std::string gap = CardNotifierGap(cfg, ""); !gap.empty()) log::Line(gap);
    return;
  }
  for (const BotConfig& bot : *cfg.Bots) {
    if (std::string gap = CardNotifierGap(BotEffectiveConfig(cfg, bot), bot.ID); !gap.empty()) log::Line(gap);
  }
}

void InstallDefaultMessageRegistry() {
  static std::mutex mu;
  // Check and installation happen under one lock, so two callers at once cannot both find the
  // registry absent and replace each other's.
  std::lock_guard lk(mu);
  if (!session::DefaultMessageRegistry()) session::SetDefaultMessageRegistry(std::make_shared<lark::LarkMessageRegistry>());
}

}  // namespace kivo::app
