#pragma once
// A card's buttons, selects and startup form acting on its session. The
// platform's callback arrives as a long-connection "card" frame or as a
// "card.action.trigger" event; each is decoded, its session and card checked,
// the action carried out, and a toast (or nothing) answered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "lark/message_registry.h"
#include "lark/reply_bridge.h"

namespace kivo::session {
class Manager;
}

namespace kivo::lark {

class LarkCardActions : public std::enable_shared_from_this<LarkCardActions> {
 public:
  // registry: the one the bot's router remembers cards and chats in.
  LarkCardActions(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager,
                  std::shared_ptr<LarkMessageRegistry> registry);

  // The card handlers (held weakly) on top of base.
  LarkEventHandlers EventHandlers(LarkEventHandlers base);

  // The answer, or none; an error makes the callback fail.
  Result<std::optional<Json>> HandleCardActionPayload(const Context& ctx, std::string_view payload);
  Result<std::optional<Json>> HandleCardActionTrigger(const Context& ctx, const Json& callback);

 private:
  const std::shared_ptr<LarkReplyBridge> bridge_;
  const std::shared_ptr<session::Manager> manager_;
  const std::shared_ptr<LarkMessageRegistry> registry_;
};

}  // namespace kivo::lark
