#include "app/service_card_notifier.h"

#include <mutex>

#include "app/service_lark_bridge.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"
#include "session/message_registry.h"

namespace kivo::app {

std::shared_ptr<session::WaitingNotifier> NewLarkCardNotifier(const Config& cfg) {
  lark::LarkAppNotifierOptions o;
  o.BaseURL = LarkOpenBaseURL();
  auto notifier = lark::NewLarkAppNotifier(cfg.LarkAppID, cfg.LarkAppSecret, cfg.LarkNotifyReceiveID,
                                           cfg.LarkMentionEnabled, std::move(o));
  notifier->SetCustomShortcuts(cfg.LarkCustomShortcuts.value_or(std::vector<LarkCustomShortcut>{}));
  return notifier;
}

void InstallDefaultMessageRegistry() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!session::DefaultMessageRegistry()) session::SetDefaultMessageRegistry(std::make_shared<lark::LarkMessageRegistry>());
}

}  // namespace kivo::app
