// A start command from a chat: a named session, its start presets typed into
// a plain shell, the rest of the message queued for it.

#include "lark/message_router.h"

namespace kivo::lark {

LarkRouteResult LarkMessageRouter::routeStartCommand(const LarkCallContext&, const LarkStartCommand&,
                                                     const std::vector<std::string>&, const LarkRouteContext&) {
  return {"", Error::New("start commands are not available")};
}

void LarkMessageRouter::runBotAddedPresets(const session::Session&) {}

}  // namespace kivo::lark
