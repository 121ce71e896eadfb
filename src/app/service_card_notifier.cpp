#include "app/service_card_notifier.h"

#include "app/service_lark_bridge.h"
#include "lark/card_notifier.h"

namespace kivo::app {

std::shared_ptr<session::WaitingNotifier> NewLarkCardNotifier(const Config& cfg) {
  lark::LarkAppNotifierOptions o;
  o.BaseURL = LarkOpenBaseURL();
  auto notifier = lark::NewLarkAppNotifier(cfg.LarkAppID, cfg.LarkAppSecret, cfg.LarkNotifyReceiveID,
                                           cfg.LarkMentionEnabled, std::move(o));
  std::vector<lark::LarkCustomShortcut> shortcuts;
  for (const auto& s : cfg.LarkCustomShortcuts.value_or(std::vector<LarkCustomShortcut>{})) {
    shortcuts.push_back({s.Label, s.Command});
  }
  notifier->SetCustomShortcuts(shortcuts);
  return notifier;
}

}  // namespace kivo::app
