#include "lark/card_actions.h"

namespace kivo::lark {

LarkCardActions::LarkCardActions(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager,
                                 std::shared_ptr<LarkMessageRegistry> registry)
    : bridge_(std::move(bridge)), manager_(std::move(manager)), registry_(std::move(registry)) {}

LarkEventHandlers LarkCardActions::EventHandlers(LarkEventHandlers base) { return base; }

Result<std::optional<Json>> LarkCardActions::HandleCardActionPayload(const Context&, std::string_view) {
  return std::optional<Json>();
}

Result<std::optional<Json>> LarkCardActions::HandleCardActionTrigger(const Context&, const Json&) {
  return std::optional<Json>();
}

}  // namespace kivo::lark
