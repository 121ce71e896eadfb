// The contact assistant: a person's private messages to a bot that has a
// developer go to a group of that person and the developer, with a session
// of its own.

#include "lark/message_router.h"

namespace kivo::lark {

bool LarkMessageRouter::ContactAssistantEnabled(const LarkRouteContext&) const { return false; }

LarkRouteResult LarkMessageRouter::RouteDirectContactMessage(const LarkCallContext&, const LarkIncomingMessage&,
                                                             const std::vector<std::string>&) {
  return {"", Error::New("contact assistant is not available")};
}

}  // namespace kivo::lark
